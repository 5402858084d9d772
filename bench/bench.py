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
  armhf    the board's build under qemu-arm-static -cpu cortex-a9 (emulator
           figures): the check and the loop; the stripped daemon's size and
           its shared libraries

With --before, the build of an earlier revision: its daemon and this tree's
run at once, each in a sandbox of its own, for a table of the device
figures before and after.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "sim"))
import sandbox  # noqa: E402  (the device sandbox, which the system tests use too)

ACCESSSIM = os.path.join(ROOT, "sim", "accesssim", "accesssim.py")
PYTHON = sandbox.PYTHON
DEBIAN_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
DEBIAN_CERT_DIR = "/etc/ssl/certs"
QEMU = ["qemu-arm-static", "-cpu", "cortex-a9"]
ARMHF_PREFIX = "arm-linux-gnueabihf-"

# One byte at 9600 baud, 8N1, in ms; a poll is 7 bytes, its "no card" reply 8.
BYTE_MS = 10 * 1000 / 9600
POLL_BYTES = 7
NO_CARD_BYTES = 8
# The reader link's wait for a silence that ends a reply (reader/optReader.cpp).
SILENCE_MS = 20
# The command server's framing pause (management: a request ends at it).
PAUSE_MS = 200

# How much of each: repetitions of each side-by-side pair; checks, idle
# turns, cards and queued cards per repetition; CPU slices of the sandboxed
# daemon and their length; the check counts at which its memory is read;
# management requests per repetition; checks per repetition under qemu.
QUICK = dict(reps=3, checks=10, idle=20, cards=5, queued=10, cpu_slices=3, cpu_slice_s=3.0,
             marks=(100, 1000), requests=5, armhf_checks=4)
FULL = dict(reps=7, checks=30, idle=50, cards=20, queued=30, cpu_slices=5, cpu_slice_s=12.0,
            marks=(1000, 10000), requests=15, armhf_checks=8)


class BenchError(Exception):
    pass


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                  r.stdout.decode(errors="replace").strip()))
    return r.stdout.decode(errors="replace")


def median(values):
    return statistics.median(values)


def built(path, what=""):
    """`path`, when it is a program of a build; else the run fails."""
    if not os.access(path, os.X_OK):
        raise BenchError("not built%s: %s" % (" (%s)" % what if what else "", path))
    return path


# --- the table ----------------------------------------------------------------------

class Figure:
    """One row: what was measured (median over all repetitions), what it is
    held against, and the per-repetition ratios or excesses."""

    def __init__(self, name, measured, against, values, kind="ratio", goal=None, note=""):
        self.name = name
        self.measured = measured
        self.against = against
        self.values = values      # one per repetition
        self.kind = kind          # "ratio" (x), "excess" (ms), "percent", "text"
        self.goal = goal          # (op, limit), e.g. ("<=", 0.25), or None
        self.note = note

    def fmt(self, v):
        if self.kind == "ratio":
            return "%.3g×" % v
        if self.kind == "excess":
            return "%+.2f ms" % v
        if self.kind == "percent":
            return "%.2f %%" % v
        return str(v)

    def spread(self):
        if self.kind == "text":
            return self.values
        vs = sorted(self.values)
        return " / ".join(self.fmt(v) for v in (vs[0], median(vs), vs[-1]))

    def goal_text(self):
        if self.goal is None:
            return ""
        op, limit = self.goal
        if self.kind == "text":
            return "%s %s" % (op, limit)
        met = median(self.values) <= limit if op == "<=" else median(self.values) >= limit
        return "%s %s: %s" % ("≤" if op == "<=" else "≥", self.fmt(limit),
                               "met" if met else "MISSED")


def ms(v):
    return "%.2f ms" % v if v < 100 else "%.0f ms" % v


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


# --- shared set-up: certificates, trust stores, the access service -----------------

class Work:
    """The run's scratch folder: test CA, the service's certificate, the two
    forms of trust store, the settings databases."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="readerd-bench-")
        self.services = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def prepare(self):
        if not os.path.exists(DEBIAN_BUNDLE):
            raise BenchError("%s is missing (package ca-certificates)" % DEBIAN_BUNDLE)
        run([PYTHON, ACCESSSIM, "make-ca", self.path("pki")])
        run([PYTHON, ACCESSSIM, "make-cert", self.path("pki"), "localhost"])
        test_ca = open(self.path("pki", "ca.crt")).read()
        debian = open(DEBIAN_BUNDLE).read()
        self.debian_cas = debian.count("BEGIN CERTIFICATE")
        # Bundle form: one file, every CA; an empty folder.
        with open(self.path("bundle.crt"), "w") as f:
            f.write(debian + test_ca)
        os.makedirs(self.path("empty"))
        # Folder form: the CAs under their hash names, and a file with one
        # of Debian's CAs, which vouches for nothing here (curl insists on
        # a file).
        os.makedirs(self.path("hashed"))
        self.hashed_cas = hash_links(self.path("hashed")) + 1
        add_hashed(self.path("hashed"), self.path("pki", "ca.crt"))
        first = debian.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----\n")
        with open(self.path("unrelated.crt"), "w") as f:
            f.write(debian[debian.index("-----BEGIN CERTIFICATE-----"):first])
        self.stores = {
            "bundle": dict(file=self.path("bundle.crt"), dir=self.path("empty"),
                           text="%d CAs in one file" % (self.debian_cas + 1)),
            "folder": dict(file=self.path("unrelated.crt"), dir=self.path("hashed"),
                           text="%d CAs hashed in a folder" % self.hashed_cas),
        }

    def start_service(self, name):
        """An HTTPS access service on 127.0.0.1, answering grant 001."""
        logfile = self.path(name + ".log")
        p = subprocess.Popen([PYTHON, ACCESSSIM, "serve", "--listen", "127.0.0.1:0",
                              "--cert", self.path("pki", "localhost.crt"),
                              "--key", self.path("pki", "localhost.key"),
                              "--scenario", "grant 001", "--log", logfile],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.services.append(p)
        line = p.stdout.readline().decode()
        m = re.match(r"accesssim: listening on https://127\.0\.0\.1:(\d+)(/\S*)", line)
        if not m:
            raise BenchError("accesssim did not start: %s" % line.strip())
        url = "https://localhost:%s%s" % (m.group(1), m.group(2))
        return url, logfile

    def reader_db(self, name, url):
        path = self.path(name)
        db = sqlite3.connect(path)
        db.execute("create table readerInfo(id INTEGER PRIMARY KEY, devAddr INTEGER, "
                   "serverUrl TEXT)")
        db.execute("insert into readerInfo values(1, 7, ?)", (url,))
        db.commit()
        db.close()
        return path

    def card_db(self, name):
        path = self.path(name)
        if os.path.exists(path):
            os.unlink(path)
        db = sqlite3.connect(path)
        db.execute("create table card(id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "cardNum TEXT NOT NULL)")
        db.commit()
        db.close()
        return path

    def close(self):
        for p in self.services:
            p.terminate()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def store_env(store):
    return {"PATH": sandbox.SAFE_PATH, "SSL_CERT_FILE": store["file"],
            "SSL_CERT_DIR": store["dir"]}


def parse_figures(text, what):
    values = {}
    for line in text.splitlines():
        if line.startswith("error"):
            raise BenchError("%s: %s" % (what, line))
        parts = line.split()
        if parts and parts[0].endswith("_us"):
            values[parts[0]] = [int(v) / 1000.0 for v in parts[1:]]  # in ms
    return values


def run_harness(argv, env, what):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    text = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (what, r.returncode, text.strip()))
    return parse_figures(text, what)


# --- part check: the access check against curl ---------------------------------------

def logged_request(logfile):
    """The first request the service logged: its headers and exact body."""
    data = open(logfile, "rb").read()
    start = data.find(b" === request ")
    if start < 0:
        raise BenchError("the access service logged no request")
    head_start = data.index(b"\n", start) + 1
    head_end = data.index(b"\r\n\r\n", head_start)
    lines = data[head_start:head_end].decode().split("\r\n")
    headers = lines[1:]
    length = 0
    for h in headers:
        if h.lower().startswith("content-length:"):
            length = int(h.split(":", 1)[1])
    body = data[head_end + 4:head_end + 4 + length]
    return headers, body


def spawn_timed(argv, env):
    """Runs a program with its output to /dev/null; its wall time and CPU
    time (user + system) in ms, and its exit status."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter() - t0) * 1000
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, os.waitstatus_to_exitcode(status)


def bench_check(build, work, p, emulator=(), label=""):
    gate = [built(os.path.join(build, "bench", "gateBench"))]
    url, logfile = work.start_service("check" + label)
    db = work.reader_db("check%s.db" % label, url)
    # One check first, for the exact request the check sends.
    run_harness(list(emulator) + gate + [db, "1"], store_env(work.stores["bundle"]), "gateBench")
    headers, body = logged_request(logfile)
    with open(work.path("request.xml"), "wb") as f:
        f.write(body)
    curl = shutil.which("curl")
    curl_args = [curl, "-sS", "--fail", "--http1.1", "-o", "/dev/null", "-H", "Accept:"]
    for h in headers:
        if not re.match(r"(?i)(host|content-length):", h):
            curl_args += ["-H", h]
    curl_args += ["--data-binary", "@" + work.path("request.xml"), url]

    figures = []
    for form, store in work.stores.items():
        env = store_env(store)
        warm, first, curl_ms, cpu, curl_cpu = [], [], [], [], []
        checks = p["armhf_checks"] if emulator else p["checks"]
        for rep in range(p["reps"]):
            got = run_harness(list(emulator) + gate + [db, str(checks)], env, "gateBench")
            times, cpus = got["check_us"], got["check_cpu_us"]
            first.append(times[0])
            warm.append(median(times[1:]))
            cpu.append(median(cpus[1:]))
            if emulator:
                continue
            walls, cpus = [], []
            for _ in range(checks):
                wall, cpu_ms, status = spawn_timed(
                    curl_args + ["--cacert", store["file"], "--capath", store["dir"]],
                    {"PATH": sandbox.SAFE_PATH})
                if status != 0:
                    raise BenchError("curl failed (%d): %s" % (status, " ".join(curl_args)))
                walls.append(wall)
                cpus.append(cpu_ms)
            curl_ms.append(median(walls))
            curl_cpu.append(median(cpus))
        what = "access check, %s" % store["text"]
        if emulator:
            figures.append(Figure(
                what + ", after the first", ms(median(warm)),
                "first check of the process %s" % ms(median(first)),
                [w / f for w, f in zip(warm, first)], note="qemu"))
            figures.append(Figure(what + ", CPU after the first", ms(median(cpu)),
                                  "first check of the process %s" % ms(median(first)),
                                  [c / f for c, f in zip(cpu, first)], note="qemu"))
            continue
        figures.append(Figure(what, ms(median(warm)), "curl %s" % ms(median(curl_ms)),
                              [w / c for w, c in zip(warm, curl_ms)], goal=("<=", 0.25)))
        figures.append(Figure(what + ", first of a process", ms(median(first)),
                              "curl %s" % ms(median(curl_ms)),
                              [f / c for f, c in zip(first, curl_ms)]))
        figures.append(Figure(what + ", CPU", ms(median(cpu)), "curl's CPU %s" % ms(
            median(curl_cpu)), [a / b for a, b in zip(cpu, curl_cpu)]))
    return figures


# --- part loop: the loop's turns on a paced line --------------------------------------

def bench_loop(build, work, p, emulator=(), label=""):
    loop = [built(os.path.join(build, "bench", "loopBench"))]
    url, _ = work.start_service("loop" + label)
    db = work.reader_db("loop%s.db" % label, url)
    env = store_env(work.stores["bundle"])
    idle_floor = (POLL_BYTES + NO_CARD_BYTES) * BYTE_MS
    last_byte = (NO_CARD_BYTES - 1) * BYTE_MS
    idle, idle_ratio = [], []
    relay, relay_floor, relay_excess = [], [], []
    drain, drain_floor, drain_ratio, drain_excess = [], [], [], []
    for rep in range(p["reps"]):
        cards = work.card_db("cards%s.db" % label)
        got = run_harness(list(emulator) + loop + [
            db, cards, str(p["idle"]), str(p["cards"]), str(p["queued"])], env, "loopBench")
        turn = median(got["idle_turn_us"])
        idle.append(turn)
        idle_ratio.append(turn / idle_floor)
        excess = [r - (SILENCE_MS + c) for r, c in zip(got["card_to_relay_us"],
                                                      got["card_check_us"])]
        relay.append(median(got["card_to_relay_us"]))
        relay_floor.append(SILENCE_MS + median(got["card_check_us"]))
        relay_excess.append(median(excess))
        per_card = got["drain_us"][0] / p["queued"]
        floor = turn + median(got["drain_check_us"]) + median(got["relay_turn_us"])
        drain.append(per_card)
        drain_floor.append(floor)
        drain_ratio.append(per_card / floor)
        drain_excess.append(per_card - floor)
    note = "qemu" if emulator else ""
    return [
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
        Figure("queue drain, per card", ms(median(drain)),
               "idle turn + check + 0x97 turn %s" % ms(median(drain_floor)), drain_ratio,
               note=note),
        Figure("queue drain, per card, beyond its floor", ms(median(drain)),
               ms(median(drain_floor)), drain_excess, kind="excess", note=note),
    ]


# --- part device: the real daemon in the sandbox -------------------------------------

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


def hash_links(folder, source_folder=DEBIAN_CERT_DIR):
    """Copies each certificate of `source_folder` under its hash name into
    `folder` (copies, since some of the names lead to files beside them,
    which the sandbox's own /etc/ssl/certs hides); returns how many."""
    copied = 0
    for name in os.listdir(source_folder):
        if re.fullmatch(r"[0-9a-f]{8}\.[0-9]+", name):
            shutil.copy(os.path.join(source_folder, name), os.path.join(folder, name))
            copied += 1
    return copied


def add_hashed(folder, cert):
    """Copies `cert` into `folder` under its hash name, at the first free
    suffix."""
    h = run(["openssl", "x509", "-hash", "-noout", "-in", cert]).strip()
    n = 0
    while os.path.lexists(os.path.join(folder, "%s.%d" % (h, n))):
        n += 1
    shutil.copy(cert, os.path.join(folder, "%s.%d" % (h, n)))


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


def management_request(sb, command):
    """One request from the LAN: the times (epoch seconds) its last byte
    went and its whole reply came."""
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
    if not isinstance(reply, dict) or reply.get("response") != 1:
        raise BenchError("%s: no good reply: %r" % (command, data))
    return sent, done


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
    return (built(os.path.join(build, "bin", "readerd")),
            built(os.path.join(build, "bin", "readersim")))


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


def management_times(sb, p):
    """One repetition of management requests: the medians of the storage
    command's reply, the reader command's reply, and the reader command's
    floor (pause + the turn under way + its own exchange, from the line's
    log)."""
    took = [management_request(sb, "CMD_GetUrlAddr") for _ in range(p["requests"])]
    storage = median([(done - sent) * 1000 for sent, done in took])
    took = [management_request(sb, "CMD_GetReaderInfo") for _ in range(p["requests"])]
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
                                         "reader", "reader_floor", "reader_excess")}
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
            for n, sb in sandboxes.items():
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


def before_daemon(before_build):
    """The daemon of an earlier revision's build: in bin/ since programs
    land there, in core/ before."""
    for path in (os.path.join(before_build, "bin", "readerd"),
                 os.path.join(before_build, "core", "readerd")):
        if os.path.exists(path):
            return path
    return os.path.join(before_build, "bin", "readerd")


def bench_device(build, p, before_build=None):
    """The device figures of this tree's daemon; with `before_build`, also
    rows of an earlier daemon's beside them (before_after_rows), both
    measured at once. Returns (figures, rows or None)."""
    readerd, readersim = device_paths(build)
    daemons = {"after": (readerd, readersim)}
    if before_build:
        daemons["before"] = (built(before_daemon(before_build), "--before"), readersim)
    device_checks()
    paced_all = paced_series(daemons, p)
    memory_all = memory_series(daemons, p)
    rows = before_after_rows(paced_all, memory_all, p) if before_build else None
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
    first, last = p["marks"]
    start = memory["start"]
    row = " / ".join("%d KiB" % v for v in (start["RssAnon"], memory[first]["RssAnon"],
                                            memory[last]["RssAnon"]))
    peak = max(start["RssAnon"], memory[first]["RssAnon"], memory[last]["RssAnon"])
    figures.append(Figure("anonymous RSS: start / %d / %d checks" % (first, last), row, "",
                          "%d KiB" % memory[last]["RssAnon"], kind="text",
                          goal=("≤", "2048 KiB: %s" % ("met" if peak <= 2048 else "MISSED"))))
    row = " / ".join("%d KiB" % v for v in (start["VmRSS"], memory[first]["VmRSS"],
                                            memory[last]["VmRSS"]))
    figures.append(Figure("total RSS: start / %d / %d checks" % (first, last), row, "",
                          "%d KiB" % memory[last]["VmRSS"], kind="text"))
    growth = memory[last]["RssAnon"] - memory[first]["RssAnon"]
    # The goal holds for the steady state, from 1,000 checks on (a quick run
    # stops early, in the warm-up).
    steady = (first, last) == (1000, 10000)
    figures.append(Figure("anonymous RSS growth, %d → %d checks" % (first, last),
                          "%+d KiB" % growth, "", "%+d KiB" % growth, kind="text",
                          goal=("≤", "64 KiB from 1,000 to 10,000%s" % (
                              (": met" if growth <= 64 else ": MISSED") if steady
                              else " (not measured in this run)"))))
    figures.append(Figure("descriptors: start / after %d checks" % last,
                          "%d / %d" % (start["fds"], memory[last]["fds"]), "",
                          "%+d" % (memory[last]["fds"] - start["fds"]), kind="text",
                          goal=("no growth:", "met" if memory[last]["fds"] <= start["fds"]
                                else "MISSED")))
    return figures, rows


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
    out = ["", "### before (%s) and after (this tree), side by side" % before_name, ""] + header + [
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


# --- part armhf: sizes ---------------------------------------------------------------

def bench_sizes(armhf_build):
    readerd = built(os.path.join(armhf_build, "bin", "readerd"))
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
               "%.3g×" % (size / total if total else 0), kind="text"),
        Figure("its shared libraries", ", ".join(libs), "", "", kind="text"),
    ]


# --- main ------------------------------------------------------------------------------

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
    ap.add_argument("--only", nargs="+", choices=("check", "loop", "device", "armhf"))
    args = ap.parse_args(argv[1:])
    p = QUICK if args.quick else FULL
    parts = args.only or ["check", "loop", "device"] + (["armhf"] if args.armhf_build else [])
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
            device, before_rows = bench_device(args.build, p, args.before)
            figures += device
        if figures:
            print_table("readerd benchmarks", figures, header)
        if before_rows:
            print_before_after(before_rows, header, args.before_name)
        if "armhf" in parts:
            log("the armhf build under qemu")
            arm = bench_check(args.armhf_build, work, p, emulator=QEMU, label="-armhf")
            arm += bench_loop(args.armhf_build, work, dict(p, idle=max(5, p["idle"] // 4),
                                                          cards=max(3, p["cards"] // 4),
                                                          queued=max(3, p["queued"] // 4)),
                              emulator=QEMU, label="-armhf")
            arm += bench_sizes(args.armhf_build)
            print_table("armhf build under qemu-arm-static -cpu cortex-a9 (emulator figures, "
                        "not the board's)", arm, header)
    except (BenchError, sandbox.SandboxError) as e:
        print("bench: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        work.close()
    log("done in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
