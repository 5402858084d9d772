"""Part armhf: the board's build under qemu-arm-static -cpu cortex-a9
(emulator figures, not the board's): the access check (partCheck) and the
loop (partLoop), with fewer turns; and the stripped daemon's size beside
its shared libraries.
"""

import os
import re
import shutil
import tempfile

from common import program, run
from figures import Figure
from partCheck import bench_check
from partLoop import bench_loop

QEMU = ["qemu-arm-static", "-cpu", "cortex-a9"]
ARMHF_PREFIX = "arm-linux-gnueabihf-"
TITLE = "armhf build under qemu-arm-static -cpu cortex-a9 (emulator figures, not the board's)"


def bench_armhf(armhf_build, work, p):
    """The armhf build's figures: the check and the loop under qemu, the
    sizes."""
    figures = bench_check(armhf_build, work, p, emulator=QEMU, label="-armhf")
    figures += bench_loop(armhf_build, work, dict(p, idle=max(5, p["idle"] // 4),
                                                  cards=max(3, p["cards"] // 4),
                                                  queued=max(3, p["queued"] // 4)),
                          emulator=QEMU, label="-armhf")
    return figures + bench_sizes(armhf_build)


def bench_sizes(armhf_build):
    """The stripped daemon's size held against its shared libraries' (Debian's
    armhf packages, as installed here for the cross build), and which they
    are."""
    readerd = program(armhf_build, "readerd")
    stripped = os.path.join(tempfile.mkdtemp(prefix="readerd-bench-strip-"), "readerd")
    try:
        run([ARMHF_PREFIX + "strip", "-o", stripped, readerd])
        size = os.path.getsize(stripped)
    finally:
        shutil.rmtree(os.path.dirname(stripped), ignore_errors=True)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        run([ARMHF_PREFIX + "readelf", "-d", readerd]))
    libs = []
    total = 0
    for name in needed:
        found = None
        for d in ("/usr/lib/arm-linux-gnueabihf", "/lib/arm-linux-gnueabihf",
                  "/usr/arm-linux-gnueabihf/lib"):
            if os.path.exists(os.path.join(d, name)):
                found = os.path.realpath(os.path.join(d, name))
                break
        lib_size = os.path.getsize(found) if found else 0
        total += lib_size
        libs.append("%s %d KiB" % (name, lib_size // 1024) if found else name + " ?")
    return [
        Figure("stripped armhf daemon", "%d KiB" % (size // 1024),
               "its %d shared libraries %d KiB" % (len(needed), total // 1024),
               [size / total] if total else []),
        Figure("its shared libraries", ", ".join(libs), "", []),
    ]
