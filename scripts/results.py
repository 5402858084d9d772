#!/usr/bin/env python3
"""The result files of the test runs and of CI's stages, and their summary.

A result file is NAME.result in a results folder: lines key=value with
name, outcome ("passed" or "FAILED"), seconds, and, for a run of tests,
passed, failed and skipped. A run may leave a line of figures for the
summary beside it, in NAME.note (the package stage: the packages' sizes). scripts/run-tests.sh writes one per build,
.ci/in-fresh-root.sh one per stage; the summaries are made from them alone.

  results.py write DIR NAME OUTCOME SECONDS [JUNIT...]
      writes DIR/NAME.result; with JUNIT files (ctest --output-junit), the
      counts of their tests too, summed (a file that is not there counts
      nothing)
  results.py summary DIR [--total SECONDS [STATUS]]
      prints one line per result file (in the order they were written), the
      total wall time, failed if any outcome failed or the caller's exit
      STATUS is not 0, and, when any has counts, the sum of them; exits 1 if
      the total failed
"""

import os
import sys
import xml.etree.ElementTree as ElementTree


def junit_counts(path):
    """(passed, failed, skipped) of a ctest JUnit file. ctest marks a
    skipped test (SKIP_RETURN_CODE) with status "notrun" and counts it
    among neither the failures nor the passes."""
    suite = ElementTree.parse(path).getroot()
    passed = failed = skipped = 0
    for case in suite.iter("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None or status == "fail":
            failed += 1
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def write(folder, name, outcome, seconds, *junits):
    os.makedirs(folder, exist_ok=True)
    fields = [("name", name), ("outcome", outcome), ("seconds", seconds)]
    present = [j for j in junits if j and os.path.exists(j)]
    if present:
        counts = [junit_counts(j) for j in present]
        passed, failed, skipped = (sum(c[i] for c in counts) for i in range(3))
        fields += [("passed", passed), ("failed", failed), ("skipped", skipped)]
    path = os.path.join(folder, name + ".result")
    with open(path + ".new", "w") as f:
        f.writelines("%s=%s\n" % field for field in fields)
    os.replace(path + ".new", path)


def read(folder):
    """The result files of `folder`, oldest first."""
    if not os.path.isdir(folder):
        return []
    paths = [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".result")]
    results = []
    for path in sorted(paths, key=lambda p: (os.stat(p).st_mtime_ns, p)):
        with open(path) as f:
            results.append(dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line))
    return results


def summary(folder, total=None, status=0):
    results = read(folder)
    sums = [0, 0, 0]
    counted = False
    ok = bool(results) and status == 0
    for r in results:
        line = "%s: %s in %s s" % (r.get("name"), r.get("outcome"), r.get("seconds"))
        if "passed" in r:
            counts = [int(r[k]) for k in ("passed", "failed", "skipped")]
            sums = [a + b for a, b in zip(sums, counts)]
            counted = True
            line += ", %d passed, %d failed, %d skipped" % tuple(counts)
        print(line)
        note = os.path.join(folder, r.get("name", "") + ".note")
        if os.path.exists(note):
            with open(note) as f:
                print("%s: %s" % (r.get("name"), f.read().strip()))
        ok = ok and r.get("outcome") == "passed"
    if total is not None:
        print("total: %s in %s s" % ("passed" if ok else "FAILED", total))
    if counted:
        print("all: %d passed, %d failed, %d skipped" % tuple(sums))
    return 0 if ok else 1


def main(argv):
    if len(argv) >= 6 and argv[1] == "write":
        write(argv[2], argv[3], argv[4], argv[5], *argv[6:])
        return 0
    if len(argv) >= 3 and argv[1] == "summary":
        total = argv[4] if len(argv) >= 5 and argv[3] == "--total" else None
        status = int(argv[5]) if len(argv) >= 6 and total is not None else 0
        return summary(argv[2], total, status)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
