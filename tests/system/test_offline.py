"""The offline decision in the real readerd ([offline] mode = cached): with the
service black-holed or refusing connections, a card the service granted is
shown its light with the relay on within about a second of its UID reply and
is still queued; a card never granted, one refused last and one granted
longer than max_age ago get nothing; the cache outlives a SIGKILL; the service
back, the queued cards are checked with the relay off and deleted. Mode
closed, and cached mode without the state folder, are the door as always."""

import json
import time

from sandbox import ACCESS_IP, DEVICE_IP
from systemtest import SandboxTest, device_frame

REMEMBERED = "4D3C2B1A"    # granted with Color:010 (light 2)
REFUSED_LAST = "11223344"  # granted, then refused
TOO_OLD = "55667788"       # granted two hours ago, max_age is one
NEVER = "99AABBCC"         # never presented before
OFFLINE_DB = "/var/lib/readerd/offline.db"
CACHED = b"[offline]\nmode = cached\nmax_age = 1h\ndeadline_when_down = 1s\n"
# From the UID reply to the frame that shows the remembered grant.
OFFLINE_LIMIT = 1.2
# The black hole: TEST-NET-1, routed to the peer, which forwards nothing.
BLACK_HOLE = "192.0.2.1"
# The table as the daemon makes it, for a file left by an earlier run.
CACHE_SCHEMA = ("create table offline_grant(card text primary key, granted_ms integer not null,"
                " light integer not null);")


def queued_line(card):
    return "Card %s queued: it is checked again later" % card


class OfflineDoor(SandboxTest):
    sandbox_options = {"state_dir": True, "start_daemon": False, "scenario": "grant Color:010"}

    def start_with(self, conf):
        self.sb.run_device(["mkdir", "-p", "/etc/readerd"])
        self.sb.write_etc("readerd/readerd.conf", conf)
        self.sb.start_readerd()

    def answer_to(self, card):
        """Presents `card`; (the frame the daemon sent after the poll that
        read it, seconds from the UID reply to that frame)."""
        i, frames = self.card_reply_then(card)
        following = next(f for f in frames[i + 1:] if f.direction == "rx")
        return following.data, following.at - frames[i].at

    def cache(self):
        r = self.sb.run_device(["sqlite3", "-json", "-cmd", ".timeout 3000", OFFLINE_DB,
                                "select card, light from offline_grant order by card"])
        return [(row["card"], row["light"]) for row in json.loads(r.stdout.decode() or "[]")]

    def events(self, kind):
        r = self.sb.run_device(["sqlite3", "-json", "-cmd", ".timeout 3000",
                                "/var/lib/readerd/events.db",
                                "select card, light, relay from event where kind = '%s'"
                                " order by seq" % kind])
        return [(e["card"], e["light"], e["relay"]) for e in json.loads(r.stdout.decode() or "[]")]

    def status(self):
        reply = json.loads(self.management('{"Command": "CMD_GetStatus"}').decode())
        return {k: reply["Data"][k] for k in ("OfflineMode", "OfflineCards", "OfflineGrants")}


class OfflineCached(OfflineDoor):

    def test_remembered_cards_pass_while_the_service_is_down_and_the_others_do_not(self):
        sb = self.sb
        self.start_with(CACHED)
        # Said once the loop starts, which may be after the ports are bound.
        line = ("Offline mode cached: cards granted within 3600s pass while the service "
                "gives no answer (at most 10000 cards; 1000 ms deadline while it is down)")
        self.assertIsNotNone(sb.wait_stdout(line, 5))
        self.assertIn(line, self.log_after_start())
        # The service answers: REMEMBERED granted, REFUSED_LAST granted then
        # refused; TOO_OLD remembered from two hours ago.
        self.assertEqual(self.answer_to(REMEMBERED)[0], device_frame(2, 0, 1))
        sb.set_scenario("grant Color:001")
        self.assertEqual(self.answer_to(REFUSED_LAST)[0], device_frame(1, 0, 1))
        sb.set_scenario("refuse Color:100")
        self.assertEqual(self.answer_to(REFUSED_LAST)[0], device_frame(3, 0, 0))
        sb.run_device(["sqlite3", "-cmd", ".timeout 3000", OFFLINE_DB,
                       "insert into offline_grant values('%s', %d, 1)"
                       % (TOO_OLD, int((time.time() - 7200) * 1000))])
        self.wait_until(lambda: self.cache() == [(REMEMBERED, 2), (TOO_OLD, 1)], 5,
                        "the cache after the answers: %s" % self.cache())

        # Black-holed: the first check waits out its whole 5 s and the
        # service is known down; from then on a presented card's check gives
        # up after 1 s.
        sb.set_service_address(BLACK_HOLE)
        shown, _ = self.answer_to(NEVER)
        self.assertNotEqual(shown[4], 0x97)
        shown, black_holed = self.answer_to(REMEMBERED)
        self.assertEqual(shown, device_frame(2, 0, 1))
        self.assertLess(black_holed, OFFLINE_LIMIT)
        self.assertIsNotNone(sb.wait_stdout(queued_line(REMEMBERED), 2))
        for card in (REFUSED_LAST, TOO_OLD, NEVER):
            shown, took = self.answer_to(card)
            self.assertNotEqual(shown[4], 0x97, "%s was shown something" % card)
            self.assertLess(took, OFFLINE_LIMIT + 0.5, card)
        self.assertEqual(self.cache(), [(REMEMBERED, 2)], "the grant past max_age is forgotten")
        self.assertEqual(self.status(),
                         {"OfflineMode": "cached", "OfflineCards": 1, "OfflineGrants": 1})
        self.assertIn("Card %s granted offline: the service granted it at " % REMEMBERED,
                      "\n".join(sb.stdout()))

        # The cache outlives a SIGKILL. Connections refused now: the check
        # fails at once, and the remembered card passes at once.
        sb.kill_readerd()
        sb.set_service_address(ACCESS_IP)
        sb.stop_access_service()
        sb.restart_readerd()
        self.assertEqual(self.cache(), [(REMEMBERED, 2)])
        shown, took = self.answer_to(REMEMBERED)
        self.assertEqual(shown, device_frame(2, 0, 1))
        self.assertLess(took, OFFLINE_LIMIT)
        queued = [r["cardNum"] for r in sb.queued_cards()]
        self.assertEqual(queued.count(REMEMBERED + "\n"), 2)
        print("\nremembered card, UID reply to relay frame: %.3f s with the service black-holed, "
              "%.3f s with it refusing connections" % (black_holed, took))

        # The service back: every queued card is checked with the relay off
        # and deleted; the offline grants were events of their own.
        since = time.time()
        sb.start_access_service()
        sb.set_scenario("grant Color:010")
        self.wait_until(lambda: sb.queued_cards() == [], 30, "the queue is not drained")
        shown = [f.data for f in sb.requests() if f.opcode == 0x97 and f.at >= since]
        self.assertTrue(shown)
        self.assertTrue(all(f == device_frame(2, 0, 0) for f in shown), shown)
        self.assertEqual(self.events("granted_offline"),
                         [(REMEMBERED, 2, 1), (REMEMBERED, 2, 1)])
        self.assertEqual(self.status()["OfflineGrants"], 0)

        # Clearing over management shuts every card out at once, and is an
        # event.
        shown = sb.readerctl(["offline", "list", "--host", DEVICE_IP])
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("card=%s " % REMEMBERED, shown.stdout)
        cleared = sb.readerctl(["offline", "clear", "--host", DEVICE_IP])
        self.assertEqual((cleared.returncode, cleared.stdout), (0, "cleared\n"), cleared.stderr)
        shown = sb.readerctl(["offline", "status", "--host", DEVICE_IP])
        self.assertIn("Count: 0\n", shown.stdout)
        self.assertEqual(self.cache(), [])
        self.wait_until(lambda: self.events("offline_cleared"), 5, "no offline_cleared event")


class OfflineOff(OfflineDoor):

    def test_closed_mode_is_the_door_as_always_and_never_opens_the_cache(self):
        sb = self.sb
        # A cache left by an earlier run in cached mode, remembering the card.
        sb.run_device(["sqlite3", OFFLINE_DB, CACHE_SCHEMA +
                       "insert into offline_grant values('%s', %d, 2);"
                       % (REMEMBERED, int(time.time() * 1000))])
        before = sb.run_device(["stat", "-c", "%Y %s", OFFLINE_DB]).stdout
        self.start_with(b"[offline]\nmode = closed\nmax_age = 1h\n")
        sb.stop_access_service()
        shown, _ = self.answer_to(REMEMBERED)
        self.assertNotEqual(shown[4], 0x97)
        self.assertIsNotNone(sb.wait_stdout(queued_line(REMEMBERED), 6))
        self.assertFalse([t for t in sb.stdout() if "ffline" in t], sb.stdout())
        self.assertEqual(sb.run_device(["stat", "-c", "%Y %s", OFFLINE_DB]).stdout, before)
        r = sb.run_device(["ls", "/var/lib/readerd"])
        self.assertNotIn(b"offline.db-wal", r.stdout)
        self.assertEqual(self.status(),
                         {"OfflineMode": "closed", "OfflineCards": -1, "OfflineGrants": 0})


class OfflineWithoutStateFolder(OfflineDoor):
    sandbox_options = dict(OfflineDoor.sandbox_options, state_dir=False)

    def test_cached_mode_without_the_folder_is_one_line_and_the_door_as_always(self):
        self.start_with(CACHED)
        line = "Offline cache off: no folder /var/lib/readerd; offline mode closed"
        self.assertIsNotNone(self.sb.wait_stdout(line, 5))
        self.assertEqual(self.log_after_start()[0], line)
        self.assertEqual(self.answer_to(REMEMBERED)[0], device_frame(2, 0, 1))
        self.sb.stop_access_service()
        shown, _ = self.answer_to(REMEMBERED)
        self.assertNotEqual(shown[4], 0x97)
        self.assertIsNotNone(self.sb.wait_stdout(queued_line(REMEMBERED), 6))
