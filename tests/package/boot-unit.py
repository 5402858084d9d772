#!/usr/bin/env python3
"""The installed package's unit booted under a real systemd.

A container (systemd-nspawn -b) boots the root that has the package
installed (default /: CI's fresh root after check-package.sh), through an
overlay whose upper layer is a temporary folder, so the root itself is never
changed. It has a network namespace of its own (lo only), a reader simulator
(readersim) bound in as /dev/ttySAC1, and the access service simulator
(accesssim, test CA) in its namespace as access.test. Then, in order:

  - unprovisioned, the unit is skipped for its missing settings file;
  - provisioned, `systemctl start` returns (Type=notify: after READY=1)
    with the UART open, both ports listening and the status line set;
  - a card is granted (relay open), a card whose check fails is queued and
    drains once the service answers again, and the status line says so;
  - the failed check is in the journal, at priority err once the daemon's
    lines carry priorities (until then every readerd line is priority 6 and
    the fault line is looked for among them);
  - every event is a journal entry with its READERD_ fields (seq, kind,
    card, relay, error, time), picked by `journalctl READERD_EVENT=...`,
    also the module falling silent (silent for a second, as the
    configuration file given says) and coming back;
  - a loop stopped with SIGSTOP is killed by the watchdog and started again;
  - systemd-analyze security rates the unit at 2.0 or below;
  - `set net` stores the settings and reboots the container (nspawn ends
    with 133, systemd's reboot status), i.e. `reboot` works in the sandbox.

  tests/package/boot-unit.py [--root DIR] [--bin DIR]
--bin: where readersim and readerctl are (default build/normal/bin). Needs
root, systemd-nspawn (systemd-container) and overlayfs; exits 77 (skipped)
without root or nspawn. Every mount it makes is in a mount namespace of its
own.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "sim"))
from sandbox import ACCESS_HOST, ACCESS_IP, ACCESS_PORT, parse_reader_log  # noqa: E402

ACCESSSIM = os.path.join(ROOT, "sim", "accesssim", "accesssim.py")
URL = "https://%s/ws/AccessGate" % ACCESS_HOST
GRANTED, QUEUED = "4D3C2B1A", "0A0B0C0D"
REBOOT_STATUS = 133
MAX_EXPOSURE = 2.0


class Failed(Exception):
    pass


def say(text):
    print("boot-unit: %s" % text, flush=True)


def run(argv, check=True, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check and r.returncode != 0:
        raise Failed("%s: status %d\n%s" % (" ".join(argv), r.returncode, r.stdout))
    return r.stdout


def wait_for(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failed("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(0.1)


class Container:
    def __init__(self, root, work, tty):
        self.root, self.work, self.tty = root, work, tty
        self.proc = None
        self.leader = None

    def boot(self):
        log = open(os.path.join(self.work, "nspawn.log"), "a")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--private-network",
             "-D", self.root, "--bind=%s:/dev/ttySAC1" % self.tty, "-b"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.leader = wait_for("the container's systemd", self._find_leader, 20)
        wait_for("the container to finish booting", lambda: self.sh(
            "systemctl is-system-running", check=False).strip() in ("running", "degraded"), 30)

    def _find_leader(self):
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and int(open("/proc/%s/stat" % pid).read().split()[3]) == \
                        self.proc.pid and open("/proc/%s/comm" % pid).read().strip() == "systemd":
                    return pid
            except OSError:
                pass
        return None

    def enter(self, argv, namespaces="-a"):
        return ["nsenter", "-t", self.leader, namespaces, "--"] + argv

    def sh(self, command, check=True):
        return run(self.enter(["sh", "-c", command]), check=check)

    def show(self, prop):
        return self.sh("systemctl show -P %s readerd" % prop).strip()

    def poweroff(self):
        if self.proc and self.proc.poll() is None:
            self.sh("systemctl poweroff", check=False)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def reader_frames(path):
    with open(path, errors="replace") as f:
        return parse_reader_log(f.read())


def relay_shown(path, relay, after):
    """A device action (0x97) with this relay value sent after `after`."""
    return [f for f in reader_frames(path)[after:] if f.direction == "rx" and f.opcode == 0x97
            and len(f.payload) == 3 and f.payload[2] == relay]


def queue_rows(etc):
    return int(run(["sqlite3", os.path.join(etc, "card.db"), "select count(*) from card;"]))


def scenario(c, etc, sim, args):
    t0 = time.monotonic()
    c.boot()
    say("booted in %.1f s" % (time.monotonic() - t0))

    # Unprovisioned: skipped, with the missing file as the reason.
    if c.show("ActiveState") != "inactive" or c.show("ConditionResult") != "no":
        raise Failed("unprovisioned, the unit is not skipped:\n" + c.sh(
            "systemctl status readerd", check=False))
    say("unprovisioned: skipped (%s)" % c.sh(
        "systemctl status readerd | grep -m1 -o 'ConditionPathExists=[^ ]* was not met'",
        check=False).strip())

    run([os.path.join(args.bin, "readerctl"), "provision", "--root", c.root, "--url", URL,
         "--ip", "10.0.0.1", "--gateway", "10.0.0.254", "--dns", "10.0.0.254"])
    # A site's own time for a silent module, short so that the check below
    # is quick.
    with open(os.path.join(etc, "readerd", "readerd.conf"), "w") as f:
        f.write("[events]\nreader_silent_after = 1\n")
    c.sh("systemctl reset-failed readerd; systemctl start readerd")
    pid = c.show("MainPID")
    # (a descriptor that the daemon closes meanwhile fails ls: ignored)
    fds = c.sh("ls -l /proc/%s/fd 2>/dev/null; true" % pid)
    listening = c.sh("cat /proc/net/tcp /proc/net/udp")
    status = c.show("StatusText")
    if "/dev/ttySAC1" not in fds or ":1F41 00000000:0000 0A" not in listening \
            or ":1F40 " not in listening or "queued cards: 0" not in status:
        raise Failed("active before it was ready:\n%s\n%s\n%s" % (fds, listening, status))
    say("started (Type=%s): active with the UART open, 8001 and 8000 bound, status %r"
        % (c.show("Type"), status))

    # A card granted: the relay opens.
    seen = len(reader_frames(sim["reader_log"]))
    sim["control"]("card %s" % GRANTED)
    wait_for("the granted card's relay", lambda: relay_shown(sim["reader_log"], 1, seen), 15)
    say("card %s granted, relay open" % GRANTED)

    # A failed check queues the card; it drains once the service answers.
    sim["scenario"]("http 503")
    sim["control"]("card %s" % QUEUED)
    wait_for("the card queued", lambda: queue_rows(etc) == 1, 15)
    wait_for("the status to count it", lambda: "queued cards: 1" in c.show("StatusText"), 5)
    seen = len(reader_frames(sim["reader_log"]))
    sim["scenario"]("grant 001")
    wait_for("the queue to drain", lambda: queue_rows(etc) == 0, 30)
    wait_for("the drained card shown, relay off",
             lambda: relay_shown(sim["reader_log"], 0, seen), 10)
    status = wait_for("the status after the drain", lambda: (
        lambda s: s if "queued cards: 0" in s and "none yet" not in s else None)(
        c.show("StatusText")), 5)
    say("card %s queued and drained; status %r" % (QUEUED, status))

    # The failed check in the journal.
    lines = [json.loads(x) for x in c.sh(
        "journalctl -u readerd -o json --output-fields=MESSAGE,PRIORITY").splitlines() if x]
    texts = [(int(x.get("PRIORITY", 6)), str(x.get("MESSAGE", ""))) for x in lines]
    failure = [t for t in texts if QUEUED in t[1] and "queued" in t[1]]
    if not failure:
        raise Failed("no line of the queued card in the journal")
    errors = c.sh("journalctl -u readerd -p err -o cat")
    if any(p != 6 for p, _ in texts):
        if QUEUED not in errors and "503" not in errors:
            raise Failed("journalctl -p err shows no failed check:\n" + errors)
        say("journalctl -p err shows the failed check")
    else:
        say("journal: the failed check is logged (%r); every readerd line has priority 6 so "
            "far, so journalctl -p err is empty" % failure[0][1])

    # Each committed event is an entry of its own, with its fields, so that
    # journalctl picks events by kind; in seq order, one after another.
    def journal_events(*matches):
        return [json.loads(x) for x in c.sh(
            "journalctl -u readerd -o json " + " ".join(matches)).splitlines() if x]
    events = [e for e in journal_events() if "READERD_SEQ" in e]
    kinds = [e["READERD_EVENT"] for e in events]
    seqs = [int(e["READERD_SEQ"]) for e in events]
    if not seqs or seqs != list(range(seqs[0], seqs[0] + len(seqs))) or kinds[:6] != [
            "started", "granted", "service_down", "queued", "service_up", "retry_granted"]:
        raise Failed("the journal's events: %r" % [(e.get("READERD_SEQ"), k)
                                                   for e, k in zip(events, kinds)])
    queued = journal_events("READERD_EVENT=queued")
    granted = journal_events("READERD_EVENT=granted")[0]
    if len(queued) != 1 or (queued[0]["READERD_CARD"], queued[0]["READERD_ERROR"],
                            queued[0]["PRIORITY"]) != (QUEUED, "http 503", "4") \
            or (granted["READERD_CARD"], granted["READERD_RELAY"], granted["READERD_DEVICE"],
                granted["PRIORITY"]) != (GRANTED, "1", "0", "6") \
            or not re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", granted["READERD_TIME"]) \
            or granted["MESSAGE"] != "event %s granted card %s" % (granted["READERD_SEQ"],
                                                                   GRANTED):
        raise Failed("the journal's fields: %r %r" % (queued, granted))

    # The module silent for the configured second, then back: each is an
    # event in the journal, silent as a warning.
    sim["control"]("silent 0")
    wait_for("reader_silent in the journal",
             lambda: journal_events("READERD_EVENT=reader_silent"), 15)
    sim["control"]("reset")
    wait_for("reader_back in the journal", lambda: journal_events("READERD_EVENT=reader_back"), 15)
    if journal_events("READERD_EVENT=reader_silent")[0]["PRIORITY"] != "4":
        raise Failed("reader_silent is not a warning in the journal")
    say("journal: %d events with their fields, READERD_EVENT=queued gives the queued card "
        "(%s), the module silent and back" % (len(events), queued[0]["READERD_ERROR"]))

    # The watchdog: a stopped loop is killed and started again.
    t0 = time.monotonic()
    c.sh("kill -STOP %s" % pid)
    wait_for("the watchdog's restart", lambda: (lambda p: p not in ("0", pid) and c.show(
        "ActiveState") == "active")(c.show("MainPID")), 40)
    if "Watchdog timeout" not in c.sh("journalctl -u readerd -o cat"):
        raise Failed("restarted, but not by the watchdog")
    say("stopped loop: watchdog timeout, started again after %.1f s (WatchdogSec %s)"
        % (time.monotonic() - t0, c.show("WatchdogUSec")))

    # The sandbox's rating.
    rating = c.sh("systemd-analyze security readerd --no-pager")
    m = re.search(r"Overall exposure level for readerd\.service: ([0-9.]+) (\S+)", rating)
    if not m:
        raise Failed("no rating:\n" + rating)
    say("systemd-analyze security: %s %s" % (m.group(1), m.group(2)))
    if float(m.group(1)) > MAX_EXPOSURE:
        raise Failed("exposure %s is above %.1f:\n%s" % (m.group(1), MAX_EXPOSURE, rating))

    # set net: stored, then the board (the container) reboots.
    reply = run(c.enter([os.path.join(args.bin, "readerctl"), "set", "net", "--host",
                         "127.0.0.1", "--ip", "10.0.0.9"], namespaces="-n"), check=False)
    try:
        code = c.proc.wait(20)
    except subprocess.TimeoutExpired:
        raise Failed("set net (%s): the container did not reboot" % reply.strip())
    with open(os.path.join(etc, "eth0-setting")) as f:
        stored = f.read()
    if code != REBOOT_STATUS or "10.0.0.9" not in stored:
        raise Failed("set net: container status %d, settings:\n%s" % (code, stored))
    say("set net: stored, container rebooted (nspawn status %d)" % code)


def cgroups_mounted():
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4].startswith("/sys/fs/cgroup") for line in f)


def main():
    ap = argparse.ArgumentParser(description="the unit booted under systemd")
    ap.add_argument("--root", default="/")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "normal", "bin"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        say("needs root: skipped")
        return 77
    if shutil.which("systemd-nspawn") is None:
        say("systemd-nspawn not found (apt-get install systemd-container): skipped")
        return 77
    # Every mount of the run goes in a mount namespace of its own, and so
    # with the run. The container's systemd needs a cgroup hierarchy, which
    # a root with a sysfs of its own (CI's fresh root) lacks: it gets a
    # cgroup2 one there, in that namespace only.
    if os.environ.get("READERD_BOOT_UNIT_NS") != "1":
        os.environ["READERD_BOOT_UNIT_NS"] = "1"
        return subprocess.call(["unshare", "--mount", "--propagation", "private", "--",
                                sys.executable] + sys.argv)
    if not cgroups_mounted():
        run(["mount", "-t", "cgroup2", "cgroup2", "/sys/fs/cgroup"])
    if not os.path.exists(os.path.join(args.root, "lib/systemd/system/readerd.service")):
        say("no readerd package installed in %s" % args.root)
        return 1
    start = time.monotonic()
    work = tempfile.mkdtemp(prefix="readerd-boot-")
    procs, mounted, c = [], None, None
    try:
        for d in ("upper", "ovl", "root", "pki"):
            os.makedirs(os.path.join(work, d))
        root = os.path.join(work, "root")
        run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (
            os.path.abspath(args.root), os.path.join(work, "upper"), os.path.join(work, "ovl")),
            root])
        mounted = root
        etc = os.path.join(root, "etc")
        for f in ("eth0-setting", "reader.db", "card.db"):
            if os.path.lexists(os.path.join(etc, f)):
                os.unlink(os.path.join(etc, f))
        # The access service's name and the test CA, as the board's own.
        with open(os.path.join(etc, "hosts"), "a") as f:
            f.write("%s %s\n" % (ACCESS_IP, ACCESS_HOST))
        pki = os.path.join(work, "pki")
        run([sys.executable, ACCESSSIM, "make-ca", pki])
        run([sys.executable, ACCESSSIM, "make-cert", pki, ACCESS_HOST])
        certs = os.path.join(etc, "ssl", "certs")
        os.makedirs(certs, exist_ok=True)
        shutil.copy(os.path.join(pki, "ca.crt"), os.path.join(certs, "readerd-test-ca.pem"))
        h = run(["openssl", "x509", "-hash", "-noout", "-in", os.path.join(pki, "ca.crt")])
        link = os.path.join(certs, h.strip() + ".0")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink("readerd-test-ca.pem", link)
        # Quick teardown: the daemon is stopped at once on poweroff.
        reader_log = os.path.join(work, "reader.log")
        fifo = os.path.join(work, "control")
        readersim = subprocess.Popen(
            [os.path.join(args.bin, "readersim"), "--log", reader_log, "--control", fifo],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(readersim)
        tty = readersim.stdout.readline().split()[-1]
        scen = os.path.join(work, "scenario")
        with open(scen, "w") as f:
            f.write("grant 001\n")

        def control(text):
            with open(fifo, "w") as f:
                f.write(text + "\n")

        def set_scenario(text):
            with open(scen + ".new", "w") as f:
                f.write(text + "\n")
            os.rename(scen + ".new", scen)

        c = Container(root, work, tty)
        sim = {"reader_log": reader_log, "control": control, "scenario": set_scenario}

        def start_accesssim():
            p = subprocess.Popen(c.enter(
                [sys.executable, ACCESSSIM, "serve", "--listen", "%s:%d" % (ACCESS_IP, ACCESS_PORT),
                 "--cert", os.path.join(pki, ACCESS_HOST + ".crt"),
                 "--key", os.path.join(pki, ACCESS_HOST + ".key"), "--scenario-file", scen,
                 "--log", os.path.join(work, "access.log")], namespaces="-n"),
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            procs.append(p)
            line = p.stdout.readline()
            if "listening" not in line:
                raise Failed("accesssim: %s" % line)

        orig_boot = c.boot

        def boot_with_service():
            orig_boot()
            start_accesssim()
        c.boot = boot_with_service
        scenario(c, etc, sim, args)
        say("passed in %.1f s" % (time.monotonic() - start))
        return 0
    except Failed as e:
        say("FAILED: %s" % e)
        if c is not None and c.leader and c.proc.poll() is None:
            print(c.sh("journalctl -b --no-pager | tail -n 60", check=False))
        return 1
    finally:
        if c is not None:
            c.poweroff()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if mounted:
            subprocess.run(["umount", "-l", mounted])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
