"""Power cuts and the event store: the real readerd SIGKILLed at random
moments while cards are checked and their events written, and started
again in the same sandbox. After each cut the store's integrity_check is
"ok", every event seen committed before is still there unchanged, and seq
only grows: no seq is ever given twice.

READERD_EVENTS_POWERCUT_RUNS sets the number of runs (default 12),
READERD_POWERCUT_SEED the seed (default: a new one, printed)."""

import json
import os
import random
import time

from systemtest import SandboxTest

RUNS = int(os.environ.get("READERD_EVENTS_POWERCUT_RUNS", "12"))
EVENTS_DB = "/var/lib/readerd/events.db"
CARDS = ("4D3C2B1A", "11223344", "A1B2C3D4")


class EventPowerCuts(SandboxTest):
    sandbox_options = {"state_dir": True, "scenario": "grant Color:001", "start_daemon": False}

    def snapshot(self):
        r = self.sb.run_device(["sqlite3", "-cmd", ".timeout 3000", EVENTS_DB,
                                "pragma integrity_check"])
        self.assertEqual(r.stdout.decode().strip(), "ok")
        r = self.sb.run_device(["sqlite3", "-json", EVENTS_DB,
                                "select seq, time_ms, kind, card from event order by seq"])
        rows = json.loads(r.stdout.decode() or "[]")
        r = self.sb.run_device(["sqlite3", EVENTS_DB,
                                "select seq from sqlite_sequence where name = 'event'"])
        return {row["seq"]: row for row in rows}, int(r.stdout.decode().strip() or 0)

    def test_killed_at_random_moments_no_committed_event_is_lost_and_no_seq_comes_again(self):
        seed = int(os.environ.get("READERD_POWERCUT_SEED", random.randrange(1 << 30)))
        print("seed", seed)
        rng = random.Random(seed)
        known = {}
        highest = 0
        for run in range(RUNS):
            self.sb.start_readerd()
            for _ in range(rng.randrange(1, 4)):
                self.sb.reader("card %s" % rng.choice(CARDS))
                time.sleep(rng.uniform(0.0, 0.15))
            time.sleep(rng.uniform(0.0, 0.3))
            self.sb.kill_readerd()
            rows, last = self.snapshot()
            for seq, row in known.items():
                self.assertEqual(rows.get(seq), row, "run %d lost or changed seq %d" % (run, seq))
            new = sorted(s for s in rows if s not in known)
            self.assertTrue(all(s > highest for s in new), "run %d gave an old seq again" % run)
            self.assertGreaterEqual(last, max(rows, default=0))
            self.assertGreater(last, highest, "run %d: no started event" % run)
            self.assertEqual(sorted(rows), list(range(1, last + 1)), "committed seqs are contiguous")
            known = rows
            highest = last
        self.sb.start_readerd()
