"""Part device: the real daemon in the device sandbox (sim/sandbox.py) with
/etc/ssl/certs as on Debian (Debian's CAs and the test CA, in the bundle and
under their hash names): its CPU with an answering and with a silent reader,
card to relay, management reply times, and its memory and descriptors over
many checks. With an earlier daemon (partBefore), both run at once, each in
a sandbox of its own, and are measured side by side.
"""

import json
import os
import sys
import time

from common import (BYTE_MS, PAUSE_MS, SILENCE_MS, BenchError, DEBIAN_BUNDLE, add_hashed,
                    hash_links, program, sandbox)
from figures import Figure, median, ms


# When the first card comes after the daemon's start, and a card after a CA
# change.
FIRST_CARD_AFTER_S = 2.0
CARD_AFTER_CA_CHANGE_S = 0.5


def proc_cpu_ms(pid):
    """CPU time of a process's threads so far, in ms: the scheduler's own
    count in ns (/proc/PID/task/*/schedstat), since the clock ticks of
    /proc/PID/stat (10 ms) are too coarse for an idle daemon."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e6


def proc_memory(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                values[key] = int(rest.split()[0])  # KiB
    # The fewest of a few looks: an idle turn that has the queue's database
    # open for a moment is not a descriptor kept.
    fds = []
    for _ in range(5):
        fds.append(len(os.listdir("/proc/%d/fd" % pid)))
        time.sleep(0.03)
    values["fds"] = min(fds)
    return values


def as_on_debian(sb):
    """The sandbox's trust store, its test CA alone, becomes a Debian board's
    /etc/ssl/certs with the test CA installed as a local CA: the bundle of
    Debian's CAs and the test CA, and each of them under its hash name."""
    certs = sb.path("certs")
    for name in os.listdir(certs):
        if name != "ca-certificates.crt":
            os.unlink(os.path.join(certs, name))
    hash_links(certs)
    add_hashed(certs, sb.path("pki", "ca.crt"))
    with open(os.path.join(certs, "ca-certificates.crt"), "w") as f:
        f.write(open(DEBIAN_BUNDLE).read() + open(sb.path("pki", "ca.crt")).read())


def start_device(readerd, readersim, pace):
    sb = sandbox.Sandbox(readerd, readersim, pace=pace, start_daemon=False)
    sb.start()
    as_on_debian(sb)
    sb.start_readerd()
    with open("/proc/%d/comm" % sb.daemon.pid) as f:
        if "readerd" not in f.read():
            sb.stop()
            raise BenchError("the sandbox's daemon process is not readerd")
    return sb


def frame_intervals(frames, since, opcode=0x95):
    polls = [f.at for f in frames if f.direction == "rx" and f.at >= since and
             f.opcode == opcode]
    return [(b - a) * 1000 for a, b in zip(polls, polls[1:])]


def management_request(sb, command, tries=1):
    """One request from the LAN: the times (epoch seconds) its last byte
    went and its whole reply came. A reply 0 is asked again up to `tries`
    times in all, with a line: a reader command gets it when the reader
    simulator, starved of processor time on a small loaded machine, does not
    answer within the daemon's reply time."""
    for attempt in range(1, tries + 1):
        s = sb.connect_tcp("peer")
        reply = None
        try:
            s.sendall(json.dumps({"Command": command}).encode())
            sent = time.time()
            data = b""
            while reply is None:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
                try:
                    reply = json.loads(data.decode())
                except ValueError:
                    continue
            done = time.time()
        finally:
            s.close()
        if isinstance(reply, dict) and reply.get("response") == 1:
            return sent, done
        if not isinstance(reply, dict) or reply.get("response") != 0 or attempt == tries:
            break
        print("bench: %s: reply 0 (the reader did not answer in time), asked again" % command,
              file=sys.stderr, flush=True)
    raise BenchError("%s: no good reply: %r" % (command, data))


def reader_exchange_end(frames, sent, opcode):
    """The end of the loop's exchange for a command posted at the end of
    the framing pause after `sent`: the frame the loop sends next after the
    command's own (the log has ms resolution)."""
    rx = [f for f in frames if f.direction == "rx" and f.at >= sent + PAUSE_MS / 1000 - 0.002]
    for a, b in zip(rx, rx[1:]):
        if a.opcode == opcode:
            return b.at
    raise BenchError("no 0x%02X exchange in the reader's log after the request" % opcode)


def device_paths(build):
    return program(build, "readerd"), program(build, "readersim")


def card_to_relay(sb, p):
    """Cards presented one by one on the paced line: per card, ms from the
    UID reply's last byte (the simulator logs a reply as it starts sending
    it) to the 0x97 frame the daemon sends next."""
    values = []
    for _ in range(p["cards"]):
        since = time.time()
        sb.reader("card 4D3C2B1A 1")
        relay = sb.wait_frame(lambda f: f.opcode == 0x97, timeout=10, after=since)
        if relay is None:
            raise BenchError("no 0x97 frame after a card")
        frames = sb.frames()
        at = next(i for i, f in enumerate(frames) if f.direction == "rx" and f.opcode == 0x97
                  and f.at >= since - 0.001)
        reply = next(f for f in reversed(frames[:at]) if f.direction == "tx")
        values.append((relay.at - reply.at) * 1000 - len(reply.data) * BYTE_MS)
        time.sleep(0.2)  # the 0x97 exchange and the held action's turns
    return values


def replace_bundle(sb):
    """A CA change as update-ca-certificates makes one: the sandbox's bundle
    replaced by a new file (here with the same CAs), renamed over it."""
    bundle = os.path.join(sb.path("certs"), "ca-certificates.crt")
    with open(bundle + ".new", "w") as f:
        f.write(open(bundle).read())
    os.rename(bundle + ".new", bundle)


def management_times(sb, p):
    """One repetition of management requests: the medians of the storage
    command's reply, the reader command's reply, and the reader command's
    floor (pause + the turn under way + its own exchange, from the line's
    log)."""
    took = [management_request(sb, "CMD_GetUrlAddr") for _ in range(p["requests"])]
    storage = median([(done - sent) * 1000 for sent, done in took])
    took = [management_request(sb, "CMD_GetReaderInfo", tries=3) for _ in range(p["requests"])]
    time.sleep(0.2)
    frames = sb.frames()
    ends = [reader_exchange_end(frames, sent, 0x91) for sent, _ in took]
    reader = median([(done - sent) * 1000 for sent, done in took])
    floor = median([(end - sent) * 1000 for (sent, _), end in zip(took, ends)])
    excess = median([(done - end) * 1000 for (_, done), end in zip(took, ends)])
    return storage, reader, floor, excess


def paced_series(daemons, p):
    """The paced figures of each daemon (name -> (readerd, readersim)), all
    running at once in sandboxes of their own, so that every slice and
    repetition measures them side by side: name -> figure -> values."""
    sandboxes, out = {}, {}
    try:
        for name, (readerd, readersim) in daemons.items():
            sandboxes[name] = start_device(readerd, readersim, pace=True)
            out[name] = {k: [] for k in ("answering", "silent", "poll", "relay", "storage",
                                         "reader", "reader_floor", "reader_excess",
                                         "first", "ca_change")}
        # The first card comes a while after the start, as at a door.
        time.sleep(FIRST_CARD_AFTER_S)
        for n, sb in sandboxes.items():
            out[n]["first"] = card_to_relay(sb, dict(p, cards=1))
        since = time.time()
        for key, scene in (("answering", None), ("silent", "silent 0")):
            if scene:
                for sb in sandboxes.values():
                    sb.reader(scene)
                time.sleep(1.0)
            for _ in range(p["cpu_slices"]):
                start = {n: (proc_cpu_ms(sb.daemon.pid), time.monotonic())
                         for n, sb in sandboxes.items()}
                time.sleep(p["cpu_slice_s"])
                for n, sb in sandboxes.items():
                    c0, t0 = start[n]
                    c1, t1 = proc_cpu_ms(sb.daemon.pid), time.monotonic()
                    out[n][key].append(100.0 * (c1 - c0) / ((t1 - t0) * 1000))
            if not scene:
                for n, sb in sandboxes.items():
                    out[n]["poll"] = frame_intervals(sb.frames(), since)
        for sb in sandboxes.values():
            sb.reader("reset")
        time.sleep(1.0)
        for rep in range(p["reps"]):
            for sb in sandboxes.values():
                replace_bundle(sb)
            time.sleep(CARD_AFTER_CA_CHANGE_S)
            for n, sb in sandboxes.items():
                out[n]["ca_change"] += card_to_relay(sb, dict(p, cards=1))
                out[n]["relay"].append(median(card_to_relay(sb, p)))
                storage, reader, floor, excess = management_times(sb, p)
                out[n]["storage"].append(storage)
                out[n]["reader"].append(reader)
                out[n]["reader_floor"].append(floor)
                out[n]["reader_excess"].append(excess)
    finally:
        for sb in sandboxes.values():
            sb.stop()
    return out


def memory_series(daemons, p):
    """Memory and descriptors of each daemon at its start and after each
    mark of checks, unpaced with a card on every poll; all daemons at once.
    name -> {"start": ..., mark: ...} of proc_memory()."""
    sandboxes, out = {}, {}
    try:
        for name, (readerd, readersim) in daemons.items():
            sb = start_device(readerd, readersim, pace=False)
            sandboxes[name] = sb
            out[name] = {"start": proc_memory(sb.daemon.pid)}
            sb.reader("card 4D3C2B1A 0")
        deadline = time.monotonic() + 0.2 * p["marks"][-1] + 60
        waiting = {n: list(p["marks"]) for n in sandboxes}
        while any(waiting.values()):
            for n, sb in sandboxes.items():
                if not waiting[n]:
                    continue
                mark = waiting[n][0]
                done = sum(1 for t in sb.stdout() if t == "GrantAccess successful")
                if done >= mark:
                    # Read between checks, not during one (its socket, its
                    # buffers).
                    sb.reader("nocard")
                    time.sleep(0.5)
                    out[n][mark] = proc_memory(sb.daemon.pid)
                    waiting[n].pop(0)
                    if waiting[n]:
                        sb.reader("card 4D3C2B1A 0")
                elif not sb.daemon.alive() or time.monotonic() > deadline:
                    raise BenchError("%s: only %d checks of %d made" % (n, done, mark))
            time.sleep(0.2)
        for n, sb in sandboxes.items():
            failed = [t for t in sb.daemon.stderr.texts() if t.strip()]
            if failed:
                raise BenchError("%s: checks failed: %s" % (n, failed[:3]))
    finally:
        for sb in sandboxes.values():
            sb.stop()
    return out


def device_checks():
    if os.geteuid() != 0:
        raise BenchError("the device sandbox needs root (mount and network namespaces)")


def bench_device(build, p, earlier=None):
    """The device figures of this tree's daemon; with `earlier`, an earlier
    daemon, measured at once beside it. Returns (figures, paced, memory):
    the figures of this tree's daemon and the series of both, "after" and
    "before" (paced_series, memory_series)."""
    readerd, readersim = device_paths(build)
    daemons = {"after": (readerd, readersim)}
    if earlier:
        daemons["before"] = (earlier, readersim)
    device_checks()
    paced_all = paced_series(daemons, p)
    memory_all = memory_series(daemons, p)
    paced, memory = paced_all["after"], memory_all["after"]
    figures = [
        Figure("CPU, reader answering every poll", "%.2f %%" % median(paced["answering"]),
               "wall time; a poll every %s" % ms(median(paced["poll"])), paced["answering"],
               kind="percent"),
        Figure("CPU, silent reader", "%.2f %%" % median(paced["silent"]), "wall time",
               paced["silent"], kind="percent"),
        Figure("card to relay in the daemon: UID reply's last byte to 0x97",
               ms(median(paced["relay"])), "%d ms silence" % SILENCE_MS,
               [r - SILENCE_MS for r in paced["relay"]], kind="excess",
               note="Debian's trust store; the line's log has ms steps"),
        Figure("first card in the daemon after start-up (%g s after it) ÷ a steady card" % FIRST_CARD_AFTER_S,
               ms(paced["first"][0]), "steady card %s" % ms(median(paced["relay"])),
               [paced["first"][0] / median(paced["relay"])], goal=("<=", 1.5),
               note="card to relay; one start, one card"),
        Figure("first card in the daemon after a CA change (%g s after it) ÷ a steady card" %
               CARD_AFTER_CA_CHANGE_S,
               ms(median(paced["ca_change"])), "steady card %s" % ms(median(paced["relay"])),
               [c / r for c, r in zip(paced["ca_change"], paced["relay"])], goal=("<=", 1.5),
               note="card to relay; the bundle replaced"),
        Figure("management reply, storage command (CMD_GetUrlAddr)",
               ms(median(paced["storage"])), "framing pause %d ms" % PAUSE_MS,
               [v - PAUSE_MS for v in paced["storage"]], kind="excess", goal=("<=", 2.0)),
        # A reader command waits for the pause, then for the loop's turn
        # under way to end, then for its own exchange with the reader; the
        # reader's log shows where the exchange ended.
        Figure("management reply, reader command (CMD_GetReaderInfo)",
               ms(median(paced["reader"])),
               "pause + the turn under way + its exchange %s" % ms(median(paced["reader_floor"])),
               paced["reader_excess"], kind="excess", note="the line's log has ms steps"),
    ]
    # Memory is one series, looked at three times; the goal holds for the
    # most of the three looks.
    first, last = p["marks"]
    looks = [memory["start"], memory[first], memory[last]]
    for key, what, goal in (("RssAnon", "anonymous RSS", ("<=", 2048)),
                            ("VmRSS", "total RSS", None)):
        kib = [look[key] for look in looks]
        figures.append(Figure("%s: start / %d / %d checks" % (what, first, last),
                              " / ".join("%d KiB" % v for v in kib), "", [max(kib)],
                              kind="KiB", goal=goal, note="the most of them"))
    growth = memory[last]["RssAnon"] - memory[first]["RssAnon"]
    # The goal holds for the steady state, from 1,000 checks on; a quick run
    # stops early, in the warm-up, and its growth is shown unjudged.
    steady = (first, last) == (1000, 10000)
    figures.append(Figure("anonymous RSS growth, %d → %d checks" % (first, last),
                          "%+d KiB" % growth, "", [growth], kind="KiB growth",
                          goal=("<=", 64) if steady else None,
                          note="" if steady else "the warm-up: the goal is for 1000 → 10000"))
    fds = [memory["start"]["fds"], memory[last]["fds"]]
    figures.append(Figure("descriptors: start / after %d checks" % last,
                          "%d / %d" % tuple(fds), "", [fds[1] - fds[0]], kind="growth",
                          goal=("<=", 0)))
    return figures, paced_all, memory_all
