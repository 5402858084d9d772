"""The event log in the real readerd: with the state folder (as the unit's
StateDirectory= makes it) each outcome is one event in
/var/lib/readerd/events.db, seq going on after a restart; without it the
log is as it always was."""

import json

from systemtest import SandboxTest

CARD4 = "4D3C2B1A"
EVENTS_DB = "/var/lib/readerd/events.db"


class EventLog(SandboxTest):
    sandbox_options = {"state_dir": True, "scenario": "grant Color:001"}

    def events(self):
        r = self.sb.run_device(["sqlite3", "-json", "-cmd", ".timeout 3000", EVENTS_DB,
                                "select seq, kind, card, light, relay, error, subject, device"
                                " from event order by seq"])
        return json.loads(r.stdout.decode() or "[]")

    def wait_events(self, count):
        return self.wait_until(lambda: len(self.events()) >= count and self.events(), 10,
                               "%d events expected" % count)

    def test_each_outcome_is_an_event_and_seq_goes_on_after_a_restart(self):
        self.card_reply_then(CARD4)
        self.sb.wait_stdout("Color: Color:001", 5)
        self.sb.set_scenario("fault11")
        self.card_reply_then(CARD4)
        self.sb.wait_stdout(lambda l: l.startswith("Card %s queued" % CARD4), 10)
        got = self.wait_events(4)
        self.assertEqual([(e["seq"], e["kind"]) for e in got[:4]],
                         [(1, "started"), (2, "granted"), (3, "service_down"), (4, "queued")])
        self.assertEqual((got[1]["card"], got[1]["light"], got[1]["relay"], got[1]["device"]),
                         (CARD4, 1, 1, 7))
        self.assertRegex(got[0]["subject"], r"^\d+\.\d+")
        self.assertNotEqual(got[3]["error"], "")
        last = got[-1]["seq"]
        # SIGKILL and start again: seq goes on, never from 1 again.
        self.sb.kill_readerd()
        self.sb.start_readerd()
        after = self.wait_until(lambda: [e for e in self.events() if e["seq"] > last], 10,
                                "a started event after the restart")
        self.assertEqual(after[0]["kind"], "started")
        self.assertEqual(after[0]["seq"], last + 1)


class NoStateFolder(SandboxTest):
    sandbox_options = {"scenario": "grant Color:001"}

    def test_without_the_folder_nothing_is_kept_and_the_log_is_as_before(self):
        self.card_reply_then(CARD4)
        self.sb.wait_stdout("Color: Color:001", 5)
        self.assertEqual(self.log_after_start()[:5], [
            "devID:7, Passnumber:" + CARD4, "", "GrantAccess successful", "OpenRelay: true",
            "Color: Color:001"])
        r = self.sb.run_device(["ls", "/var/lib/readerd"], check=False)
        self.assertNotEqual(r.returncode, 0)
