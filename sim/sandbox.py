#!/usr/bin/env python3
"""Device sandbox: the real readerd binary on this machine, as on a board.

The daemon runs unchanged, as root, in a private mount namespace and a
private network namespace ("device"):

  /etc             an overlay on the host's /etc; the daemon's three files
                   (eth0-setting, reader.db, card.db) are provisioned for the
                   sandbox, /etc/hosts names the access service "access.test",
                   /etc/ssl/certs holds only the sandbox's test CA (OpenSSL's
                   default trust store: /usr/lib/ssl/certs and cert.pem point
                   there)
  /dev             a private tmpfs with null, zero, urandom, tty, pts and
                   ttySAC1, the slave end of the reader simulator's pty
  reboot           a script first on PATH, and bound over the system's reboot
                   program inside the namespace, that records each call
  network          lo, and a veth pair to a second namespace ("peer",
                   10.200.0.2) that carries the UDP broadcast; the device is
                   10.200.0.1/24 with its default route on the veth

The access service simulator runs in the device namespace on access.test
(127.0.0.2:443) with a certificate of the test CA; the reader simulator runs
outside (its pty is just a file). The daemon gets a clean environment: PATH
and, in sanitizer builds, the sanitizers' own *SAN_OPTIONS. The machine's
SSL_CERT_FILE / SSL_CERT_DIR would otherwise replace the trust store.

Every sandbox has its own temporary folder and namespaces, so several may run
at once. stop() ends every process in the sandbox and removes the folder; the
namespaces and their mounts vanish with their last process. Helper processes
hold the namespaces and end when the harness's pipe to them closes, and every
process started here gets SIGKILL if the harness dies, so nothing outlives
it. The host is never changed.

Library use (system tests):   with Sandbox(readerd=..., readersim=...) as sb:
Command line (users):         sandbox.py shell|run ...   (see --help)
"""

import argparse
import ctypes
import datetime
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_ACCESSSIM = os.path.join(HERE, "accesssim", "accesssim.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

DEVICE_IP = "10.200.0.1"
PEER_IP = "10.200.0.2"
NET_PREFIX = 24
ACCESS_HOST = "access.test"
ACCESS_IP = "127.0.0.2"
ACCESS_PORT = 443
DEFAULT_URL = "https://%s/ws/AccessGate" % ACCESS_HOST
SAFE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

TCP_PORT = 8001
UDP_PORT = 8000
# Where the package installs the management network's nftables rule set.
FIREWALL_RULES = "/etc/readerd/readerd-management.nft"

# Exit status of a system test that cannot run on this machine (no root, so
# no sandbox): tests/system/CMakeLists.txt makes it ctest's SKIP_RETURN_CODE,
# so such a test shows as skipped, not as failed.
SKIP_STATUS = 77

PR_SET_PDEATHSIG = 1
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class SandboxError(Exception):
    pass


def _die_with_parent():
    # Runs in the child between fork and exec: if the harness dies, so does
    # the child (nsenter and unshare exec their command, which keeps it).
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _run(cmd, **kw):
    """Runs a short command; its failure is a SandboxError with its output."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if r.returncode != 0:
        raise SandboxError("%s failed (%d): %s" % (" ".join(cmd), r.returncode,
                                                   r.stdout.decode(errors="replace").strip()))
    return r.stdout


def _clock_of_day(stamp):
    """HH:MM:SS.mmm of today (local time) as seconds since the epoch."""
    h, m, rest = stamp.split(":")
    s, ms = rest.split(".")
    today = datetime.datetime.now().replace(hour=int(h), minute=int(m), second=int(s),
                                            microsecond=int(ms) * 1000)
    return today.timestamp()


# --- what the simulators log ------------------------------------------------

class Frame:
    """One line of the reader simulator's log: a frame it received (rx, sent
    by the daemon) or sent (tx, its reply)."""

    def __init__(self, at, direction, data):
        self.at = at                # seconds since the epoch (ms resolution)
        self.direction = direction  # "rx" or "tx"
        self.data = data            # bytes

    @property
    def opcode(self):
        """Command byte of a request (rx) / STATUS of a reply (tx)."""
        return self.data[4] if len(self.data) > 4 else None

    @property
    def payload(self):
        if len(self.data) < 4:
            return b""
        return self.data[5:5 + max(self.data[3] - 1, 0)]

    def __repr__(self):
        return "%s %s" % (self.direction, self.data.hex(" ").upper())


READER_LOG_LINE = re.compile(r"^(\d\d:\d\d:\d\d\.\d{3}) (rx|tx|#)\s?(.*)$")


def parse_reader_log(text):
    frames = []
    for line in text.splitlines():
        m = READER_LOG_LINE.match(line)
        if not m or m.group(2) == "#":
            continue
        try:
            data = bytes.fromhex(m.group(3))
        except ValueError:
            continue
        frames.append(Frame(_clock_of_day(m.group(1)), m.group(2), data))
    return frames


class AccessRequest:
    """One request as the access service simulator logged it."""

    def __init__(self, number, at, peer, sni):
        self.number = number
        self.at = at
        self.peer = peer
        self.sni = sni
        self.request_line = ""
        self.headers = []
        self.body = ""
        self.answer = None

    def element(self, name):
        m = re.search(r"<%s>(.*?)</%s>" % (name, name), self.body, re.S)
        return m.group(1) if m else None

    @property
    def device_id(self):
        v = self.element("DeviceId")
        return int(v) if v is not None else None

    @property
    def passnumber(self):
        """The Passnumber with XML character references resolved."""
        v = self.element("Passnumber")
        if v is None:
            return None
        v = re.sub(r"&#x([0-9A-Fa-f]+);", lambda m: chr(int(m.group(1), 16)), v)
        return v.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")


ACCESS_START = re.compile(r"^(\d\d:\d\d:\d\d\.\d{3}) === request (\d+) from (\S+)(?: sni=(\S*))?")
ACCESS_END = re.compile(r"^(\d\d:\d\d:\d\d\.\d{3}) === answer (\d+): ?(.*)$")


class LogTail:
    """Parses a growing log file incrementally: each call reads what was
    added since the last one. `split` takes the new bytes and returns
    (records, bytes consumed); unconsumed bytes are read again next time."""

    def __init__(self, path, split):
        self.path = path
        self.split = split
        self.offset = 0
        self.records = []
        self.lock = threading.Lock()

    def read(self):
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
            except FileNotFoundError:
                return []
            records, used = self.split(data)
            self.records.extend(records)
            self.offset += used
            return list(self.records)


def _split_reader_log(data):
    end = data.rfind(b"\n") + 1
    return parse_reader_log(data[:end].decode(errors="replace")), end


def _split_access_log(data):
    # Complete records only: from a request's start line to its answer line.
    text = data.decode("latin-1")
    records, used = [], 0
    starts = [m.start() for m in re.finditer(r"^\d\d:\d\d:\d\d\.\d{3} === request ", text,
                                             re.M)]
    for i, start in enumerate(starts):
        stop = starts[i + 1] if i + 1 < len(starts) else len(text)
        chunk = text[start:stop]
        m = re.search(r"^\d\d:\d\d:\d\d\.\d{3} === answer .*\n", chunk, re.M)
        if not m:
            break
        records.extend(parse_access_log(chunk[:m.end()].encode("latin-1").decode(
            "utf-8", errors="replace")))
        used = start + m.end()
    return records, used


def parse_access_log(text):
    requests = []
    current = None
    part = None
    for line in text.split("\n"):
        m = ACCESS_START.match(line)
        if m:
            current = AccessRequest(int(m.group(2)), _clock_of_day(m.group(1)), m.group(3),
                                    m.group(4))
            requests.append(current)
            part = "line"
            continue
        m = ACCESS_END.match(line)
        if m and current is not None:
            current.answer = m.group(3)
            current.body = current.body.rstrip("\n")
            current = None
            continue
        if current is None:
            continue
        if part == "line":
            current.request_line = line.rstrip("\r")
            part = "headers"
        elif part == "headers":
            if line.rstrip("\r") == "":
                part = "body"
            else:
                current.headers.append(line.rstrip("\r"))
        else:
            current.body += line + "\n"
    return requests


def _hosts_text(access_ip):
    """The device's /etc/hosts, with the access service at `access_ip` (None:
    the name is not there at all)."""
    text = "127.0.0.1\tlocalhost\n"
    if access_ip is not None:
        text += "%s\t%s\n" % (access_ip, ACCESS_HOST)
    return text + "%s\treader\n" % DEVICE_IP


# --- processes ----------------------------------------------------------------

class OutputCollector:
    """Reads a child's stream into lines, each with the time it came. A last
    text without a line end is kept as a line of its own at the end."""

    def __init__(self, stream, echo=None, copy_path=None):
        self.lines = []      # (time, text)
        self.cond = threading.Condition()
        self.closed = False
        self._stream = stream
        self._echo = echo
        self._copy = open(copy_path, "ab") if copy_path else None
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        pending = b""
        fd = self._stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            if self._copy:
                self._copy.write(chunk)
                self._copy.flush()
            pending += chunk
            *complete, pending = pending.split(b"\n")
            if complete:
                self._add([c.decode(errors="replace") for c in complete])
        if pending:
            self._add([pending.decode(errors="replace")])
        with self.cond:
            self.closed = True
            self.cond.notify_all()
        if self._copy:
            self._copy.close()

    def _add(self, texts):
        now = time.time()
        with self.cond:
            for t in texts:
                self.lines.append((now, t))
                if self._echo:
                    self._echo(t)
            self.cond.notify_all()

    def texts(self):
        with self.cond:
            return [t for _, t in self.lines]

    def wait_for(self, predicate, timeout, start=0):
        """Waits until a line from index `start` on satisfies `predicate`
        (a compiled regex, a string that must equal the line, or a function).
        Returns (index, time, text) or None at the timeout."""
        if isinstance(predicate, str):
            wanted = predicate
            predicate = lambda t: t == wanted
        elif hasattr(predicate, "search"):
            rx = predicate
            predicate = lambda t: rx.search(t) is not None
        deadline = time.monotonic() + timeout
        i = start
        with self.cond:
            while True:
                while i < len(self.lines):
                    at, text = self.lines[i]
                    if predicate(text):
                        return i, at, text
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)

    def join(self, timeout):
        self._thread.join(timeout)


class Child:
    """A process the sandbox started, with its output collected."""

    def __init__(self, name, argv, env, cwd="/", stdin=subprocess.DEVNULL, echo=None,
                 stdout_copy=None, stderr_copy=None, die_with_parent=True):
        self.name = name
        # A session of its own: Ctrl-C on the terminal reaches the harness
        # alone, which then stops everything in order.
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd,
                                     preexec_fn=_die_with_parent if die_with_parent else None,
                                     close_fds=True, start_new_session=True)
        self.stdout = OutputCollector(self.proc.stdout, echo and (lambda t: echo(name, t)),
                                      stdout_copy)
        self.stderr = OutputCollector(self.proc.stderr,
                                      echo and (lambda t: echo(name + "!", t)), stderr_copy)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM, grace=2.0):
        if self.alive():
            try:
                self.proc.send_signal(sig)
            except ProcessLookupError:
                pass
            if self.wait(grace) is None:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        self.stdout.join(2)
        self.stderr.join(2)


# --- the sandbox ----------------------------------------------------------------

class Sandbox:
    """One device: the daemon, its simulators and its namespaces.

    readerd, readersim: paths of the built binaries under test.
    accesssim: the access service simulator (default: this tree's).
    readerctl: the management tool, which also provisions the daemon's files
        (default: $READERCTL, else the one built beside readersim).
    url, devaddr: the reader settings database's row (default: the
        sandbox's access service, device address 7); url=None leaves
        serverUrl NULL, so the daemon uses its built-in endpoint.
    scenario: the access service's first answer, e.g. "grant Color:001".
    serial: False leaves /dev/ttySAC1 out (the open-port failure).
    start_daemon: False prepares everything but the daemon (start_readerd()).
    pace: the reader simulator sends at the real 9600 baud pace.
    access_service: False starts no access service simulator.
    echo: a function (source, line) that sees every output line as it comes
        (the demo prints them).
    keep: keep the temporary folder after stop() (its path is sb.dir).
    emulator: a command that runs the two binaries (e.g. "qemu-arm-static"
        for a cross-build).
    lan, device_ip: a Lan (below) to join as one of its devices, at
        `device_ip`, instead of a veth pair of its own to its own peer; the
        LAN's namespace is then the peer, shared with the other devices.
    state_dir: the device gets /var/lib/readerd, the event store's folder,
        which the board's unit makes (StateDirectory=); the host's own
        /var/lib is not touched. Its files are under sb.state_path().
    """

    def __init__(self, readerd, readersim, accesssim=DEFAULT_ACCESSSIM,
                 readerctl=None, url=DEFAULT_URL, devaddr=7,
                 scenario="grant Color:001", serial=True, start_daemon=True, pace=False,
                 echo=None, keep=False, access_service=True, emulator=None, lan=None,
                 device_ip=DEVICE_IP, state_dir=False):
        self.readerd = os.path.abspath(readerd)
        self.readersim_bin = os.path.abspath(readersim)
        self.accesssim_py = os.path.abspath(accesssim)
        self.readerctl_bin = os.path.abspath(readerctl or default_readerctl(readersim))
        self.url = url
        self.devaddr = devaddr
        self.initial_scenario = scenario
        self.serial = serial
        self.start_daemon = start_daemon
        self.pace = pace
        self.echo = echo
        self.keep = keep
        self.access_service = access_service
        self.emulator = shlex.split(emulator) if emulator else []
        self.lan = lan
        self.device_ip = device_ip
        self.state_dir = state_dir
        self.dir = None
        self.daemon = None
        self.readersim = None
        self.accesssim = None
        self.device_ns = None
        self.peer_ns = None
        self.slave = None
        self._started = []

    # context manager ------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # paths ------------------------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def state_path(self, *parts):
        """The device's /var/lib/readerd as the host sees it (state_dir)."""
        return self.path("var-upper", "readerd", *parts)

    @property
    def reader_log(self):
        return self.path("reader.log")

    @property
    def access_log(self):
        return self.path("access.log")

    @property
    def control_fifo(self):
        return self.path("reader.control")

    @property
    def scenario_file(self):
        return self.path("access.scenario")

    @property
    def reboot_log(self):
        return self.path("reboot.log")

    # start and stop ------------------------------------------------------------------

    def start(self):
        if os.geteuid() != 0:
            raise SandboxError("the device sandbox needs root (mount and network namespaces)")
        self.dir = tempfile.mkdtemp(prefix="readerd-sandbox-")
        os.chmod(self.dir, 0o755)
        self._reader_tail = LogTail(self.reader_log, _split_reader_log)
        self._access_tail = LogTail(self.access_log, _split_access_log)
        self._prepare_files()
        self._start_readersim()
        self._start_namespaces()
        if self.access_service:
            self._start_accesssim()
        if self.start_daemon:
            self.start_readerd()

    def _prepare_files(self):
        for d in ("bin", "etc-upper", "etc-work", "certs", "pki", "provision", "hostdev"):
            os.makedirs(self.path(d))
        # reboot: record the call, never restart anything.
        rec = self.path("bin", "reboot")
        with open(rec, "w") as f:
            f.write("#!/bin/sh\n"
                    "# Sandbox stand-in for the board's reboot: records each call.\n"
                    "echo \"$(date +%%H:%%M:%%S.%%3N) reboot $*\" >> '%s'\n"
                    "exit 0\n" % self.reboot_log)
        os.chmod(rec, 0o755)
        # Test CA and the access service's certificate.
        if self.access_service:
            _run([PYTHON, self.accesssim_py, "make-ca", self.path("pki")])
            _run([PYTHON, self.accesssim_py, "make-cert", self.path("pki"), ACCESS_HOST])
            shutil.copy(self.path("pki", "ca.crt"), self.path("certs", "ca-certificates.crt"))
            h = _run(["openssl", "x509", "-hash", "-noout", "-in",
                      self.path("pki", "ca.crt")]).decode().strip()
            os.symlink("ca-certificates.crt", self.path("certs", h + ".0"))
        # The daemon's three files, as the board would have them
        # (provision/etc/...).
        cmd = self.emulator + [self.readerctl_bin, "provision", "--root", self.path("provision"),
                               "--dev-addr", str(self.devaddr), "--ip", self.device_ip,
                               "--mask", "255.255.255.0", "--gateway", PEER_IP, "--dns", PEER_IP]
        if self.url is not None:
            cmd += ["--url", self.url]
        _run(cmd)
        with open(self.scenario_file, "w") as f:
            f.write(self.initial_scenario + "\n")
        with open(self.path("hosts"), "w") as f:
            f.write(_hosts_text(ACCESS_IP))
        with open(self.path("nsswitch.conf"), "w") as f:
            f.write("hosts: files\n")

    def _start_readersim(self):
        argv = self.emulator + [self.readersim_bin, "--log", self.reader_log, "--control",
                                self.control_fifo]
        if self.pace:
            argv.append("--pace")
        self.readersim = self._track(Child("reader", argv, env={"PATH": SAFE_PATH},
                                           stdin=subprocess.PIPE, echo=self.echo))
        found = self.readersim.stdout.wait_for(re.compile(r"^readersim: slave (\S+)$"), 10)
        if not found:
            raise SandboxError("readersim did not start: %s"
                               % "\n".join(self.readersim.stderr.texts()))
        self.slave = found[2].split()[-1]

    def _start_namespaces(self):
        if self.lan is not None:
            return self._join_lan()
        # The peer's holder outlives a harness that was killed outright just
        # long enough to remove the sandbox folder; everything else goes with
        # the harness at once.
        self.peer_ns = self._track(Child(
            "peer-ns", ["unshare", "--net", "--", PYTHON, os.path.abspath(__file__), "_peer-ns",
                        "-" if self.keep else self.dir],
            env={"PATH": SAFE_PATH}, stdin=subprocess.PIPE, die_with_parent=False))
        if not self.peer_ns.stdout.wait_for("ready", 10):
            raise SandboxError("peer namespace: %s" % "\n".join(self.peer_ns.stderr.texts()))
        config = {
            "dir": self.dir, "peer_pid": self.peer_ns.pid,
            "slave": self.slave if self.serial else None,
            "state_dir": self.state_dir,
        }
        self.device_ns = self._track(Child(
            "device-ns", ["unshare", "--mount", "--net", "--propagation", "private", "--",
                          PYTHON, os.path.abspath(__file__), "_device-ns", json.dumps(config)],
            env={"PATH": SAFE_PATH}, stdin=subprocess.PIPE))
        if not self.device_ns.stdout.wait_for("ready", 20):
            raise SandboxError("device namespace: %s" % "\n".join(self.device_ns.stderr.texts()))
        _run(["nsenter", "-t", str(self.peer_ns.pid), "-n", "--", "sh", "-c",
              "ip addr add %s/%d brd + dev veth1 && ip link set veth1 up && "
              "ip route add default dev veth1" % (PEER_IP, NET_PREFIX)])

    def _join_lan(self):
        # The device's veth goes into the LAN's namespace under a name of its
        # own there, and into the LAN's bridge; the LAN's holder is not ours
        # to stop.
        self.peer_ns = self.lan.ns
        port = self.lan.new_port_name()
        config = {
            "dir": self.dir, "peer_pid": self.peer_ns.pid,
            "slave": self.slave if self.serial else None,
            "device_ip": self.device_ip, "peer_veth": port, "state_dir": self.state_dir,
        }
        self.device_ns = self._track(Child(
            "device-ns", ["unshare", "--mount", "--net", "--propagation", "private", "--",
                          PYTHON, os.path.abspath(__file__), "_device-ns", json.dumps(config)],
            env={"PATH": SAFE_PATH}, stdin=subprocess.PIPE))
        # A fleet starts many at once, so this waits longer than one
        # sandbox does.
        if not self.device_ns.stdout.wait_for("ready", 60):
            raise SandboxError("device namespace: %s" % "\n".join(self.device_ns.stderr.texts()))
        _run(self.in_peer(["ip", "link", "set", port, "master", Lan.BRIDGE, "up"]))

    def _start_accesssim(self, cert_base=ACCESS_HOST):
        argv = [PYTHON, self.accesssim_py, "serve", "--listen",
                "%s:%d" % (ACCESS_IP, ACCESS_PORT),
                "--cert", self.path("pki", cert_base + ".crt"),
                "--key", self.path("pki", cert_base + ".key"),
                "--scenario-file", self.scenario_file, "--log", self.access_log]
        self.accesssim = self._track(Child("service", self.in_device(argv),
                                           env={"PATH": SAFE_PATH}, echo=self.echo))
        if not self.accesssim.stdout.wait_for(re.compile(r"^accesssim: listening on "), 15):
            raise SandboxError("accesssim did not start: %s"
                               % "\n".join(self.accesssim.stderr.texts()))

    def daemon_env(self):
        env = {"PATH": self.path("bin") + ":" + SAFE_PATH}
        for k, v in os.environ.items():
            if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
                env[k] = v
        return env

    def start_readerd(self, wait_ready=True, wrapper=(), env=None, ports=None):
        """Starts the daemon in the device namespace. With wait_ready, waits
        until its first poll reached the reader and both ports are bound
        (or the (proto, port) pairs of `ports`, for a daemon whose
        configuration closes or adds some). `wrapper` goes before the binary
        (e.g. setpriv, prlimit); `env` adds to or replaces variables of the
        clean environment."""
        environment = self.daemon_env()
        environment.update(env or {})
        self.daemon = self._track(Child(
            "readerd", self.in_device(list(wrapper) + self.emulator + [self.readerd]),
            env=environment,
            echo=self.echo,
            stdout_copy=self.path("readerd.stdout"), stderr_copy=self.path("readerd.stderr")))
        if wait_ready:
            self.wait_ready(ports=ports)
        return self.daemon

    def _ports_bound(self, ports):
        return all(self.listening(proto, port)
                   for proto, port in (ports or (("tcp", TCP_PORT), ("udp", UDP_PORT))))

    def wait_ready(self, timeout=15, ports=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.daemon.alive():
                raise SandboxError("readerd ended with status %s:\n%s\n%s" % (
                    self.daemon.proc.returncode, "\n".join(self.daemon.stdout.texts()),
                    "\n".join(self.daemon.stderr.texts())))
            if (self._ports_bound(ports)
                    and (not self.serial or any(f.direction == "rx" for f in self.frames()))):
                # The daemon's first line is written before it binds its
                # ports, but reaches the collector's thread when that thread
                # next runs, which on a busy machine can be after the ports
                # are seen: a test that counts the lines once the daemon is
                # ready would then take that line for one of its own.
                self.daemon.stdout.wait_for(re.compile(r"readerd \S+ starting$"), 1)
                return
            time.sleep(0.02)
        raise SandboxError("readerd not ready after %ss" % timeout)

    # the daemon, cut off and started again ---------------------------------------------

    def kill_readerd(self, sig=signal.SIGKILL, timeout=5):
        """Sends `sig` to the daemon (by default SIGKILL: it ends at once, as
        in a power cut, with nothing flushed or closed by itself) and waits
        for its end. Returns its exit status (negative: the signal)."""
        try:
            os.kill(self.daemon.pid, sig)
        except ProcessLookupError:
            pass
        status = self.daemon.wait(timeout)
        if status is None:
            raise SandboxError("readerd still running %ss after signal %d" % (timeout, sig))
        # Its output is all read once the pipes end; they are closed then, so
        # that many restarts leave no descriptors behind.
        for collector, pipe in ((self.daemon.stdout, self.daemon.proc.stdout),
                                (self.daemon.stderr, self.daemon.proc.stderr)):
            collector.join(2)
            if collector.closed:
                pipe.close()
        return status

    def restart_readerd(self, timeout=15, ports=None):
        """Starts the daemon again (the last one must have ended) and waits
        until both ports (or `ports`, as for start_readerd) are bound and it
        has polled the reader: a poll logged after this start, since the log
        holds the earlier ones."""
        since = time.time()
        self.start_readerd(wait_ready=False)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.daemon.alive():
                raise SandboxError("readerd ended with status %s:\n%s\n%s" % (
                    self.daemon.proc.returncode, "\n".join(self.daemon.stdout.texts()),
                    "\n".join(self.daemon.stderr.texts())))
            if (self._ports_bound(ports)
                    and (not self.serial or any(f.direction == "rx" and f.at >= since - 0.001
                                                for f in self.frames()))):
                return self.daemon
            time.sleep(0.01)
        raise SandboxError("readerd not ready %ss after its restart" % timeout)

    def _track(self, child):
        self._started.append(child)
        return child

    def stop(self):
        # Everything still inside the device's mount namespace (the daemon,
        # the service, a reboot recorder) goes first, by its pid.
        try:
            for pid in self._pids_in_device_ns():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        except Exception:
            pass
        for child in reversed(self._started):
            try:
                child.stop(signal.SIGTERM if child.name in ("reader", "service") else
                           signal.SIGKILL)
            except Exception:
                pass
        self._started = []
        if self.dir and not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _pids_in_device_ns(self):
        if not self.device_ns or not self.device_ns.alive():
            return []
        ns = os.readlink("/proc/%d/ns/mnt" % self.device_ns.pid)
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.device_ns.pid:
                continue
            try:
                if os.readlink("/proc/%s/ns/mnt" % entry) == ns:
                    found.append(int(entry))
            except OSError:
                pass
        return found

    # running things in the namespaces ---------------------------------------------------

    def in_device(self, argv):
        return ["nsenter", "-t", str(self.device_ns.pid), "-m", "-n", "--"] + list(argv)

    def in_peer(self, argv):
        return ["nsenter", "-t", str(self.peer_ns.pid), "-n", "--"] + list(argv)

    def run_device(self, argv, check=True, **kw):
        """Runs a command in the device's namespaces (its /etc, /dev, network)."""
        r = subprocess.run(self.in_device(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env={"PATH": SAFE_PATH}, **kw)
        if check and r.returncode != 0:
            raise SandboxError("%s: %s" % (argv, r.stderr.decode(errors="replace")))
        return r

    def remount_etc(self, mode):
        """Remounts the device's /etc "ro" or "rw". Linux refuses a read-only
        remount while any file on it is open for writing, and the daemon
        opens its databases read-write for each query, so a busy answer is
        tried again for up to 5 s."""
        deadline = time.monotonic() + 5
        while True:
            r = self.run_device(["mount", "-o", "remount," + mode, "/etc"], check=False)
            if r.returncode == 0:
                return
            if b"busy" not in r.stderr or time.monotonic() > deadline:
                raise SandboxError("remount %s /etc: %s" % (mode, r.stderr.decode(errors="replace")))
            time.sleep(0.02)

    def readerctl(self, args, where="peer", timeout=60):
        """Runs the management tool with `args` in the "peer" namespace (the
        LAN beside the device) or the "device" one; the finished process,
        its output as text."""
        run = self.in_peer if where == "peer" else self.in_device
        return subprocess.run(run(self.emulator + [self.readerctl_bin] + list(args)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env={"PATH": SAFE_PATH}, timeout=timeout, text=True,
                              errors="replace")

    def run_peer(self, argv, check=True, **kw):
        """Runs a command in the peer namespace (the LAN beside the device)."""
        r = subprocess.run(self.in_peer(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env={"PATH": SAFE_PATH}, **kw)
        if check and r.returncode != 0:
            raise SandboxError("%s: %s" % (argv, r.stderr.decode(errors="replace")))
        return r

    def socket(self, where, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        """A socket created in the "device" or the "peer" network namespace.
        It stays there; use it from any thread."""
        holder = {"device": self.device_ns, "peer": self.peer_ns}[where]
        out = {}

        def make():
            try:
                with open("/proc/%d/ns/net" % holder.pid) as f:
                    if _libc.setns(f.fileno(), CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                out["sock"] = socket.socket(family, kind)
            except Exception as e:
                out["error"] = e

        # setns changes only the calling thread's network namespace, so a
        # thread of its own does it and ends.
        t = threading.Thread(target=make)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["sock"]

    def connect_tcp(self, where="device", host=None, port=TCP_PORT, timeout=5, source=None):
        """A TCP connection from the "device" or the "peer" namespace; from
        the address `source` (one of add_peer_address's, say) when given."""
        s = self.socket(where)
        s.settimeout(timeout)
        if source is not None:
            s.bind((source, 0))
        s.connect((host or ("127.0.0.1" if where == "device" else self.device_ip), port))
        return s

    def add_peer_address(self, ip):
        """Gives the peer one more address on the LAN (10.200.0.0/24), so
        that it can speak as a second host beside the device."""
        _run(self.in_peer(["ip", "addr", "add", "%s/%d" % (ip, NET_PREFIX), "dev", "veth1"]))

    def firewall(self, *args, check=True):
        """Runs this tree's packaging/readerd-firewall ARGS inside the device
        (its network namespace, its /etc), with the tree's nftables rule set
        where the package installs it. Returns the CompletedProcess."""
        with open(os.path.join(ROOT, "packaging", "readerd-management.nft"), "rb") as f:
            rules = f.read()
        self.run_device(["sh", "-c", 'mkdir -p /etc/readerd && cat > "$1"', "sh", FIREWALL_RULES],
                        input=rules)
        return self.run_device(["sh", os.path.join(ROOT, "packaging", "readerd-firewall")]
                               + list(args), check=check)

    def listening(self, proto, port):
        """Whether a socket of the device's network namespace is bound to
        `port` (TCP: listening)."""
        try:
            with open("/proc/%d/net/%s" % (self.device_ns.pid, proto)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            return False
        for row in rows:
            cols = row.split()
            local, state = cols[1], cols[3]
            if int(local.split(":")[1], 16) == port and (proto == "udp" or state == "0A"):
                return True
        return False

    # the reader simulator ------------------------------------------------------------------

    def reader(self, line):
        """Sends one control line to the reader simulator (card HEX [N],
        nocard, error OP CODE [N], silent [N], params R L B S, ...)."""
        self.readersim.proc.stdin.write((line + "\n").encode())
        self.readersim.proc.stdin.flush()

    def frames(self):
        """Every frame of the reader simulator's log so far."""
        return self._reader_tail.read()

    def requests(self):
        """Frames the daemon sent (rx of the simulator)."""
        return [f for f in self.frames() if f.direction == "rx"]

    def wait_frame(self, predicate, timeout=5, after=0.0, direction="rx"):
        """Waits for a frame logged at or after `after` (epoch seconds; the
        log has ms resolution) that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        while True:
            for f in self.frames():
                if f.direction == direction and f.at >= after - 0.001 and predicate(f):
                    return f
            if time.monotonic() > deadline:
                return None
            time.sleep(0.02)

    # the access service ----------------------------------------------------------------------

    def set_scenario(self, scenario):
        """Switches the access service's answer from the next request on."""
        tmp = self.scenario_file + ".new"
        with open(tmp, "w") as f:
            f.write(scenario + "\n")
        os.rename(tmp, self.scenario_file)

    def access_requests(self):
        """Every request the access service has answered so far."""
        return self._access_tail.read()

    def stop_access_service(self):
        """Stops the access service simulator: nothing listens on its port
        any more, so a connection to it is refused (RST)."""
        if self.accesssim is not None:
            self.accesssim.stop(signal.SIGTERM)
            self.accesssim = None

    def start_access_service(self, cert_kind="trusted"):
        """Starts the access service simulator (again, after
        stop_access_service), for access.test with a certificate of
        `cert_kind` (a kind of accesssim make-cert: untrusted-ca,
        wrong-host, ...; made on first use). It reads the same scenario file
        and appends to the same log; its request numbers start again at 1."""
        self.stop_access_service()
        base = ACCESS_HOST if cert_kind == "trusted" else "%s-%s" % (ACCESS_HOST, cert_kind)
        if not os.path.exists(self.path("pki", base + ".crt")):
            _run([PYTHON, self.accesssim_py, "make-cert", self.path("pki"), ACCESS_HOST,
                  "--kind", cert_kind, "--name", base])
        self._start_accesssim(base)

    def set_service_address(self, ip):
        """Names the access service at `ip` in the device's /etc/hosts from
        the next name lookup on (None: the name is gone, so a lookup fails);
        ACCESS_IP is where the simulator listens."""
        self.write_etc("hosts", _hosts_text(ip))

    # the daemon's output -----------------------------------------------------------------------

    def stdout(self):
        return self.daemon.stdout.texts()

    def stderr(self):
        return self.daemon.stderr.texts()

    def wait_stdout(self, predicate, timeout=5, start=0):
        return self.daemon.stdout.wait_for(predicate, timeout, start)

    def sanitizer_reports(self):
        """Lines of the daemon's standard error in which a sanitizer
        reported a fault."""
        marks = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                 "ERROR: LeakSanitizer", "ThreadSanitizer: ", "AddressSanitizer: ")
        return [t for t in self.daemon.stderr.texts() if any(m in t for m in marks)]

    # the device's files -----------------------------------------------------------------------

    def reboots(self):
        try:
            with open(self.reboot_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def read_etc(self, name):
        """Bytes of /etc/NAME as the device sees it."""
        return self.run_device(["cat", "/etc/" + name]).stdout

    def write_etc(self, name, data):
        if isinstance(data, str):
            data = data.encode()
        self.run_device(["sh", "-c", 'cat > "/etc/$1"', "sh", name], input=data)

    def sql(self, db, statement):
        """Runs one statement on /etc/DB inside the device; rows as lists of
        text (sqlite3 -json)."""
        # The daemon may hold the file for a moment; wait for it as a
        # careful installer's tool would.
        r = self.run_device(["sqlite3", "-json", "-cmd", ".timeout 3000", "/etc/" + db,
                             statement])
        out = r.stdout.decode().strip()
        return json.loads(out) if out else []

    def queued_cards(self):
        return self.sql("card.db", "select id, cardNum from card order by id")


class Lan:
    """A LAN for several devices: a bridge in a network namespace of its
    own, which is also the management host beside them (PEER_IP on the
    bridge). Each Sandbox(lan=..., device_ip=...) plugs its device into it.
    Start it before the devices, stop it after them; with it go the bridge
    and the namespace (the devices' veths went with their own namespaces).

    Library use:   with Lan() as lan:
                       with Sandbox(readerd, readersim, lan=lan, device_ip=...) as sb:
    """

    BRIDGE = "br0"

    def __init__(self):
        self.ns = None
        self._ports = 0
        self._lock = threading.Lock()

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if os.geteuid() != 0:
            raise SandboxError("the LAN needs root (network namespaces)")
        self.ns = Child("lan-ns", ["unshare", "--net", "--", PYTHON, os.path.abspath(__file__),
                                   "_peer-ns", "-"],
                        env={"PATH": SAFE_PATH}, stdin=subprocess.PIPE)
        if not self.ns.stdout.wait_for("ready", 30):
            raise SandboxError("LAN namespace: %s" % "\n".join(self.ns.stderr.texts()))
        # The default route carries the management tool's broadcasts.
        _run(self.in_lan(["sh", "-c",
                          "ip link add {b} type bridge && ip addr add {ip}/{n} brd + dev {b} && "
                          "ip link set {b} up && ip route add default dev {b}".format(
                              b=self.BRIDGE, ip=PEER_IP, n=NET_PREFIX)]))

    def new_port_name(self):
        with self._lock:
            self._ports += 1
            return "dev%d" % self._ports

    def in_lan(self, argv):
        return ["nsenter", "-t", str(self.ns.pid), "-n", "--"] + list(argv)

    def stop(self):
        if self.ns is not None:
            self.ns.stop(signal.SIGKILL)
            self.ns = None


# --- inside the namespaces ----------------------------------------------------------------

def _mount(*args):
    _run(["mount"] + list(args))


def _wait_for_harness():
    # The harness holds our stdin; when it goes (or dies) we go, and with us
    # the namespace once its last process has ended.
    print("ready", flush=True)
    while sys.stdin.buffer.read(4096):
        pass


def _peer_ns_main(cleanup):
    _run(["ip", "link", "set", "lo", "up"])
    _wait_for_harness()
    # Reached only when the harness went without stopping us (it kills us
    # first otherwise): its processes are gone, so is the device namespace.
    if cleanup != "-":
        time.sleep(0.5)
        shutil.rmtree(cleanup, ignore_errors=True)


def _device_ns_main(config):
    d = config["dir"]
    p = lambda *parts: os.path.join(d, *parts)
    _run(["ip", "link", "set", "lo", "up"])
    _run(["ip", "link", "add", "veth0", "type", "veth", "peer", "name",
          config.get("peer_veth", "veth1"), "netns", str(config["peer_pid"])])
    _run(["ip", "addr", "add", "%s/%d" % (config.get("device_ip", DEVICE_IP), NET_PREFIX), "brd",
          "+", "dev", "veth0"])
    _run(["ip", "link", "set", "veth0", "up"])
    _run(["ip", "route", "add", "default", "via", PEER_IP, "dev", "veth0"])

    # /etc: the host's, with the sandbox's files over it; writes go to the
    # sandbox folder. A tmpfs copy serves where overlays are not allowed.
    try:
        _mount("-t", "overlay", "overlay", "-o",
               "lowerdir=/etc,upperdir=%s,workdir=%s" % (p("etc-upper"), p("etc-work")), "/etc")
    except SandboxError:
        _mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", p("etc-upper"))
        _run(["cp", "-a", "/etc/.", p("etc-upper")])
        _mount("--bind", p("etc-upper"), "/etc")
    for name in ("eth0-setting", "reader.db", "card.db"):
        shutil.copy(p("provision", "etc", name), "/etc/" + name)
    shutil.copy(p("hosts"), "/etc/hosts")
    shutil.copy(p("nsswitch.conf"), "/etc/nsswitch.conf")
    os.makedirs("/etc/ssl/certs", exist_ok=True)
    _mount("--bind", p("certs"), "/etc/ssl/certs")

    # /var/lib/readerd, the event store's folder, only when asked for (as the
    # unit's StateDirectory= makes it): the host's /var/lib with the
    # sandbox's folder over it, or an empty tmpfs where overlays are not
    # allowed. Without it the device has no such folder.
    if config.get("state_dir"):
        os.makedirs(p("var-upper"))
        os.makedirs(p("var-work"))
        try:
            _mount("-t", "overlay", "overlay", "-o",
                   "lowerdir=/var/lib,upperdir=%s,workdir=%s" % (p("var-upper"), p("var-work")),
                   "/var/lib")
        except SandboxError:
            _mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/var/lib")
        os.makedirs("/var/lib/readerd", exist_ok=True)

    # /dev: a tmpfs with only what a board's daemon needs.
    _mount("--rbind", "/dev", p("hostdev"))
    _mount("-t", "tmpfs", "-o", "mode=755,nosuid", "tmpfs", "/dev")
    for node in ("null", "zero", "full", "random", "urandom", "tty"):
        open("/dev/" + node, "w").close()
        _mount("--bind", p("hostdev", node), "/dev/" + node)
    os.mkdir("/dev/pts")
    _mount("--bind", p("hostdev", "pts"), "/dev/pts")
    os.mkdir("/dev/shm")
    _mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/dev/shm")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                         ("ptmx", "pts/ptmx")):
        os.symlink(target, "/dev/" + name)
    if config["slave"]:
        open("/dev/ttySAC1", "w").close()
        _mount("--bind", config["slave"], "/dev/ttySAC1")
    _run(["umount", "-l", p("hostdev")])

    # Whatever names reboot on this system runs the recorder in here, even
    # when called by its full path.
    for d_ in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        target = os.path.join(d_, "reboot")
        if os.path.lexists(target):
            real = os.path.realpath(target)
            if os.path.exists(real):
                _mount("--bind", p("bin", "reboot"), real)
    _wait_for_harness()


# --- command line -----------------------------------------------------------------------------

def default_readerctl(readersim):
    """The management tool of the build that made `readersim`
    (BUILD/bin/readersim, beside BUILD/bin/readerctl), unless $READERCTL
    names one."""
    bin_dir = os.path.dirname(os.path.abspath(readersim))
    return os.environ.get("READERCTL") or os.path.join(bin_dir, "readerctl")


def _find_build(build):
    readerd = os.path.join(build, "bin", "readerd")
    readersim = os.path.join(build, "bin", "readersim")
    for f in (readerd, readersim):
        if not os.access(f, os.X_OK):
            raise SystemExit("not found: %s (build first)" % f)
    return readerd, readersim


def _print_line(source, text):
    print("%-8s| %s" % (source, text), flush=True)


def _shell_main(args):
    readerd, readersim = _find_build(args.build)

    def stop(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    with Sandbox(readerd, readersim, echo=_print_line if args.verbose else None,
                 keep=args.keep_dir) as sb:
        print(describe(sb), flush=True)
        try:
            while sb.daemon.alive():
                time.sleep(0.5)
            print("readerd ended with status %s" % sb.daemon.proc.returncode)
        except KeyboardInterrupt:
            print("\nstopping the sandbox")


def describe(sb):
    """How a user reaches the running device by hand."""
    ctl = sb.readerctl_bin
    return "\n".join([
        "The device runs in its sandbox (folder %s)." % sb.dir,
        "  present a card:        echo 'card 4D3C2B1A' > %s" % sb.control_fifo,
        "  take it away:          echo nocard > %s" % sb.control_fifo,
        "  reader frames:         tail -f %s" % sb.reader_log,
        "  service down / back:   echo fault11 > %s   /   echo 'grant Color:001' > %s"
        % (sb.scenario_file, sb.scenario_file),
        "  service requests:      tail -f %s" % sb.access_log,
        "  daemon output:         tail -f %s %s" % (sb.path("readerd.stdout"),
                                                    sb.path("readerd.stderr")),
        "  management, from the LAN beside the device (peer namespace):",
        "    nsenter -t %d -n %s get reader --host %s"
        % (sb.peer_ns.pid, ctl, DEVICE_IP),
        "    nsenter -t %d -n %s device --host %s --light 1 --buzzer 0 --relay 1"
        % (sb.peer_ns.pid, ctl, DEVICE_IP),
        "    nsenter -t %d -n %s discover" % (sb.peer_ns.pid, ctl),
        "    (or, with netcat installed: nsenter -t %d -n nc %s %d)"
        % (sb.peer_ns.pid, DEVICE_IP, TCP_PORT),
        "  recorded reboots:      cat %s" % sb.reboot_log,
        "  the device's /etc:     nsenter -t %d -m cat /etc/eth0-setting" % sb.device_ns.pid,
        "Ctrl-C stops the device and removes the sandbox.",
    ])


def _unittest_main(names):
    """ctest's command for the system tests: runs the named unittest tests
    (MODULE.CLASS.METHOD) verbosely; without root it runs none and ends with
    SKIP_STATUS, since no test can make its sandbox then."""
    if os.geteuid() != 0:
        print("skipped: the device sandbox needs root (mount and network namespaces)")
        return SKIP_STATUS
    import unittest
    program = unittest.main(module=None, argv=[sys.argv[0], "-v"] + names, exit=False)
    return 0 if program.result.wasSuccessful() else 1


def main(argv):
    if len(argv) > 1 and argv[1] == "_unittest":
        return _unittest_main(argv[2:])
    if len(argv) > 2 and argv[1] == "_peer-ns":
        return _peer_ns_main(argv[2])
    if len(argv) > 2 and argv[1] == "_device-ns":
        return _device_ns_main(json.loads(argv[2]))
    ap = argparse.ArgumentParser(
        description="Run the real readerd in a device sandbox (private mount and network "
                    "namespaces, simulated reader and access service). Needs root.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    sh = sub.add_parser("shell", help="start the device and keep it running until Ctrl-C")
    sh.add_argument("--build", default=os.path.join(ROOT, "build", "normal"),
                    help="build folder with bin/readerd and bin/readersim")
    sh.add_argument("--verbose", action="store_true",
                    help="print every line of the daemon and the simulators")
    sh.add_argument("--keep-dir", action="store_true", help="keep the sandbox folder")
    args = ap.parse_args(argv[1:])
    if args.cmd == "shell":
        return _shell_main(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
