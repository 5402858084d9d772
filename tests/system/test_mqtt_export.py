"""The export of the events to the site's MQTT broker in the real readerd:
Debian's mosquitto in the device's network namespace, an independent
subscriber, the daemon's [mqtt] section. Each test starts one sandbox and
goes through many checks in it (a restart of the daemon where its
configuration must change), which keeps the system tests' time down."""

import json
import os
import random
import re
import time

from mqttpeers import (CONF, PASSWORD_FILE, TLS_PORT, FAKE_PORT, BROKER_HOST, MqttSite)
from systemtest import SandboxTest, device_frame

CARD4 = "4D3C2B1A"
CARDS = ["%08X" % (0x10000000 + i) for i in range(50)]
EVENTS_DB = "/var/lib/readerd/events.db"
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
CLIENT = re.compile(r"^readerd/(readerd-[0-9A-Fa-f]{12})/(event|status|health)$")


class MqttTest(SandboxTest):
    sandbox_options = {"state_dir": True, "start_daemon": False, "scenario": "grant Color:001"}

    def setUp(self):
        super().setUp()
        self.site = MqttSite(self.sb)

    def stored(self):
        r = self.sb.run_device(["sqlite3", "-json", "-cmd", ".timeout 3000", EVENTS_DB,
                                "select seq, kind, card from event order by seq"])
        return json.loads(r.stdout.decode() or "[]")

    def wait_events(self, predicate, message, timeout=20):
        return self.wait_until(lambda: predicate(self.site.events()) and self.site.events(),
                               timeout, message)

    def card_to_relay_ms(self, card):
        """Presents `card` and returns the time from the reader's UID reply to
        the daemon's next frame, with that frame."""
        i, frames = self.card_reply_then(card)
        following = [f for f in frames[i + 1:] if f.direction == "rx"][0]
        return (following.at - frames[i].at) * 1000, following

    def log_line(self, pattern, start=0, timeout=30):
        rx = re.compile(pattern)
        got = self.sb.wait_stdout(lambda l: rx.search(l) is not None, timeout, start)
        self.assertIsNotNone(got, "no line like %r" % pattern)
        return got[2]


class Export(MqttTest):
    def test_each_kind_goes_out_in_order_and_an_outage_of_50_cards_is_made_up(self):
        site = self.site
        site.start_broker()
        site.start_watcher()
        site.configure()
        self.sb.start_readerd()
        self.log_line(r"^MQTT broker 127\.0\.0\.1:1883 connected")
        # The status: online, with the version, device address and IP.
        status = self.wait_until(lambda: site.messages("status"), 10, "no status")
        at, topic, payload, _ = status[0]
        client = CLIENT.match(topic)
        self.assertIsNotNone(client, topic)
        self.assertEqual(client.group(1), "readerd-" + self.mac())
        self.assertEqual(payload["status"], "online")
        self.assertEqual((payload["device"], payload["ip"]), (7, "10.200.0.1"))
        self.assertRegex(payload["version"], r"^\d+\.\d+\.\d+")

        # Each path of the card flow, a management command and the device
        # events, as the subscriber sees them.
        self.card_to_relay_ms(CARD4)
        self.sb.set_scenario("refuse Color:000")
        self.card_to_relay_ms(CARD4)
        self.sb.set_scenario("fault11")
        self.card_to_relay_ms(CARD4)
        self.sb.wait_stdout(lambda l: l.startswith("Card %s queued" % CARD4), 10)
        self.sb.run_device(["mv", "/etc/card.db", "/etc/card.db.away"])
        self.card_to_relay_ms("11223344")
        self.wait_events(lambda e: any(x["kind"] == "lost" for x in e), "no lost event")
        self.sb.run_device(["mv", "/etc/card.db.away", "/etc/card.db"])
        self.sb.set_scenario("grant Color:001")
        self.wait_events(lambda e: any(x["kind"] == "retry_granted" for x in e),
                         "no retry_granted event")
        reply = json.loads(self.management('{"Command": "CMD_CtrRelay"}', where="peer"))
        self.assertEqual(reply["response"], 1)
        got = self.wait_events(lambda e: any(x["kind"] == "management" for x in e),
                               "no management event")
        kinds = [e["kind"] for e in got]
        self.assertEqual(kinds, ["started", "granted", "refused", "service_down", "queued",
                                 "lost", "service_up", "retry_granted", "management"])
        self.assertEqual([e["seq"] for e in got], list(range(1, len(got) + 1)))
        by_kind = {e["kind"]: e for e in got}
        for e in got:
            self.assertRegex(e["time"], TIME)
            self.assertEqual(e["device"], 7)
        self.assertEqual({k: by_kind["granted"][k] for k in ("card", "light", "relay")},
                         {"card": CARD4, "light": 1, "relay": 1})
        self.assertEqual((by_kind["refused"]["light"], by_kind["refused"]["relay"]), (0, 0))
        for kind in ("queued", "lost"):
            self.assertNotIn("light", by_kind[kind])
            self.assertNotEqual(by_kind[kind].get("error", ""), "", kind)
        self.assertEqual(by_kind["lost"]["card"], "11223344")
        self.assertEqual((by_kind["retry_granted"]["card"], by_kind["retry_granted"]["relay"]),
                         (CARD4, 0))
        self.assertEqual((by_kind["management"]["command"], by_kind["management"]["peer"]),
                         ("CMD_CtrRelay", "10.200.0.2"))
        self.assertEqual(by_kind["started"]["version"], payload["version"])
        self.assertGreaterEqual(by_kind["granted"]["check_ms"], 0)
        # The store holds what went out, and its sent mark follows.
        self.assertEqual([(e["seq"], e["kind"]) for e in self.stored()],
                         [(e["seq"], e["kind"]) for e in got])

        # The health record, on connect and every health_interval (10 s here):
        # one after the answered checks.
        health = self.wait_until(
            lambda: [m for m in site.messages("health") if m[2]["last_answered_check"]], 15,
            "no health record after an answered check")
        h = health[-1][2]
        self.assertEqual(h["queued_cards"], 0)
        self.assertTrue(h["service_answering"])
        self.assertRegex(h["last_answered_check"], TIME)
        for key in ("uptime_s", "retry_delay_ms", "failed_retries", "events_waiting",
                    "events_dropped", "events_unstored"):
            self.assertIn(key, h)

        # The broker goes; 50 cards are checked and shown as ever; it comes
        # back and every one of their events follows, in order.
        last = got[-1]["seq"]
        site.stop_broker()
        self.log_line(r"^MQTT broker 127\.0\.0\.1:1883: connection lost")
        slowest = 0.0
        for card in CARDS:
            ms, frame = self.card_to_relay_ms(card)
            self.assertEqual(frame.data, device_frame(1, 0, 1))
            slowest = max(slowest, ms)
        self.assertLess(slowest, 500)
        start = len(self.sb.stdout())
        site.start_broker()
        self.log_line(r"^MQTT broker 127\.0\.0\.1:1883 connected", start, 90)
        after = self.wait_events(
            lambda e: len([x for x in e if x["seq"] > last and x["kind"] == "granted"]) >= 50,
            "not all 50 events came after the outage", 30)
        new = [e for e in after if e["seq"] > last]
        seqs = sorted(set(e["seq"] for e in new))
        self.assertEqual(seqs, list(range(last + 1, last + 51)))
        firsts = []
        for e in new:
            if e["seq"] not in firsts:
                firsts.append(e["seq"])
        self.assertEqual(firsts, seqs, "in seq order")
        self.assertEqual([e["card"] for e in new if e["seq"] in seqs][:50], CARDS)

    def mac(self):
        line = [l for l in self.sb.read_etc("eth0-setting").decode().splitlines()
                if l.startswith("MAC=")][0]
        return line.split("=", 1)[1].replace(":", "")


class BrokerFaults(MqttTest):
    """Each fault of a broker, one daemon start after another in the same
    sandbox: a clear line for each, and every card checked and shown as
    without export, its relay frame no later (a local check takes tens of
    milliseconds; a card that waited for the broker would take seconds)."""

    # name, the [mqtt] settings, the broker side, the line expected
    CASES = [
        ("tls", dict(host=BROKER_HOST, port=TLS_PORT, ca="right"), "broker",
         r"^MQTT broker broker\.test:8883 connected"),
        ("wrong CA", dict(host=BROKER_HOST, port=TLS_PORT, ca="wrong"), "broker",
         r"^MQTT broker broker\.test:8883: TLS failed \(.*certificate verify failed.*\); "
         r"next try in 1 s$"),
        ("wrong password", dict(password="not-it"), "broker",
         r"^MQTT broker 127\.0\.0\.1:1883 refused the connection \(Connection Refused: not "
         r"authorised\.\); next try in 1 s$"),
        ("password readable by others", dict(password_mode="644"), "broker",
         r"^MQTT password file %s may be read by group or others \(mode 644\): no export to "
         r"the broker$" % re.escape(PASSWORD_FILE)),
        ("no CONNACK", dict(port=FAKE_PORT), "silent",
         r"^MQTT broker 127\.0\.0\.1:1884: connected but no CONNACK within 10 s; "
         r"next try in 1 s$"),
        ("no PUBACK", dict(port=FAKE_PORT, extra="keepalive = 5\nmax_inflight = 2\n"),
         "nopuback",
         r"^MQTT broker 127\.0\.0\.1:1884: no PUBACK for 5 s with 2 events waiting; "
         r"next try in 1 s$"),
        ("black hole", dict(host="192.0.2.1"), None,
         r"^MQTT broker 192\.0\.2\.1:1883: cannot connect \(no answer within 10 s\); "
         r"next try in 1 s$"),
        ("nothing listens", dict(port=1999), None,
         r"^MQTT broker 127\.0\.0\.1:1999: cannot connect \(Connection refused\); "
         r"next try in 1 s$"),
        # Last: the state folder goes.
        ("no event store", {}, "no store",
         r"^MQTT export needs the event store /var/lib/readerd/events\.db, which is not kept: "
         r"no export to the broker$"),
    ]

    def test_each_fault_is_a_clear_line_and_cards_go_on(self):
        site = self.site
        site.start_broker()
        site.start_watcher()
        timings = {}
        for name, settings, side, line in self.CASES:
            with self.subTest(fault=name):
                settings = dict(settings)
                ca = settings.pop("ca", None)
                site.configure(ca={"right": site.ca, "wrong": site.wrong_ca}.get(ca), **settings)
                if side in ("silent", "nopuback"):
                    site.start_fake(side)
                if self.sb.daemon is not None:
                    self.sb.kill_readerd()
                if side == "no store":
                    self.sb.run_device(["mv", "/var/lib/readerd", "/var/lib/readerd.away"])
                self.sb.start_readerd()
                # Cards while the exporter connects, fails or waits.
                slowest = 0.0
                for card in (CARD4, "11223344", "A1B2C3D4"):
                    ms, frame = self.card_to_relay_ms(card)
                    self.assertEqual(frame.data, device_frame(1, 0, 1))
                    slowest = max(slowest, ms)
                got = self.log_line(line, timeout=20)
                # And after the line too.
                ms, frame = self.card_to_relay_ms(CARD4)
                self.assertEqual(frame.data, device_frame(1, 0, 1))
                timings[name] = max(slowest, ms)
                if name == "tls":
                    self.wait_events(lambda e: any(x["kind"] == "granted" for x in e),
                                     "no event over TLS")
                self.assertLess(timings[name], 500, got)
                # Nothing of the password in the log.
                self.assertFalse([l for l in self.sb.stdout() + self.sb.stderr()
                                  if "s3cret" in l or "not-it" in l])
                site.stop_fake()
        print("card to relay, slowest, ms:", {k: round(v, 1) for k, v in timings.items()})


POWERCUT_RUNS = int(os.environ.get("READERD_MQTT_POWERCUT_RUNS", "8"))


class PowerCuts(MqttTest):
    """The daemon SIGKILLed at random moments while cards are checked and
    their events written and sent (READERD_MQTT_POWERCUT_RUNS runs, default
    8; READERD_POWERCUT_SEED the seed): afterwards every committed event
    reaches the subscriber at least once, a seq that comes twice is the same
    event each time, and the store's integrity_check is ok."""

    def test_killed_at_random_moments_every_committed_event_is_delivered(self):
        seed = int(os.environ.get("READERD_POWERCUT_SEED", random.randrange(1 << 30)))
        print("seed", seed)
        rng = random.Random(seed)
        site = self.site
        site.start_broker()
        site.start_watcher()
        site.configure()
        for _ in range(POWERCUT_RUNS):
            self.sb.start_readerd()
            for _ in range(rng.randrange(1, 4)):
                self.sb.reader("card %s" % rng.choice(CARDS[:5]))
                time.sleep(rng.uniform(0.0, 0.15))
            time.sleep(rng.uniform(0.0, 0.3))
            self.sb.kill_readerd()
        r = self.sb.run_device(["sqlite3", "-cmd", ".timeout 3000", EVENTS_DB,
                                "pragma integrity_check"])
        self.assertEqual(r.stdout.decode().strip(), "ok")
        self.sb.start_readerd()
        committed = self.stored()
        wanted = set(e["seq"] for e in committed)
        got = self.wait_events(lambda e: wanted <= set(x["seq"] for x in e),
                               "events committed and never delivered", 30)
        first = {}
        for e in got:
            self.assertEqual(first.setdefault(e["seq"], e), e, "seq %d given twice" % e["seq"])
        for e in committed:
            self.assertEqual((first[e["seq"]]["kind"], first[e["seq"]].get("card", "")),
                             (e["kind"], e["card"]))
