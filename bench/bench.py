#!/usr/bin/env python3
"""readerd's benchmarks; scripts/bench.sh builds what they need and runs this.

  bench.py --build DIR [--quick] [--armhf-build DIR] [--before DIR [--before-name N]]
           [--only PART ...]

Every figure is a ratio (or an excess in ms) of two things measured side by
side in the same run, taken in several repetitions and shown as the
repetitions' min / median / max. Goals are shown beside their figures and
marked, never enforced: nothing fails on a time. A benchmark that cannot run
(a build missing, a simulator that does not start, a check that fails) fails
the run, exit status 1.

Parts (--only picks some; all by default, armhf only with --armhf-build):
  check    the access check (bench/gateBench) against curl posting the same
           request to the same local TLS server (sim/accesssim) with the
           same trust store: Debian's CA bundle plus the test CA in one file,
           or the same CAs hashed in a folder
  loop     the loop's own turns (bench/loopBench) on the reader simulator's
           line paced at 9600 baud: idle turn, card to relay, queue drain
  device   the real daemon in the device sandbox (sim/sandbox.py)
           with /etc/ssl/certs as on Debian (Debian's CAs and the test CA, in
           the bundle and under their hash names): CPU of an answering and
           of a silent reader, management reply times, and memory and
           descriptors over many checks
  offline  the daemon in the sandbox with [offline] mode = cached: a
           remembered card's UID reply to its relay frame with the service
           up, refusing connections and black-holed
  mqtt     the export of events to Debian's mosquitto: card to relay with
           the export on against off (loopBench), card to its event at a
           subscriber beside card to relay, and the drain after an outage
           against a plain publisher (the device sandbox)
  armhf    the board's build under qemu-arm-static -cpu cortex-a9 (emulator
           figures): the check and the loop; the stripped daemon's size and
           its shared libraries

With --before, the build of an earlier revision: its daemon and this tree's
run at once, each in a sandbox of its own, for a table of the device
figures before and after.

The figures, their goals (a number each, judged alike) and the table:
figures.py. What the parts share (the run's scratch folder, the harnesses):
common.py. The parts: partCheck.py, partLoop.py, partDevice.py,
partOffline.py, partMqtt.py, partArmhf.py, partBefore.py.
"""

import argparse
import datetime
import os
import platform
import shutil
import subprocess
import sys
import time

from common import ROOT, BenchError, Work, log, sandbox
from figures import print_table
from partArmhf import TITLE as ARMHF_TITLE, bench_armhf
from partBefore import before_after_rows, before_daemon, print_before_after
from partCheck import bench_check
from partDevice import bench_device
from partLoop import bench_loop
from partMqtt import bench_mqtt
from partOffline import bench_offline

# How much of each: repetitions of each side-by-side pair; checks, idle
# turns, cards and queued cards per repetition; CPU slices of the sandboxed
# daemon and their length; the check counts at which its memory is read;
# management requests per repetition; checks per repetition under qemu;
# repetitions of the offline part (each brings the service down twice, the
# black hole at the cost of one full 5 s check).
QUICK = dict(reps=3, checks=10, idle=20, cards=5, queued=5, cpu_slices=3, cpu_slice_s=3.0,
             marks=(100, 1000), requests=5, armhf_checks=4, offline_reps=1)
FULL = dict(reps=7, checks=30, idle=50, cards=20, queued=30, cpu_slices=5, cpu_slice_s=12.0,
            marks=(1000, 10000), requests=15, armhf_checks=8, offline_reps=5)


def describe_machine():
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
                                ).stdout.decode().strip()
    except OSError:
        commit = ""
    return "%s, %d cores%s; tree %s; %s" % (
        platform.machine(), os.cpu_count(), (" (%s)" % model) if model else "",
        commit or "?", datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the native build (build/normal)")
    ap.add_argument("--armhf-build", help="the armhf build (build/armhf)")
    ap.add_argument("--before", help="a build of an earlier revision: its daemon beside this one")
    ap.add_argument("--before-name", default="earlier", help="what to call it in the table")
    ap.add_argument("--quick", action="store_true", help="few repetitions, for CI")
    ap.add_argument("--only", nargs="+",
                    choices=("check", "loop", "device", "offline", "mqtt", "armhf"))
    args = ap.parse_args(argv[1:])
    p = QUICK if args.quick else FULL
    parts = args.only or ["check", "loop", "device", "offline", "mqtt"] + (
        ["armhf"] if args.armhf_build else [])
    if args.before and "device" not in parts:
        raise SystemExit("bench.py: --before compares the device part")
    if "armhf" in parts and not args.armhf_build:
        raise SystemExit("bench.py: the armhf part needs --armhf-build")
    if "check" in parts and not shutil.which("curl"):
        raise SystemExit("bench.py: curl is needed (apt-get install curl)")

    work = Work()
    started = time.monotonic()
    try:
        work.prepare()
        header = ["%s run, %d repetitions; %s" % ("quick" if args.quick else "full", p["reps"],
                                                  describe_machine())]
        figures, before_rows = [], None
        if "check" in parts:
            log("access check against curl")
            figures += bench_check(args.build, work, p)
        if "loop" in parts:
            log("loop turns on the paced line")
            figures += bench_loop(args.build, work, p)
        if "device" in parts:
            log("the daemon in the device sandbox" +
                (", an earlier one beside it" if args.before else ""))
            earlier = before_daemon(args.before) if args.before else None
            device, paced, memory = bench_device(args.build, p, earlier)
            figures += device
            if earlier:
                before_rows = before_after_rows(paced, memory, p)
        if "offline" in parts:
            log("the offline decision in the device sandbox")
            figures += bench_offline(args.build, p)
        if "mqtt" in parts:
            log("the export to a broker")
            figures += bench_mqtt(args.build, work, p)
        if figures:
            print_table("readerd benchmarks", figures, header)
        if before_rows:
            print_before_after(before_rows, header, args.before_name)
        if "armhf" in parts:
            log("the armhf build under qemu")
            print_table(ARMHF_TITLE, bench_armhf(args.armhf_build, work, p), header)
    except (BenchError, sandbox.SandboxError) as e:
        print("bench: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        work.close()
    log("done in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
