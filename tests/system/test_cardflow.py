"""Card flow of the real readerd in its sandbox: what one turn of the reader
service loop does, seen from the reader (the simulator's frame log), from the
access service (its request log), from the pending card queue (/etc/card.db)
and from the daemon's own output."""

import os
import signal
import socket
import subprocess
import threading
import time

from systemtest import POLL, SandboxTest, device_frame

CARD4 = "4D3C2B1A"
CARD7 = "706F5E4D3C2B1A"


class Answers(SandboxTest):
    """A card whose check the service answers: the answer is shown with one
    0x97 frame in the very next turn, and nothing is queued."""

    CASES = [
        # scenario, card, (light, buzzer, relay), OpenRelay line
        ("grant Color:001", CARD4, (1, 0, 1), "OpenRelay: true"),
        ("refuse Color:000", CARD4, (0, 0, 0), "OpenRelay: false"),
        ("grant Color:101", CARD7, (4, 0, 1), "OpenRelay: true"),
        ("refuse Color:111", CARD7, (5, 0, 0), "OpenRelay: false"),
    ]

    def test_answer_shown_in_next_turn(self):
        for scenario, card, action, relay_line in self.CASES:
            with self.subTest(scenario=scenario, card=card):
                self.sb.set_scenario(scenario)
                out_start = len(self.sb.stdout())
                i, frames = self.card_reply_then(card)
                following = [f for f in frames[i + 1:] if f.direction == "rx"]
                self.assertEqual(following[0].data, device_frame(*action),
                                 "the turn after the check shows the answer")
                colour = scenario.split(" ", 1)[1]
                got = self.sb.wait_stdout("Color: " + colour, 5, out_start)
                self.assertIsNotNone(got)
                lines = self.sb.stdout()[out_start:got[0] + 1]
                self.assertEqual(lines, ["devID:7, Passnumber:%s" % card, "",
                                         "GrantAccess successful", relay_line,
                                         "Color: " + colour])
                request = self.sb.access_requests()[-1]
                self.assertEqual(request.device_id, 7)
                self.assertEqual(request.passnumber, card + "\n")
                self.assertEqual(self.sb.queued_cards(), [])
                # Back to polling after the device action.
                self.assertIsNotNone(self.sb.wait_frame(lambda f: f.data == POLL,
                                                        after=following[0].at))


class Fault(SandboxTest):
    """A card whose check fails is queued once, gets no device action, and
    is retried on idle turns, with pauses that grow while the service fails;
    once the service answers, the record is deleted and the answer shown in
    the next turn, with the relay off (nobody presented it just now)."""

    sandbox_options = {"scenario": "fault11"}

    def test_fault_queues_once_then_retry_delivers(self):
        self.card_reply_then(CARD4)
        rows = self.wait_until(self.sb.queued_cards, 5, "the card was not queued")
        self.assertEqual([r["cardNum"] for r in rows], [CARD4 + "\n"])
        # Idle turns retry it against the failing service: still one row,
        # no device action, the fault report on standard error.
        self.wait_until(lambda: len(self.sb.access_requests()) >= 4, 10,
                        "the queued card was not retried")
        self.assertEqual(len(self.sb.queued_cards()), 1)
        self.assertFalse([f for f in self.sb.requests() if f.opcode == 0x97])
        self.assertNotIn("GrantAccess successful", self.sb.stdout())
        self.assertTrue(self.sb.stderr(), "fault report on standard error")
        self.assertEqual({r.passnumber for r in self.sb.access_requests()}, {CARD4 + "\n"})

        # The service comes back: the next retry is answered.
        self.sb.set_scenario("grant Color:010")
        shown = self.sb.wait_frame(lambda f: f.opcode == 0x97, timeout=10)
        self.assertIsNotNone(shown)
        self.assertEqual(shown.data, device_frame(2, 0, 0))
        frames = self.sb.frames()
        at = next(i for i, f in enumerate(frames) if f.direction == "rx" and f.opcode == 0x97)
        # The turn before was a poll that read no card (the retry path).
        self.assertEqual(frames[at - 2].data, POLL)
        self.assertNotEqual(frames[at - 1].opcode, 0)
        self.wait_until(lambda: self.sb.queued_cards() == [], 5,
                        "the answered card stayed queued")


class Failures(SandboxTest):
    """Every way the service can fail to answer queues the card once and
    shows nothing, and none of them ends the daemon, not even a service
    that drops the connection while the daemon is writing to it."""

    CASES = [
        # scenario, card
        ("fault12", "00000001"),
        ("http 503", "00000002"),
        ("malformed", "00000003"),
        ("foreign-ns", "00000004"),
        ("hangup", "00000005"),
        ("close", "00000006"),
    ]

    def test_failed_check_queues_the_card(self):
        for scenario, card in self.CASES:
            with self.subTest(scenario=scenario):
                self.sb.set_scenario(scenario)
                self.sb.sql("card.db", "delete from card")
                i, frames = self.card_reply_then(card)
                rows = self.wait_until(self.sb.queued_cards, 5, "the card was not queued")
                self.assertEqual([r["cardNum"] for r in rows], [card + "\n"])
                self.assertTrue(self.sb.daemon.alive())
                # Retried on the idle turns after, still without an answer.
                self.wait_until(lambda: len(self.sb.requests()) > len(
                    [f for f in frames if f.direction == "rx"]) + 3, 5, "no turns after")
                self.assertFalse([f for f in self.sb.requests() if f.opcode == 0x97])
                self.assertEqual(len(self.sb.queued_cards()), 1)


class QueuedAtStart(SandboxTest):
    """Cards already queued when the daemon starts (left by an outage before a
    restart) are checked on idle turns, one per turn, each deleted once
    answered and shown in the turn after its check, with the relay off."""

    sandbox_options = {"start_daemon": False}

    def test_queued_cards_delivered_in_turn(self):
        for card in (CARD4, CARD7):
            self.sb.sql("card.db", "insert into card(cardNum) values('%s' || char(10))" % card)
        self.sb.start_readerd()
        self.wait_until(lambda: self.sb.queued_cards() == [], 10, "queue not emptied")
        self.wait_until(lambda: len([f for f in self.sb.requests() if f.opcode == 0x97]) >= 2,
                        5, "two answers not shown")
        rx = self.sb.requests()
        shows = [i for i, f in enumerate(rx) if f.opcode == 0x97]
        for i in shows[:2]:
            self.assertEqual(rx[i].data, device_frame(1, 0, 0))
            self.assertEqual(rx[i - 1].data, POLL, "shown right after the idle poll")
        self.assertEqual([r.passnumber for r in self.sb.access_requests()[:2]],
                         [CARD4 + "\n", CARD7 + "\n"])


class _Inotify:
    """Counts the opens of one file (IN_OPEN), watched from inside the device's
    mount namespace by a small helper process."""

    HELPER = r"""
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
if libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x20) < 0:
    sys.exit(1)
print("watching", flush=True)
while True:
    buf = os.read(fd, 4096)
    off = 0
    while off < len(buf):
        wd, mask, cookie, n = struct.unpack_from("iIII", buf, off)
        off += 16 + n
        print("open", flush=True)
"""


def _card_db_opens_while_running(sb, seconds):
    """The opens of /etc/card.db, and the reader line's frames, in `seconds`
    of the daemon's running. The daemon is stopped at both ends of the
    window, so the window holds whole turns (but for the one the stop cut)."""
    watcher = subprocess.Popen(sb.in_device(["python3", "-c", _Inotify.HELPER, "/etc/card.db"]),
                               stdout=subprocess.PIPE, text=True)
    opens = []
    try:
        if watcher.stdout.readline().strip() != "watching":
            raise AssertionError("the watch of /etc/card.db did not start")
        threading.Thread(target=lambda: [opens.append(line) for line in watcher.stdout],
                         daemon=True).start()
        pid = sb.daemon.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            time.sleep(0.3)
            opens_before, frames_before = len(opens), len(sb.frames())
            os.kill(pid, signal.SIGCONT)
            time.sleep(seconds)
            os.kill(pid, signal.SIGSTOP)
            time.sleep(0.3)
            return len(opens) - opens_before, sb.frames()[frames_before:]
        finally:
            os.kill(pid, signal.SIGCONT)
    finally:
        watcher.kill()
        watcher.wait()


class Idle(SandboxTest):
    """No card and an empty queue: each turn is one poll of the reader and
    nothing else; the queue found empty is queried again only when its file
    changes, or once a second."""

    def test_idle_turn_is_one_poll_and_an_empty_queue_is_not_queried_every_turn(self):
        opened, frames = _card_db_opens_while_running(self.sb, 1.5)
        rx = [f for f in frames if f.direction == "rx"]
        self.assertGreater(len(rx), 5)
        self.assertEqual({f.data for f in rx}, {POLL}, "only polls reach the reader")
        # About 1.5 s of turns: one query a second (the window may hold two),
        # where every turn used to query.
        self.assertLessEqual(opened, 3, "%d polls, %d opens of card.db" % (len(rx), opened))
        self.assertEqual(self.sb.access_requests(), [])
        self.assertEqual(self.log_after_start(), [])


class UnderTheServiceManager(SandboxTest):
    """Started as the service manager starts it (NOTIFY_SOCKET): READY=1 once
    the line is open and, about once a second, WATCHDOG=1 with a status line
    of the queue's length. The queue is counted again when its file changes,
    not at each report: a count walks the whole table, which after a long
    outage holds a great many cards."""

    sandbox_options = {"start_daemon": False}

    def test_status_follows_the_queue_counted_only_when_it_changes(self):
        path = self.sb.path("notify")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        manager.bind(path)
        manager.settimeout(10)
        self.sb.start_readerd(env={"NOTIFY_SOCKET": path})
        first = manager.recv(4096).decode()
        self.assertTrue(first.startswith("READY=1\n"), first)
        self.assertIn("STATUS=queued cards: 0;", first)

        # An empty queue, unchanged: the loop looks at it once a second (the
        # window may hold four of those), and the reports count nothing
        # again; counting at each report made it six.
        opened, _ = _card_db_opens_while_running(self.sb, 3.0)
        manager.settimeout(0)
        reports = []
        while True:
            try:
                reports.append(manager.recv(4096).decode())
            except BlockingIOError:
                break
        manager.settimeout(10)
        self.assertGreaterEqual(sum(r.startswith("WATCHDOG=1\n") for r in reports), 2, reports)
        self.assertTrue(all("STATUS=queued cards: 0;" in r for r in reports), reports)
        self.assertLessEqual(opened, 4, "opens of card.db in 3 s")

        # A card the service cannot be asked about is queued: the reports
        # after it say so.
        self.sb.stop_access_service()
        self.sb.reader("card %s" % CARD4)
        deadline = time.monotonic() + 15
        status = ""
        while "STATUS=queued cards: 1;" not in status and time.monotonic() < deadline:
            status = manager.recv(4096).decode()
        self.assertIn("STATUS=queued cards: 1;", status)
        self.assertEqual(len(self.sb.queued_cards()), 1)


class SilentReader(SandboxTest):
    """A reader that does not answer: every turn lasts the 500 ms answer
    timeout, prints "recv data timeout" and takes the retry path, which
    checks the queued card again with pauses that grow while the service
    fails (0.5 s, 1 s, 2 s, ...)."""

    sandbox_options = {"start_daemon": False, "scenario": "fault11"}

    def test_silent_reader_makes_500ms_turns(self):
        self.sb.sql("card.db", "insert into card(cardNum) values('%s' || char(10))" % CARD4)
        self.sb.reader("silent 0")
        self.sb.start_readerd()
        self.wait_until(lambda: len(self.sb.requests()) >= 5, 10, "fewer than 5 polls")
        rx = self.sb.requests()[:5]
        self.assertEqual({f.data for f in rx}, {POLL})
        gaps = [b.at - a.at for a, b in zip(rx, rx[1:])]
        # Each poll's time is when the simulator read it, which a loaded
        # machine can make late by tens of milliseconds: one late poll makes
        # the gap before it longer and the one after it shorter by as much.
        # Their mean is the turn's length.
        self.assertGreaterEqual(sum(gaps) / len(gaps), 0.49, gaps)
        for gap in gaps:
            self.assertGreaterEqual(gap, 0.4, gaps)
            self.assertLess(gap, 3.0, gaps)
        # The log comes through a pipe of its own, which may lag the line's.
        self.wait_until(lambda: self.sb.stdout().count("recv data timeout") >= 4, 5,
                        "fewer than 4 timeouts logged")
        # Retried, but not on every turn: the failing service is given pauses.
        checks = len(self.sb.access_requests())
        polls = len(self.sb.requests())
        self.assertGreaterEqual(checks, 2, "%d checks, %d polls" % (checks, polls))
        self.assertLess(checks, polls - 1, "%d checks, %d polls" % (checks, polls))
        self.assertEqual(len(self.sb.queued_cards()), 1)


class CommandDuringCheck(SandboxTest):
    """A management command posted while a card is being checked waits for
    the check, and runs after the device action that the check left: first
    the held action, then the command, each with its own values."""

    sandbox_options = {"scenario": "delay 0.4"}

    def test_posted_command_runs_after_device_action(self):
        request = '{"Command":"CMD_CtrDevice","Data":{"Light":3,"Buzzer":1,"Relay":0}}'
        start = len(self.sb.frames())
        self.sb.reader("card %s" % CARD4)
        # The check has begun once its first line is out; it lasts the
        # service's 0.4 s delay and more, and the command server posts the
        # request 200 ms after its last byte, so it is posted during the check.
        self.assertIsNotNone(self.sb.wait_stdout("devID:7, Passnumber:%s" % CARD4, 10))
        reply = self.management(request)
        self.assertEqual(reply, b'{\n\t"response":\t1\n}')
        rx = [f for f in self.sb.frames()[start:] if f.direction == "rx"]
        at = next(i for i, f in enumerate(rx) if f.opcode == 0x97)
        self.assertEqual([f.data for f in rx[at:at + 2]],
                         [device_frame(1, 0, 1), device_frame(3, 1, 0)],
                         "the held action in the next turn, the command in the one after")
        self.assertEqual(rx[at - 1].data, POLL, "the poll that read the card")
        out = self.sb.stdout()
        posted = out.index(request)
        answered = out.index("GrantAccess successful")
        self.assertLess(posted, answered, "the request was read during the check")


class Measure(SandboxTest):
    """Not a check: measures the time from a card's UID reply (the
    simulator's tx) to its 0x97 frame (rx), with the service local, and
    prints it."""

    def test_measure_uid_reply_to_device_frame(self):
        times = []
        for n in range(10):
            i, frames = self.card_reply_then(CARD4 if n % 2 == 0 else CARD7)
            shown = next(f for f in frames[i + 1:] if f.direction == "rx")
            self.assertEqual(shown.opcode, 0x97)
            times.append(shown.at - frames[i].at)
        times.sort()
        print("\nUID reply to 0x97 frame, %d cards: min %.0f ms, median %.0f ms, max %.0f ms"
              % (len(times), times[0] * 1000, times[len(times) // 2] * 1000, times[-1] * 1000))
