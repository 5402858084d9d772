"""A fault of the field, end to end: the real readerd in its sandbox, and an
access service whose reply body never ends, sent in chunks or with no
Content-Length at all.

The check counts the reply's bytes as they come and gives up at 64 KiB: the
card presented fails its check well within the 5 s deadline, gets no device
action and is queued, the fault report names the reply's size, and the
daemon's anonymous memory stays within its goal of 2 MiB all the while (it
used to read such a body until the deadline, gigabytes of it). Once the
service answers again, the queued card is delivered."""

import re
import time

from systemtest import SandboxTest, device_frame

CARD = "5E4D3C2B"
CHECK_DEADLINE = 5.0
# The fault is found at the reply's 64 KiB, a few ms in on loopback; a loaded
# machine may take longer, never the deadline.
FAIL_LIMIT = 2.0
ANON_GOAL_KIB = 2048
# A sanitizer's shadow memory and quarantine make RssAnon meaningless against
# the goal; there the growth during the faulty checks is held to this, far
# below what reading an endless body for 5 s took.
SANITIZED_GROWTH_KIB = 64 * 1024
SIZE_FAULT = '"Reply too large"'
REQUEST_LINE = "devID:7, Passnumber:%s" % CARD


def rss_anon_kib(pid):
    """RssAnon of /proc/PID/status in KiB (None once the process is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def sanitized(pid):
    """True when the daemon runs with a sanitizer's runtime mapped."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            maps = f.read()
    except OSError:
        return False
    return re.search(r"lib[at]san", maps) is not None or "asan" in maps


class EndlessReply(SandboxTest):
    """One test per reply form, so that they run side by side."""

    def device_actions(self):
        return len([f for f in self.sb.requests() if f.opcode == 0x97])

    def endless_reply_fails_fast_and_queues(self, scenario):
        sb = self.sb
        pid = sb.daemon.pid
        # A granted card first, so that the memory is measured after the
        # check's usual allocations.
        sb.set_scenario("grant Color:001")
        self.card_reply_then("0A0B0C0D")
        self.wait_until(lambda: "GrantAccess successful" in sb.stdout(), 5, "the grant was not taken")
        time.sleep(0.3)
        before = rss_anon_kib(pid)
        self.assertIsNotNone(before)

        shown_before = self.device_actions()
        sb.set_scenario(scenario)
        out_start = len(sb.stdout())
        err_start = len(sb.stderr())
        start = time.monotonic()
        sb.reader("card %s" % CARD)
        peak = before
        failed_at = None
        # Sample the memory through the first check and the queue's retries
        # that follow it (each one another endless reply), about 3 s.
        while time.monotonic() - start < 3.0:
            now = rss_anon_kib(pid)
            if now is not None:
                peak = max(peak, now)
            if failed_at is None and any(SIZE_FAULT in t for t in sb.stderr()[err_start:]):
                failed_at = time.monotonic() - start
            time.sleep(0.005)
        after = rss_anon_kib(pid)
        print("%s: size fault reported %s after the card; RssAnon %d KiB before, peak %s KiB, "
              "%s KiB after" % (scenario, "never" if failed_at is None else "%.3f s" % failed_at,
                                before, peak, after))

        self.assertIsNotNone(failed_at, "no fault report naming the reply's size")
        self.assertLess(failed_at, FAIL_LIMIT)
        out = sb.stdout()[out_start:]
        self.assertIn(REQUEST_LINE, out)
        self.assertNotIn("GrantAccess successful", out)
        self.assertIn("Card %s queued: it is checked again later" % CARD, out)
        self.assertEqual([r["cardNum"] for r in sb.queued_cards()], [CARD + "\n"])
        self.assertEqual(self.device_actions(), shown_before, "a failed check showed something")
        if sanitized(pid):
            self.assertLess(peak - before, SANITIZED_GROWTH_KIB)
        else:
            self.assertLessEqual(peak, ANON_GOAL_KIB)

        # The service answers again: the queued card is delivered, relay off.
        sb.set_scenario("grant Color:010")
        self.wait_until(lambda: sb.queued_cards() == [], 40, "the queued card was not delivered")
        shown = sb.wait_frame(lambda f: f.data == device_frame(2, 0, 0), timeout=5)
        self.assertIsNotNone(shown)

    def test_endless_chunked_body(self):
        self.endless_reply_fails_fast_and_queues("endless-chunked")

    def test_endless_body_without_length(self):
        self.endless_reply_fails_fast_and_queues("endless-no-length")
