#!/usr/bin/env python3
"""The include graph between the folders of the tree, and its check.

Every room of src/ has a floor; a room may include the public headers of
rooms on lower floors only (and its own files). The programs of apps/ and
sim/ stand above every room. An include names its room by its first path
part ("storage/storage.h"); a header of the room's own folder is its own.

  include-graph.py [--root DIR]          prints the edges, one a line,
                                         "from -> to (n includes)", and
                                         checks them: exit 1 with every
                                         arrow that runs up or sideways
  include-graph.py --dot [--root DIR]    the graph for Graphviz, floors as
                                         ranks (dot -Tsvg > graph.svg)
"""

import argparse
import os
import re
import sys
from collections import Counter

FLOORS = {
    "base": 0, "state": 0,
    "reader": 1, "storage": 1, "config": 1,
    "authorisation": 2,
    "management": 3, "loop": 3,
    "daemon": 4,
}
PROGRAMS_FLOOR = 5  # apps/* and sim/*: they may use every room's door
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".cpp", ".h")


def folders(root):
    """(name, floor, path) of every room and program folder."""
    found = []
    for room, floor in FLOORS.items():
        path = os.path.join(root, "src", room)
        if os.path.isdir(path):
            found.append((room, floor, path))
    for top in ("apps", "sim"):
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            path = os.path.join(base, name)
            if os.path.isdir(path):
                found.append((name, PROGRAMS_FLOOR, path))
    return found


def edges(root):
    """Counter of (from, to) folder pairs over every quoted include."""
    known = {name for name, _, _ in folders(root)}
    count = Counter()
    for name, _, path in folders(root):
        for dirpath, _, files in os.walk(path):
            for f in files:
                if not f.endswith(SOURCES):
                    continue
                with open(os.path.join(dirpath, f), errors="replace") as src:
                    for target in INCLUDE.findall(src.read()):
                        room = target.split("/", 1)[0] if "/" in target else name
                        if room in known and room != name:
                            count[(name, room)] += 1
    return count


def floor_of(root):
    return {name: floor for name, floor, _ in folders(root)}


def check(root):
    floor = floor_of(root)
    bad = []
    for (a, b), n in sorted(edges(root).items()):
        ok = floor[b] < floor[a]
        print("%s -> %s (%d include%s)%s" % (a, b, n, "" if n == 1 else "s",
                                            "" if ok else "   RUNS UP OR SIDEWAYS"))
        if not ok:
            bad.append((a, b))
    if bad:
        print("%d arrow(s) do not run down" % len(bad))
        return 1
    print("every arrow runs down")
    return 0


def dot(root):
    floor = floor_of(root)
    print("digraph includes {\n  rankdir=BT;\n  node [shape=box];")
    for level in sorted(set(floor.values())):
        names = " ".join('"%s"' % n for n, f in sorted(floor.items()) if f == level)
        print("  { rank=same; %s }" % names)
    for (a, b), n in sorted(edges(root).items()):
        print('  "%s" -> "%s" [label=%d];' % (a, b, n))
    print("}")
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--dot", action="store_true")
    args = ap.parse_args(argv[1:])
    return dot(args.root) if args.dot else check(args.root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
