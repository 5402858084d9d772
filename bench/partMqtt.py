"""Part mqtt: the export of the events to a broker (Debian's mosquitto),
each figure against what it is measured beside in the same run:

  - card to relay in the loop's own turns (bench/loopBench on the paced
    line) with each event kept and exported, beyond the same with the
    events kept only: the export must not lengthen a card (goal +0.1 ms);
  - in the device sandbox, a card's UID reply to its event at an
    independent subscriber, beside the same card's relay frame: the excess
    is what the event's commit, the exporter, the broker and the
    subscriber add after the door has opened (goal 100 ms);
  - the drain of the events kept while the broker was away (10,000; 2,000
    in a quick run): events per second from the exporter's connection to
    the last event at the subscriber, against a plain paho publisher
    sending as many QoS 1 messages of the same size, with the same number
    in flight, to the same broker and subscriber (goal: at least half its
    pace).
"""

import os
import socket
import subprocess
import time

from common import SILENCE_MS, BenchError, program, run_harness, sandbox, store_env
from figures import Figure, median, ms
from mqttpeers import MqttSite

MAX_INFLIGHT = 20  # the exporter's default, and the plain publisher's
INSERT_EVENTS = (
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < %d) "
    "insert into event(time_ms, kind, device, card, light, relay, check_ms, error, subject, "
    "source) select 1714564800000 + i, 'granted', 7, printf('%%08X', i), 1, 1, 30, '', '', '' "
    "from n;")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def host_broker(work):
    """A mosquitto on this machine for loopBench, anonymous, on a free port."""
    port = free_port()
    conf = work.path("loop-mosquitto.conf")
    with open(conf, "w") as f:
        f.write("user root\nlistener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return broker, port
        except OSError:
            time.sleep(0.05)
    broker.kill()
    raise BenchError("mosquitto did not listen on %d" % port)


def loop_figures(build, work, p):
    loop = [program(build, "loopBench")]
    url, _ = work.start_service("mqtt")
    db = work.reader_db("mqtt.db", url)
    env = store_env(work.debian_layout)
    broker, port = host_broker(work)
    kept, exported, excess = [], [], []
    try:
        for rep in range(p["reps"]):
            runs = {}
            for label, extra in (("kept", []), ("exported", ["--mqtt=%d" % port])):
                got = run_harness(loop + [
                    db, work.card_db("cards-mqtt-%s-%d.db" % (label, rep)), "1", str(p["cards"]),
                    "1", "--events=" + work.path("events-mqtt-%s-%d.db" % (label, rep))] + extra,
                    env, "loopBench")
                runs[label] = [r - (SILENCE_MS + c) for r, c in zip(got["card_to_relay_us"],
                                                                   got["card_check_us"])]
                (kept if label == "kept" else exported).append(median(got["card_to_relay_us"]))
            excess.append(median(runs["exported"]) - median(runs["kept"]))
    finally:
        broker.kill()
        broker.wait()
    return [Figure("card to relay with the events exported to a broker, beyond the same with "
                   "the events kept only", ms(median(exported)),
                   "events kept only %s" % ms(median(kept)), excess, kind="excess",
                   goal=("<=", 0.1), note="loopBench, paced line")]


def card_and_event(sb, site, card):
    """(UID reply to relay frame, UID reply to the event at the subscriber),
    in ms, for one card."""
    start = len(sb.frames())
    since = len(site.messages())
    uid = bytes.fromhex(card)[::-1]
    sb.reader("card %s" % card)
    deadline = time.monotonic() + 10
    reply = relay = event = None
    while time.monotonic() < deadline and (relay is None or event is None):
        frames = sb.frames()
        for i in range(start, len(frames)):
            f = frames[i]
            if reply is None and f.direction == "tx" and f.opcode == 0 and f.payload[3:] == uid:
                reply = f.at
                nxt = [g for g in frames[i + 1:] if g.direction == "rx"]
                relay = nxt[0].at if nxt else None
                if relay is None:
                    reply = None
        if event is None:
            got = [at for at, _, e, _ in site.messages("event", since) if e.get("card") == card]
            event = got[0] if got else None
        time.sleep(0.005)
    if reply is None or relay is None or event is None:
        raise BenchError("card %s: no relay frame or no event at the subscriber" % card)
    return (relay - reply) * 1000, (event - reply) * 1000


def device_figures(build, p):
    quick = p["reps"] <= 3
    outage = 2000 if quick else 10000
    sb = sandbox.Sandbox(program(build, "readerd"), program(build, "readersim"),
                         state_dir=True, start_daemon=False)
    sb.start()
    try:
        site = MqttSite(sb)
        site.start_broker()
        site.start_watcher(topic="#")
        site.configure(extra="max_inflight = %d\n" % MAX_INFLIGHT)
        sb.start_readerd()
        if not sb.daemon.stdout.wait_for(lambda l: " connected, events after" in l, 15):
            raise BenchError("the daemon did not connect to the broker")
        relay, event, excess = [], [], []
        rates, plain_rates, ratios = [], [], []
        for rep in range(p["reps"]):
            per_card = [card_and_event(sb, site, "%08X" % (0x20000000 + rep * 1000 + i))
                        for i in range(p["cards"])]
            relay.append(median([r for r, _ in per_card]))
            event.append(median([e for _, e in per_card]))
            excess.append(median([e - r for r, e in per_card]))

            # An outage: the daemon's events kept while the broker is away,
            # then the broker back and the daemon connecting to it.
            sb.kill_readerd()
            site.stop_broker()
            r = sb.run_device(["sqlite3", "-cmd", ".timeout 5000", "/var/lib/readerd/events.db",
                               INSERT_EVENTS % outage + "select max(seq) from event;"])
            last = int(r.stdout.decode().split()[-1])
            since = len(site.messages())
            subscribed = len(site.watcher.stdout.texts())
            site.start_broker()
            # The subscriber back on its session first: its reconnection is
            # not the exporter's time.
            if not site.watcher.stdout.wait_for("subscribed", 15, subscribed):
                raise BenchError("the subscriber did not come back")
            sb.start_readerd()
            found = sb.daemon.stdout.wait_for(lambda l: " connected, events after" in l, 30)
            if not found:
                raise BenchError("the daemon did not connect after the outage")
            connected_at = found[1]
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                done = [at for at, _, e, _ in site.messages("event", since)
                        if e.get("seq") == last]
                if done:
                    break
                time.sleep(0.1)
            else:
                raise BenchError("the %d events kept did not all come" % outage)
            rate = outage / (done[0] - connected_at)
            # The plain publisher, same size, same in flight, same broker.
            since = len(site.messages())
            begin, _ = site.publisher("bench/plain/event", outage, 150, MAX_INFLIGHT)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                plain = [at for at, t, e, _ in site.messages("event", since)
                         if t == "bench/plain/event" and e.get("seq") == outage - 1]
                if plain:
                    break
                time.sleep(0.1)
            else:
                raise BenchError("the plain publisher's messages did not all come")
            plain_rate = outage / (plain[-1] - begin)
            rates.append(rate)
            plain_rates.append(plain_rate)
            ratios.append(rate / plain_rate)
    finally:
        sb.stop()
    return [
        Figure("card (UID reply) to its event at a subscriber, beyond card to relay",
               ms(median(event)), "card to relay %s" % ms(median(relay)), excess, kind="excess",
               goal=("<=", 100.0), note="device sandbox, mosquitto, paho subscriber"),
        Figure("events drained after an outage of %d, per second ÷ a plain publisher's" % outage,
               "%.0f/s" % median(rates), "paho, QoS 1, %d in flight: %.0f/s"
               % (MAX_INFLIGHT, median(plain_rates)), ratios, goal=(">=", 0.5),
               note="device sandbox, from the connection to the last at the subscriber"),
    ]


def bench_mqtt(build, work, p):
    return loop_figures(build, work, p) + device_figures(build, p)
