"""The access service failing in every way we know, end to end: the real
readerd in its sandbox, cards presented while the service fails, then the
service back.

For each fault of FAULTS: while the service fails, every card presented is
checked at once (also while queued cards wait out the back-off), gets no
device action and is queued once; the reader is polled all the while, no
check holding the loop for longer than the check's 5 s deadline. Once the
service is back, a card presented then is answered at once (relay on), and
every card queued during the fault is delivered exactly once - the service
answered it and the daemon took the answer: its "GrantAccess successful"
line and a 0x97 frame with the relay off - and the queue ends empty. The
service may have *received* a card more than once meanwhile (a reply the
daemon gave up waiting for); only answers the daemon took count."""

import re
import time

from sandbox import ACCESS_IP
from systemtest import POLL, SandboxTest, device_frame

# The access check's deadline, and what a gap between two polls may exceed
# it by (the turn's own work, a loaded machine).
CHECK_DEADLINE = 5.0
POLL_GAP_LIMIT = CHECK_DEADLINE + 1.5
# A card read by a poll is checked in that same turn.
CHECK_START_LIMIT = 1.0
# Once the service has answered, the four queued cards follow in the next
# idle turns (tens of ms each), well before even the shortest back-off a
# fault leaves here (several seconds).
FOLLOW_LIMIT = 3.0

DURING = ("FA000001", "FA000002", "FA000003")   # presented together
DURING_BACKOFF = "FA000004"                      # after a failed retry
AFTER = "FA000005"                               # once the service is back

GRANT = "grant Color:001"
SHOWN_PRESENTED = device_frame(1, 0, 1)
SHOWN_QUEUED = device_frame(1, 0, 0)

REQUEST_LINE = re.compile(r"^devID:7, Passnumber:(\S+)$")
GRANTED_LINE = "GrantAccess successful"


def queued_line(card):
    return "Card %s queued: it is checked again later" % card


class Fault:
    """How a fault is brought about on the sandbox and how it ends."""

    def __init__(self, what, start, end):
        self.what = what
        self.start = start
        self.end = end


def scenario(words):
    return Fault("the service answers as '%s'" % words,
                 lambda sb: sb.set_scenario(words), lambda sb: sb.set_scenario(GRANT))


def certificate(kind):
    return Fault("the service shows a certificate of the kind %s" % kind,
                 lambda sb: sb.start_access_service(kind),
                 lambda sb: sb.start_access_service())


def service_address(ip, what):
    return Fault(what, lambda sb: sb.set_service_address(ip),
                 lambda sb: sb.set_service_address(ACCESS_IP))


# Each fault is one ctest test (a method of ServiceFaults below, by name), so
# that they run side by side.
FAULTS = {
    # Nothing listens on the service's port: each connect is refused (RST).
    "down": Fault("the service is stopped", lambda sb: sb.stop_access_service(),
                  lambda sb: sb.start_access_service()),
    # The service accepts each connection and resets it at once.
    "refusing": scenario("reset"),
    # The network drops every packet to the service: connect never completes
    # (TEST-NET-1, routed to the peer, which forwards nothing).
    "dropped": service_address("192.0.2.1", "the service's address black-holed"),
    # The name of the service is not known.
    "unresolvable": service_address(None, "the service's name unknown"),
    # Accepts and never answers, not even in the TLS handshake.
    "blackhole": scenario("tls-silent"),
    # Handshake done and request read, never an answer.
    "silent": scenario("silent"),
    # The answer comes after the check's deadline.
    "slow": scenario("delay 6"),
    # A byte every 250 ms: each wait is short, the answer takes minutes.
    "trickle": scenario("trickle 250"),
    "http_500": scenario("http 500"),
    "soap_fault": scenario("fault11"),
    "untrusted_ca": certificate("untrusted-ca"),
    "wrong_host": certificate("wrong-host"),
    # The head and half the body of a grant, then a reset.
    "reset_mid_reply": scenario("reset-mid-reply"),
}


class ServiceFaults(SandboxTest):
    """One test per fault of FAULTS: the fault, several cards, the service
    back, and every card delivered exactly once."""

    sandbox_options = {"scenario": GRANT}

    def test_down(self):
        self.fault_then_recovery()

    def test_refusing(self):
        self.fault_then_recovery()

    def test_dropped(self):
        self.fault_then_recovery()

    def test_unresolvable(self):
        self.fault_then_recovery()

    def test_blackhole(self):
        self.fault_then_recovery()

    def test_silent(self):
        self.fault_then_recovery()

    def test_slow(self):
        self.fault_then_recovery()

    def test_trickle(self):
        self.fault_then_recovery()

    def test_http_500(self):
        self.fault_then_recovery()

    def test_soap_fault(self):
        self.fault_then_recovery()

    def test_untrusted_ca(self):
        self.fault_then_recovery()

    def test_wrong_host(self):
        self.fault_then_recovery()

    def test_reset_mid_reply(self):
        self.fault_then_recovery()

    # ----------------------------------------------------------------------------

    def checks(self):
        """[(card, time answered or None)] of every check the daemon made, in
        order, from its output: the request line, then "GrantAccess
        successful" when the service's answer was taken (the loop runs one
        check at a time)."""
        done = []
        for at, text in list(self.sb.daemon.stdout.lines):
            m = REQUEST_LINE.match(text)
            if m:
                done.append([m.group(1), None])
            elif text == GRANTED_LINE and done:
                done[-1][1] = at
        return [tuple(c) for c in done]

    def delivered(self):
        return [card for card, answered in self.checks() if answered is not None]

    def shown(self, after=0.0):
        return [f for f in self.sb.requests() if f.opcode == 0x97 and f.at >= after - 0.001]

    def check_started_at_once(self, card):
        """Presents `card` and gives how long after the poll that read it
        its check began (its request line)."""
        i, frames = self.card_reply_then(card)
        line = self.sb.wait_stdout("devID:7, Passnumber:%s" % card, CHECK_DEADLINE + 2)
        self.assertIsNotNone(line, "%s was read but never checked" % card)
        return line[1] - frames[i].at

    def fault_then_recovery(self):
        name = self._testMethodName[len("test_"):]
        fault = FAULTS[name]
        sb = self.sb
        began = time.time()
        fault.start(sb)

        # Three cards at once: each read by the poll after the check before.
        for card in DURING:
            sb.reader("card %s" % card)
        for card in DURING:
            self.assertIsNotNone(sb.wait_stdout(queued_line(card), 3 * CHECK_DEADLINE + 10),
                                 "%s not queued (%s)" % (card, fault.what))
        # A retry of a queued card fails too; once it is over, the queued
        # cards wait out a back-off of seconds, but a card presented now is
        # still checked at once.
        last = sb.wait_stdout(queued_line(DURING[-1]), 1)
        retry = sb.wait_stdout(REQUEST_LINE, 2 * CHECK_DEADLINE + 10, last[0] + 1)
        self.assertIsNotNone(retry, "no retry of a queued card")
        self.assertIn(REQUEST_LINE.match(retry[2]).group(1), DURING)
        self.assertIsNotNone(sb.wait_frame(lambda f: f.data == POLL, CHECK_DEADLINE + 2,
                                           after=retry[1] + 0.005), "no poll after the retry")
        delay = self.check_started_at_once(DURING_BACKOFF)
        self.assertLess(delay, CHECK_START_LIMIT, "a presented card waited for the back-off")
        self.assertIsNotNone(sb.wait_stdout(queued_line(DURING_BACKOFF), CHECK_DEADLINE + 5),
                             "%s not queued" % DURING_BACKOFF)

        # Nothing got through, and each card is queued once.
        queued_during = [r["cardNum"] for r in sb.queued_cards()]
        self.assertEqual(queued_during, [c + "\n" for c in DURING + (DURING_BACKOFF,)])
        self.assertEqual(self.delivered(), [], fault.what)
        self.assertEqual(self.shown(), [], "a device action during the fault")
        retries = len(self.checks()) - len(DURING) - 1

        # The service is back.
        recovered = time.time()
        fault.end(sb)
        delay = self.check_started_at_once(AFTER)
        self.assertLess(delay, CHECK_START_LIMIT)
        every = set(DURING + (DURING_BACKOFF, AFTER))
        deadline = time.monotonic() + 3 * CHECK_DEADLINE + 10
        while time.monotonic() < deadline:
            if set(self.delivered()) == every and sb.queued_cards() == []:
                break
            time.sleep(0.05)
        # Then nothing more comes: no card is delivered twice.
        time.sleep(1.5)
        delivered = self.delivered()
        self.assertEqual(sorted(delivered), sorted(every), "each card delivered exactly once")
        self.assertEqual(sb.queued_cards(), [])
        # The first answer ends the back-off: the queued cards follow it in
        # the next idle turns, not seconds later.
        answered = dict(self.checks()[-len(every):])
        first = min(answered.values())
        follow = max(answered.values()) - first
        self.assertLess(follow, FOLLOW_LIMIT, "the queued cards came %.2f s after the first "
                        "answer: the back-off went on" % follow)
        # Each answer taken is shown once, in the order taken: the card
        # presented just now with the relay on, the queued ones with it off.
        shown = [f.data for f in self.shown(after=recovered)]
        self.assertEqual(shown, [SHOWN_PRESENTED if card == AFTER else SHOWN_QUEUED
                                 for card in delivered])

        # The reader was polled all the while.
        polls = [f.at for f in sb.requests() if f.data == POLL and f.at >= began - 0.001]
        gaps = [b - a for a, b in zip(polls, polls[1:])]
        self.assertLess(max(gaps), POLL_GAP_LIMIT,
                        "the loop stopped polling for %.2f s" % max(gaps))
        received = [r.passnumber for r in sb.access_requests()]
        print("\n%s: %s; %d retries during the fault; the service received %d requests, "
              "answered %d taken; queued cards delivered within %.2f s of the first answer; "
              "longest gap between polls %.2f s; %.1f s in all"
              % (name, fault.what, retries, len(received), len(delivered), follow, max(gaps),
                 time.time() - began))


# A fault without its test method would never run.
_missing = [n for n in FAULTS if not hasattr(ServiceFaults, "test_" + n)]
if _missing:
    raise RuntimeError("faults without a test method in ServiceFaults: %s" % _missing)
