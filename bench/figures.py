"""The benchmarks' figures, their goals and the table they make.

A figure is a series of numbers of one kind (one per repetition, or a
single value where there is one series, as for memory and sizes) and,
maybe, a goal: (op, limit), op "<=" or ">=", limit a number of the same
kind. The goal is judged here, for every figure the same way: on the
series' median, which for a single value is that value. Goals are shown
and marked, never enforced.
"""

import statistics

# How each kind of figure prints its values and its goal's limit.
FORMATS = {
    "ratio": "%.3g×",         # measured ÷ against
    "excess": "%+.2f ms",     # measured − against
    "percent": "%.2f %%",     # of wall time
    "KiB": "%d KiB",          # memory, sizes
    "KiB growth": "%+d KiB",  # memory between two looks
    "growth": "%+d",          # a count between two looks (descriptors)
}


def median(values):
    return statistics.median(values)


def ms(v):
    return "%.2f ms" % v if v < 100 else "%.0f ms" % v


class Figure:
    """One row: what was measured (median over all repetitions), what it is
    held against, the series its goal is judged on, and the goal."""

    def __init__(self, name, measured, against, values, kind="ratio", goal=None, note=""):
        if kind not in FORMATS:
            raise ValueError("no such kind of figure: %s" % kind)
        if goal is not None and goal[0] not in ("<=", ">="):
            raise ValueError("a goal is (\"<=\" or \">=\", a number): %r" % (goal,))
        self.name = name
        self.measured = measured
        self.against = against
        self.values = list(values)  # one per repetition; one value; or none
        self.kind = kind
        self.goal = goal            # (op, limit), e.g. ("<=", 0.25), or None
        self.note = note

    def fmt(self, v):
        return FORMATS[self.kind] % v

    def spread(self):
        """min / median / max of the series; a single value alone."""
        if not self.values:
            return ""
        if len(self.values) == 1:
            return self.fmt(self.values[0])
        vs = sorted(self.values)
        return " / ".join(self.fmt(v) for v in (vs[0], median(vs), vs[-1]))

    def met(self):
        """Whether the goal is met; None without a goal (or a series)."""
        if self.goal is None or not self.values:
            return None
        op, limit = self.goal
        value = median(self.values)
        return value <= limit if op == "<=" else value >= limit

    def goal_text(self):
        if self.goal is None:
            return ""
        op, limit = self.goal
        met = self.met()
        return "%s %s: %s" % ("≤" if op == "<=" else "≥", self.fmt(limit),
                               "not measured" if met is None else "met" if met else "MISSED")


def print_table(title, figures, header):
    out = ["", "### " + title, ""] + header + [
        "",
        "Ratio: measured ÷ against; excess: measured − against; both per repetition, "
        "of the two measured side by side. Memory and sizes: one series.",
        "",
        "| figure | measured (median) | against (median) | min / median / max | goal |",
        "|---|---|---|---|---|"]
    for f in figures:
        name = f.name + (" (%s)" % f.note if f.note else "")
        out.append("| %s | %s | %s | %s | %s |" % (name, f.measured, f.against, f.spread(),
                                                  f.goal_text()))
    print("\n".join(out), flush=True)
