"""Part check: the access check (bench/gateBench, many in one process)
against curl posting the same request to the same local TLS access service
(sim/accesssim) with the same trust store, in both forms (Work.stores). Under
an emulator (the armhf part) there is no curl: the checks after a process's
first are held against its first.
"""

import os
import re
import shutil
import time

from common import BenchError, program, run_harness, sandbox, store_env
from figures import Figure, median, ms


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
    gate = [program(build, "gateBench")]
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
