"""Part loop: the loop's own turns (bench/loopBench, the real loop and reader
link) on the reader simulator's line paced at 9600 baud, with the trust
store laid out as Debian's /etc/ssl/certs: the idle turn, card to relay, and
the queue's drain, each against its floor from the line's timings; the first
card after start-up and the first after a CA change, against a steady card;
and the queue's step and drain at 10, 1,000 and 100,000 queued rows.
"""

import shutil

from common import (BYTE_MS, NO_CARD_BYTES, POLL_BYTES, SILENCE_MS, program, run_harness,
                    store_env)
from figures import Figure, median, ms


# The queue's lengths at the start of a drain (the shortest: the cards
# drained, at most 10); the drain's goal holds for the longest against the
# shortest.
QUEUE_ROWS = (10, 1000, 100000)


def bench_loop(build, work, p, emulator=(), label=""):
    loop = [program(build, "loopBench")]
    url, _ = work.start_service("loop" + label)
    db = work.reader_db("loop%s.db" % label, url)
    env = store_env(work.debian_layout)
    idle_floor = (POLL_BYTES + NO_CARD_BYTES) * BYTE_MS
    last_byte = (NO_CARD_BYTES - 1) * BYTE_MS
    idle, idle_ratio = [], []
    relay, relay_floor, relay_excess = [], [], []
    drain, drain_floor, drain_ratio, drain_excess = [], [], [], []
    with_events, events_excess = [], []
    first, first_ratio, changed, changed_ratio, ready = [], [], [], [], []
    step = {n: [] for n in QUEUE_ROWS}
    drain_at = {n: [] for n in QUEUE_ROWS}
    # The drain's queue at 10 rows holds the cards it drains, so each drain
    # takes that many cards.
    queued = min(p["queued"], QUEUE_ROWS[0])
    # Filled once; each repetition drains a copy.
    filled = [work.card_db("filled%d%s.db" % (rows, label), rows) for rows in QUEUE_ROWS[1:]]
    for rep in range(p["reps"]):
        cards = work.card_db("cards%s.db" % label)
        longer = [path + ".drained" for path in filled]
        for path in filled:
            shutil.copyfile(path, path + ".drained")
        got = run_harness(list(emulator) + loop + [
            db, cards, str(p["idle"]), str(p["cards"]), str(queued)] + longer, env, "loopBench")
        steady = median(got["card_to_relay_us"])
        first.append(got["first_card_to_relay_us"][0])
        first_ratio.append(first[-1] / steady)
        changed.append(got["ca_change_card_to_relay_us"][0])
        changed_ratio.append(changed[-1] / steady)
        ready.append(got["ready_us"][0])
        step[QUEUE_ROWS[0]].append(median(got["queue_step_us"]))
        drain_at[QUEUE_ROWS[0]].append(got["drain_us"][0] / queued)
        for i, rows in enumerate(QUEUE_ROWS[1:], 1):
            step[rows].append(median(got["queue_step_longer%d_us" % i]))
            drain_at[rows].append(got["drain_longer%d_us" % i][0] / queued)
        turn = median(got["idle_turn_us"])
        idle.append(turn)
        idle_ratio.append(turn / idle_floor)
        excess = [r - (SILENCE_MS + c) for r, c in zip(got["card_to_relay_us"],
                                                      got["card_check_us"])]
        relay.append(median(got["card_to_relay_us"]))
        relay_floor.append(SILENCE_MS + median(got["card_check_us"]))
        relay_excess.append(median(excess))
        per_card = got["drain_us"][0] / queued
        floor = turn + median(got["drain_check_us"]) + median(got["relay_turn_us"])
        drain.append(per_card)
        drain_floor.append(floor)
        drain_ratio.append(per_card / floor)
        drain_excess.append(per_card - floor)
        # The same cards with the event log on (its writer committing each
        # card's event on a file of its own): card to relay beyond the same
        # floor, against the run above without it.
        events = work.path("events%s-%d.db" % (label, rep))
        on = run_harness(list(emulator) + loop + [
            db, work.card_db("cards%s-events.db" % label), "1", str(p["cards"]), "1",
            "--events=" + events],
            env, "loopBench")
        excess_on = [r - (SILENCE_MS + c) for r, c in zip(on["card_to_relay_us"],
                                                         on["card_check_us"])]
        with_events.append(median(on["card_to_relay_us"]))
        events_excess.append(median(excess_on) - median(excess))
    note = "qemu" if emulator else ""
    layout = ", ".join(n for n in (note, "Debian's /etc/ssl/certs layout") if n)
    figures = [
        Figure("first card after start-up ÷ a steady card, card to relay",
               ms(median(first)), "steady card %s" % ms(median(relay)),
               first_ratio, goal=("<=", 1.5),
               note=layout + "; the checks ready within %s of the start" % ms(median(ready))),
        Figure("first card after a CA change ÷ a steady card, card to relay",
               ms(median(changed)), "steady card %s" % ms(median(relay)),
               changed_ratio, goal=("<=", 1.5),
               note=layout + "; the bundle replaced, idle turns until ready"),
    ]
    shortest, longest = QUEUE_ROWS[0], QUEUE_ROWS[-1]
    for rows in QUEUE_ROWS[1:]:
        at = "at %d rows" % queued
        figures.append(Figure(
            "queue step (the next queued card) at %d rows ÷ %s" % (rows, at),
            ms(median(step[rows])), "%s %s" % (at, ms(median(step[shortest]))),
            [a / b for a, b in zip(step[rows], step[shortest])], note=note))
        figures.append(Figure(
            "queue drain, per card, at %d rows ÷ %s" % (rows, at),
            ms(median(drain_at[rows])), "%s %s" % (at, ms(median(drain_at[shortest]))),
            [a / b for a, b in zip(drain_at[rows], drain_at[shortest])],
            goal=("<=", 1.1) if rows == longest else None, note=note))
    return figures + [
        Figure("idle turn, no card", ms(median(idle)),
               "frame time of poll + reply at 9600 baud %s" % ms(idle_floor), idle_ratio,
               note=", ".join(n for n in (note, "the pty passes the poll at once") if n)),
        # A reply ends at the first 20 ms of silence after its last byte,
        # which the simulator writes 7 byte times after the first, and the
        # pty passes the poll at once: the rest is the turn's own.
        Figure("idle turn, beyond the reply's last byte and the silence after it",
               ms(median(idle)), "%s + %d ms %s" % (ms(last_byte), SILENCE_MS,
                                                 ms(last_byte + SILENCE_MS)),
               [t - last_byte - SILENCE_MS for t in idle], kind="excess", note=note),
        Figure("card to relay: UID reply's last byte to 0x97's first", ms(median(relay)),
               "%d ms silence + the check %s" % (SILENCE_MS, ms(median(relay_floor))),
               relay_excess, kind="excess", goal=("<=", 1.0), note=note),
        Figure("card to relay with the event log on, beyond the same without it",
               ms(median(with_events)), "card to relay without events %s" % ms(median(relay)),
               events_excess, kind="excess", goal=("<=", 0.1), note=note),
        Figure("queue drain, per card", ms(median(drain)),
               "idle turn + check + 0x97 turn %s" % ms(median(drain_floor)), drain_ratio,
               note=note),
        Figure("queue drain, per card, beyond its floor", ms(median(drain)),
               ms(median(drain_floor)), drain_excess, kind="excess", note=note),
    ]
