"""Part offline: the real daemon in the device sandbox with [offline] mode =
cached, on the paced line: for a card the service granted, ms from its UID
reply's last byte to the 0x97 frame that shows it, with the service up, with
connections to it refused, and with its address black-holed (every packet
dropped). Each repetition measures the three in a row on the same daemon.
While the service is known to be down a presented card's check gives up at
deadline_when_down (1 s here); the goal is the door within 1.2 s. With
connections refused the check fails at once and the card is queued (a
synced write of /etc/card.db) before its frame goes: the goal is a door as
quick as with the service up, give or take what a cardholder cannot notice.
"""

import time

from common import BYTE_MS, SILENCE_MS, BenchError, program, sandbox
from figures import Figure, median, ms

CARD = "4D3C2B1A"
# A card the service never granted: presented once to bring the daemon to
# "known down" (its check takes the full 5 s deadline) before the timed ones.
STRANGER = "99AABBCC"
DEADLINE_WHEN_DOWN_MS = 1000
CONF = (b"[offline]\nmode = cached\nmax_age = 24h\ndeadline_when_down = %dms\n"
        % DEADLINE_WHEN_DOWN_MS)
BLACK_HOLE = "192.0.2.1"


def start_device(build):
    sb = sandbox.Sandbox(program(build, "readerd"), program(build, "readersim"), pace=True,
                         start_daemon=False, state_dir=True, scenario="grant Color:010")
    sb.start()
    sb.run_device(["mkdir", "-p", "/etc/readerd"])
    sb.write_etc("readerd/readerd.conf", CONF)
    sb.start_readerd()
    return sb


def shown_after(sb, card, timeout=15):
    """Presents `card`; (ms from its UID reply's last byte to the frame the
    daemon sent next, that frame's bytes)."""
    since = time.time()
    sb.reader("card %s 1" % card)
    uid = bytes.fromhex(card)[::-1]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        frames = sb.frames()
        for i, f in enumerate(frames):
            if f.at < since - 0.001 or f.direction != "tx" or f.payload[3:] != uid:
                continue
            nxt = next((g for g in frames[i + 1:] if g.direction == "rx"), None)
            if nxt is not None:
                return (nxt.at - f.at) * 1000 - len(f.data) * BYTE_MS, nxt.data
        time.sleep(0.02)
    raise BenchError("no frame after the card %s" % card)


def relay_after(sb, card):
    took, data = shown_after(sb, card)
    if len(data) < 8 or data[4] != 0x97 or data[7] != 1:
        raise BenchError("the card %s was not shown with the relay on: %s" % (card, data.hex()))
    time.sleep(0.2)  # the 0x97 exchange and the turns after it
    return took


def bench_offline(build, p):
    sb = start_device(build)
    up, refused, black_holed = [], [], []
    try:
        relay_after(sb, CARD)  # remembered from here on
        for _ in range(p["offline_reps"]):
            up.append(relay_after(sb, CARD))
            sb.stop_access_service()
            shown_after(sb, STRANGER)
            refused.append(relay_after(sb, CARD))
            sb.start_access_service()
            sb.set_service_address(BLACK_HOLE)
            shown_after(sb, STRANGER)
            black_holed.append(relay_after(sb, CARD))
            sb.set_service_address(sandbox.ACCESS_IP)
            # The service answers again before the next repetition: its first
            # check brings the full deadline back.
            shown_after(sb, STRANGER)
    finally:
        sb.stop()
    return [
        Figure("remembered card, service up: UID reply's last byte to 0x97", ms(median(up)),
               "%d ms silence" % SILENCE_MS, [v - SILENCE_MS for v in up], kind="excess",
               note="the service's answer"),
        Figure("remembered card, connections refused: UID reply's last byte to 0x97",
               ms(median(refused)), "service up %s" % ms(median(up)),
               [r - u for r, u in zip(refused, up)], kind="excess", goal=("<=", 50.0),
               note="the cache's answer; the queue's synced write comes before the frame"),
        Figure("remembered card, service black-holed: UID reply's last byte to 0x97",
               ms(median(black_holed)), "deadline_when_down %d ms" % DEADLINE_WHEN_DOWN_MS,
               [b - DEADLINE_WHEN_DOWN_MS for b in black_holed], kind="excess",
               goal=("<=", 200.0), note="door within 1.2 s"),
    ]
