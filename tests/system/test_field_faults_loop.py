"""Two faults of the field, end to end: the real readerd in its sandbox.

The reader's serial line goes away (the simulator closes its end of the pty,
as a USB-serial adapter unplugged): the daemon says which line and why, and
ends at once with the fatal status, idle meanwhile, instead of spinning on
the dead line; started again while the device is gone, it ends again at
start-up.

A queued card the service grants cannot be deleted (a read-only /etc, or a
row a trigger keeps): it is logged once, and checked again only at the
back-off's pace, not turn after turn; a card queued beside it still goes."""

import os
import time

from systemtest import SandboxTest

# Clock ticks of /proc/PID/stat.
TICKS = os.sysconf("SC_CLK_TCK")

LOST_LINE = "Serial line /dev/ttySAC1 lost: hung up"
READONLY = "attempt to write a readonly database"
STUCK = "A1B2C3D4"
OTHER = "0F0E0D0C"


def not_deleted_line(card):
    return "Card %s stays queued: it could not be deleted; it is checked again later" % card


def cpu_seconds(pid):
    """User and system time of a process so far (None once it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS


class LostSerialLine(SandboxTest):
    expect_daemon_running = False

    def test_lost_line_ends_the_daemon_at_once_and_idle(self):
        daemon = self.sb.daemon
        with open("/proc/%d/comm" % daemon.pid) as f:
            self.assertEqual(f.read().strip(), "readerd")
        # A silent reader is no lost line: the daemon goes on.
        self.sb.reader("silent 0")
        time.sleep(1.2)
        self.assertTrue(daemon.alive(), "a silent reader ended the daemon")
        self.assertIn("recv data timeout", self.sb.stdout())

        cpu_before = cpu_seconds(daemon.pid)
        start = time.monotonic()
        self.sb.reader("hangup")
        status = daemon.wait(5)
        elapsed = time.monotonic() - start
        self.assertEqual(status, 255, "the fatal status, as a missing UART at start-up")
        daemon.stdout.join(5)
        out = self.sb.stdout()
        self.assertEqual(out[-1], LOST_LINE)
        self.assertEqual(out.count(LOST_LINE), 1)
        # The turn under way (a silent poll waits 500 ms) and the exit.
        self.assertLess(elapsed, 2.0)
        print("lost line: ended %.3f s after the hang-up" % elapsed)
        if cpu_before is not None:
            print("lost line: CPU before the end %.2f s in all" % cpu_before)

        # Started again while the device is gone: it ends at start-up.
        again = self.sb.start_readerd(wait_ready=False)
        self.assertEqual(again.wait(10), 255)
        again.stdout.join(5)
        self.assertEqual(self.log_after_start(), ["can't open serial /dev/ttySAC1"])

    def test_lost_line_while_answering_costs_no_cpu(self):
        # The reader answers every poll (about 40 turns a second), then its
        # line goes; the daemon's CPU from the hang-up to its end is a few
        # ms, not a core spinning.
        daemon = self.sb.daemon
        time.sleep(0.5)
        cpu_before = cpu_seconds(daemon.pid)
        start = time.monotonic()
        self.sb.reader("hangup")
        cpu_last = cpu_before
        while daemon.alive() and time.monotonic() - start < 5:
            now = cpu_seconds(daemon.pid)
            cpu_last = now if now is not None else cpu_last
            time.sleep(0.005)
        self.assertEqual(daemon.wait(5), 255)
        elapsed = time.monotonic() - start
        daemon.stdout.join(5)
        self.assertEqual(self.sb.stdout()[-1], LOST_LINE)
        used = cpu_last - cpu_before
        print("lost line: %.3f s to the end, CPU %.3f s meanwhile" % (elapsed, used))
        # Bounds of a prompt end, not a figure: ThreadSanitizer's runtime
        # alone sleeps 1 s at exit.
        self.assertLess(elapsed, 2.0)
        self.assertLess(used, 0.1)


class UndeletableQueuedCard(SandboxTest):
    sandbox_options = {"start_daemon": False}

    def checks_of(self, card):
        return [r for r in self.sb.access_requests() if card in r.body]

    def test_read_only_etc_asks_the_service_at_the_back_offs_pace(self):
        self.sb.sql("card.db", "insert into card(cardNum) values('%s' || char(10));" % STUCK)
        self.sb.remount_etc("ro")
        self.sb.start_readerd()
        start = time.monotonic()
        time.sleep(10)
        checks = self.checks_of(STUCK)
        out = self.sb.stdout()
        print("read-only /etc: %d checks of the queued card in 10 s, %d log lines"
              % (len(checks), len(out)))
        # 0, 0.5, 1.5, 3.5 and 7.5 s after the first (and one more for a
        # slow start).
        self.assertGreaterEqual(len(checks), 3)
        self.assertLessEqual(len(checks), 6)
        self.assertEqual(out.count(READONLY), 1)
        self.assertEqual(out.count(not_deleted_line(STUCK)), 1)
        self.assertEqual([c["cardNum"] for c in self.sb.queued_cards()], [STUCK + "\n"])
        self.assertLess(time.monotonic() - start, 12)

    def test_the_card_beside_one_a_trigger_keeps_still_goes(self):
        self.sb.sql("card.db",
                    "insert into card(cardNum) values('%s' || char(10));"
                    "insert into card(cardNum) values('%s' || char(10));"
                    "create trigger keep before delete on card when old.cardNum = '%s' || char(10)"
                    " begin select raise(abort, 'kept by the installer'); end;"
                    % (STUCK, OTHER, STUCK))
        self.sb.start_readerd()
        self.wait_until(lambda: len(self.sb.queued_cards()) == 1, 5,
                        "the other card was not delivered")
        self.assertEqual([c["cardNum"] for c in self.sb.queued_cards()], [STUCK + "\n"])
        time.sleep(10)
        self.assertEqual(len(self.checks_of(OTHER)), 1)
        stuck = self.checks_of(STUCK)
        out = self.sb.stdout()
        print("trigger: %d checks of the kept card in about 10 s" % len(stuck))
        self.assertLessEqual(len(stuck), 7)
        self.assertEqual(out.count("kept by the installer"), 1)
        self.assertEqual(out.count(not_deleted_line(STUCK)), 1)
