"""The reader module's own events in the real readerd, watched as a site
would with `readerctl events --follow --json` from the LAN: the module
silent for the configured time is reader_silent and "not answering" in
CMD_GetStatus, its next reply reader_back; the daemon's log keeps only its
timeout lines meanwhile. The same follow rides out a restart of the daemon
and ends on Ctrl-C with status 0. One sandbox serves every check."""

import json
import signal
import subprocess
import threading
import time

from sandbox import DEVICE_IP, SAFE_PATH
from systemtest import SandboxTest

CARD4 = "4D3C2B1A"


class Follower:
    """`readerctl events --follow --json` in the peer namespace, its lines
    collected as they come."""

    def __init__(self, sb):
        self.proc = subprocess.Popen(
            sb.in_peer(sb.emulator + [sb.readerctl_bin, "events", "--follow", "--json", "--host",
                                      DEVICE_IP]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={"PATH": SAFE_PATH}, text=True)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._collect, args=(s, into), daemon=True)
                        for s, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.readers:
            t.start()

    @staticmethod
    def _collect(stream, into):
        for line in stream:
            into.append(line)

    def events(self):
        return [json.loads(line) for line in list(self.out)]

    def kinds(self):
        return [e["kind"] for e in self.events()]

    def interrupt(self):
        # nsenter without a new PID namespace execs readerctl in its place.
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(10)
        for t in self.readers:
            t.join(5)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


class ReaderEvents(SandboxTest):
    sandbox_options = {"state_dir": True, "start_daemon": False, "scenario": "grant Color:001"}

    def status(self):
        reply = json.loads(self.management('{"Command":"CMD_GetStatus"}', where="peer").decode())
        self.assertEqual(reply["response"], 1)
        return reply["Data"]

    def test_silent_and_back_followed_from_the_lan_across_a_restart(self):
        self.sb.run_device(["mkdir", "-p", "/etc/readerd"])
        self.sb.write_etc("readerd/readerd.conf", b"[events]\nreader_silent_after = 1\n")
        self.sb.start_readerd()
        follow = Follower(self.sb)
        self.addCleanup(follow.stop)
        self.wait_until(lambda: "started" in follow.kinds(), 10, "the started event followed")
        self.assertTrue(self.status()["ReaderAnswering"])

        # Silent: after a second without a reply, once; the log has only
        # its timeout lines meanwhile, as without the event.
        logged = len(self.sb.stdout())
        went = time.monotonic()
        self.sb.reader("silent 0")
        self.wait_until(lambda: "reader_silent" in follow.kinds(), 10, "reader_silent followed")
        self.assertGreaterEqual(time.monotonic() - went, 1.0)
        self.assertFalse(self.status()["ReaderAnswering"])
        shown = self.sb.readerctl(["status", "--host", DEVICE_IP])
        self.assertIn("ReaderAnswering: no\n", shown.stdout)
        time.sleep(1)  # still silent: no second event
        self.assertEqual(follow.kinds().count("reader_silent"), 1)
        # (the command server logs each request the follow makes)
        loop_lines = [l for l in self.sb.stdout()[logged:]
                      if not l.startswith(("{", "Server accept client connect"))]
        self.assertEqual(set(loop_lines), {"recv data timeout"})

        # Back at the first reply, and a card goes as ever.
        self.sb.reader("reset")
        self.wait_until(lambda: "reader_back" in follow.kinds(), 10, "reader_back followed")
        self.assertTrue(self.status()["ReaderAnswering"])
        self.card_reply_then(CARD4)
        granted = self.wait_until(
            lambda: [e for e in follow.events() if e["kind"] == "granted"], 10,
            "the granted card followed")
        self.assertEqual((granted[0]["card"], granted[0]["relay"]), (CARD4, 1))

        # The daemon gone: one line, retries; back: its new events follow.
        self.sb.kill_readerd()
        self.wait_until(lambda: any("trying again" in l for l in follow.err), 10,
                        "a line for the lost reader")
        self.sb.restart_readerd()
        self.wait_until(lambda: follow.kinds().count("started") == 2, 15,
                        "the restart's started event followed")
        self.assertEqual(follow.proc.poll(), None)

        self.assertEqual(follow.interrupt(), 0)
        seqs = [e["seq"] for e in follow.events()]
        self.assertEqual(seqs, list(range(1, len(seqs) + 1)))
        self.assertEqual(follow.kinds(), ["started", "reader_silent", "reader_back", "granted",
                                          "started"])
        self.assertEqual(len(follow.err), 2, follow.err)
        self.assertIn("answers again", follow.err[1])
