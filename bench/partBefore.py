"""Part before/after: an earlier revision's daemon (scripts/bench.sh builds
it from its own sources in build/before) measured at once beside this
tree's by partDevice, and the table of both: after ÷ before per repetition.
"""

import os

from common import built
from figures import median, ms


def before_daemon(before_build):
    """The daemon of an earlier revision's build: in bin/ since programs
    land there, in core/ before; else the run fails."""
    places = [os.path.join(before_build, sub, "readerd") for sub in ("bin", "core")]
    return built(next((path for path in places if os.path.exists(path)), places[0]), "--before")


def before_after_rows(paced, memory, p):
    """Rows of (figure, before, after, after ÷ before per repetition) from
    the series of both daemons."""
    rows = []

    def row(name, key, fmt):
        b, a = paced["before"][key], paced["after"][key]
        ratios = [y / x for x, y in zip(b, a) if x]
        rows.append((name, fmt(median(b)), fmt(median(a)), ratios))

    row("CPU, reader answering every poll", "answering", lambda v: "%.2f %%" % v)
    row("CPU, silent reader", "silent", lambda v: "%.2f %%" % v)
    row("card to relay in the daemon (Debian's trust store)", "relay", ms)
    row("first card after start-up, card to relay", "first", ms)
    row("first card after a CA change, card to relay", "ca_change", ms)
    row("management reply, storage command", "storage", ms)
    row("management reply, reader command", "reader", ms)
    for mark in ["start"] + list(p["marks"]):
        label = "at start" if mark == "start" else "after %d checks" % mark
        for key, what in (("RssAnon", "anonymous RSS"), ("VmRSS", "total RSS")):
            b, a = memory["before"][mark][key], memory["after"][mark][key]
            rows.append(("%s %s" % (what, label), "%d KiB" % b, "%d KiB" % a, [a / b]))
    last = p["marks"][-1]
    b, a = memory["before"][last]["fds"], memory["after"][last]["fds"]
    rows.append(("descriptors after %d checks" % last, str(b), str(a), [a / b]))
    return rows


def print_before_after(rows, header, before_name):
    title = "### before (%s) and after (this tree), side by side" % before_name
    out = ["", title, ""] + header + [
        "",
        "Both daemons ran at once, each in a device sandbox of its own, on the same "
        "machine; after ÷ before per repetition (memory: one series).",
        "",
        "| figure | before (median) | after (median) | after ÷ before: min / median / max |",
        "|---|---|---|---|"]
    for name, b, a, ratios in rows:
        vs = sorted(ratios)
        spread = " / ".join("%.3g×" % v for v in (vs[0], median(vs), vs[-1])) if vs else "—"
        out.append("| %s | %s | %s | %s |" % (name, b, a, spread))
    print("\n".join(out), flush=True)
