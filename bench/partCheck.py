"""Part check: the access check (bench/gateBench, many in one process)
against its floor (bench/floorBench: a minimal OpenSSL client that keeps its
trust store and, per check, makes a new connection and a full TLS handshake
and sends the same POST bytes), and against curl (a new process per POST,
what a user would reach for), all three to the same local TLS access
service (sim/accesssim) with the same trust store, in both forms
(Work.stores). Under an emulator (the armhf part) there is no curl: the
check is held against the floor, built for the board too, and the checks
after a process's first against its first.
"""

import os
import re
import shutil
import time

from common import BenchError, program, run_harness, sandbox, store_env
from figures import Figure, median, ms


def logged_request(logfile):
    """The first request the service logged: its request line, headers and
    exact body."""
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
    return lines[0], headers, body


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
    gate = [program(build, "gateBench")]
    url, logfile = work.start_service("check" + label)
    db = work.reader_db("check%s.db" % label, url)
    # One check first, for the exact request the check sends.
    run_harness(list(emulator) + gate + [db, "1"], store_env(work.stores["bundle"]), "gateBench")
    request_line, headers, body = logged_request(logfile)
    with open(work.path("request.xml"), "wb") as f:
        f.write(body)
    # The whole request as the check sent it, for the floor.
    with open(work.path("request.http"), "wb") as f:
        f.write("\r\n".join([request_line] + headers).encode() + b"\r\n\r\n" + body)
    port = re.match(r"https://localhost:(\d+)/", url).group(1)
    floor_cmd = list(emulator) + [program(build, "floorBench"), "localhost", port,
                                  work.path("request.http")]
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
        floor, floor_cpu = [], []
        checks = p["armhf_checks"] if emulator else p["checks"]
        for rep in range(p["reps"]):
            got = run_harness(list(emulator) + gate + [db, str(checks)], env, "gateBench")
            times, cpus = got["check_us"], got["check_cpu_us"]
            first.append(times[0])
            warm.append(median(times[1:]))
            cpu.append(median(cpus[1:]))
            got = run_harness(floor_cmd + [str(checks)], env, "floorBench")
            floor.append(median(got["floor_us"][1:]))
            floor_cpu.append(median(got["floor_cpu_us"][1:]))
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
        floor_text = "the floor, a minimal OpenSSL client"
        figures.append(Figure(
            what + " ÷ the floor", ms(median(warm)), "%s %s" % (floor_text, ms(median(floor))),
            [w / f for w, f in zip(warm, floor)], goal=("<=", 1.2),
            note=", ".join(n for n in ("qemu" if emulator else "", "each: a new connection, a "
                                       "full handshake, the same POST; its store kept") if n)))
        figures.append(Figure(
            what + " ÷ the floor, CPU", ms(median(cpu)), "the floor's CPU %s" % ms(
                median(floor_cpu)), [c / f for c, f in zip(cpu, floor_cpu)],
            note="qemu" if emulator else ""))
        if emulator:
            figures.append(Figure(
                what + ", after the first", ms(median(warm)),
                "first check of the process %s" % ms(median(first)),
                [w / f for w, f in zip(warm, first)], note="qemu"))
            figures.append(Figure(what + ", CPU after the first", ms(median(cpu)),
                                  "first check of the process %s" % ms(median(first)),
                                  [c / f for c, f in zip(cpu, first)], note="qemu"))
            continue
        figures.append(Figure(what + " ÷ curl", ms(median(warm)), "curl %s" % ms(
            median(curl_ms)), [w / c for w, c in zip(warm, curl_ms)], goal=("<=", 0.25),
            note="a new curl process per POST"))
        figures.append(Figure(what + ", first of a process ÷ curl", ms(median(first)),
                              "curl %s" % ms(median(curl_ms)),
                              [f / c for f, c in zip(first, curl_ms)]))
        figures.append(Figure(what + " ÷ curl, CPU", ms(median(cpu)), "curl's CPU %s" % ms(
            median(curl_cpu)), [a / b for a, b in zip(cpu, curl_cpu)]))
    return figures
