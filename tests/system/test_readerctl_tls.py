"""readerctl over TLS against the real readerd's own TLS listener: a site
PKI made with `readerctl pki`, put on a board image with `readerctl
provision` and checked there with `readerctl check`, then laid onto the
device's /etc as a flashed image would be. Every subcommand with --tls
--json and its exit status with the plain port closed, events --follow over
TLS, the audit of readerctl's commands with its certificate's subject, the
defaults of readerctl.conf, discover --tls, and the servers readerctl must
refuse: another CA's certificate, a certificate made out to another address
or name, and a port that speaks no TLS. The daemon refusing readerctl's own
certificate (another CA's, expired, not yet valid) is proven beside the
independent clients in test_management_tls.py."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from sandbox import DEVICE_IP, PEER_IP, SAFE_PATH, TCP_PORT, UDP_PORT
from systemtest import POLL, SandboxTest, device_frame, frame

TLS_PORT = 8443
URL = "https://access.test/ws/AccessGate"


class TlsTest(SandboxTest):
    # The event store, so that `events` has events to give (and the audit a
    # place to be read from).
    sandbox_options = {"start_daemon": False, "state_dir": True}

    def setUp(self):
        super().setUp()
        self.pki = tempfile.mkdtemp(prefix="readerctl-pki-")
        self.addCleanup(shutil.rmtree, self.pki, True)
        self.site = os.path.join(self.pki, "site")
        self.image = os.path.join(self.pki, "image")
        self.pki_cmd("init", self.site)
        self.pki_cmd("issue", "--dir", self.site, "--reader", "lobby", "--ip", DEVICE_IP)
        self.pki_cmd("issue", "--dir", self.site, "--client", "alice")
        self.ca = os.path.join(self.site, "ca.crt")
        self.client = os.path.join(self.site, "clients", "alice")
        self.tls_args = ["--tls", "--ca", self.ca, "--cert", self.client + ".crt",
                         "--key", self.client + ".key", "--host", DEVICE_IP]

    def local(self, *args, status=0):
        """readerctl on the installer's machine (no network needed)."""
        r = subprocess.run(self.sb.emulator + [self.sb.readerctl_bin] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env={"PATH": SAFE_PATH})
        self.assertEqual(r.returncode, status, "readerctl %s: %s%s"
                         % (" ".join(args), r.stdout, r.stderr))
        return r.stdout, r.stderr

    def pki_cmd(self, *args):
        self.local("pki", *args)

    def flash(self, *switches, site=None, reader="lobby"):
        """The board image with the reader certificate `reader` of `site`
        (default the site's PKI) and the [management] `switches`, checked,
        and its readerd folder laid onto the device's /etc."""
        self.local("provision", "--root", self.image, "--force", "--dev-addr", "7",
                   "--ip", DEVICE_IP, "--pki", site or self.site, "--reader", reader, *switches)
        out, _ = self.local("check", "--root", self.image)
        self.assertIn("are sound", out)
        self.sb.run_device(["cp", "-a", os.path.join(self.image, "etc", "readerd"), "/etc/"])

    def ctl(self, *args, status=0, env=None):
        """readerctl in the peer namespace with `env` added to its PATH-only
        environment; checks the exit status, gives (stdout, stderr)."""
        r = subprocess.run(self.sb.in_peer(self.sb.emulator + [self.sb.readerctl_bin]
                                           + list(args)),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=dict({"PATH": SAFE_PATH}, **(env or {})), timeout=60)
        self.assertEqual(r.returncode, status, "readerctl %s: %s%s"
                         % (" ".join(args), r.stdout, r.stderr))
        return r.stdout, r.stderr

    def commands_since(self, start):
        return [f.data for f in self.sb.frames()[start:]
                if f.direction == "rx" and f.data != POLL]

    def tls_sessions(self):
        return [line for line in self.sb.stdout() if "TLS client %s " % PEER_IP in line]


class Subcommands(TlsTest):

    def test_every_tcp_subcommand_over_tls_with_json(self):
        # TLS alone: the plain port closed, as a site that signed off on its
        # doors runs it.
        self.flash("--plain", "off")
        self.sb.start_readerd(ports=[("tcp", TLS_PORT), ("udp", UDP_PORT)])
        self.assertFalse(self.sb.listening("tcp", TCP_PORT))
        _, err = self.ctl("get", "url", "--host", DEVICE_IP, status=3)
        self.assertIn("%s:%d: connect: Connection refused" % (DEVICE_IP, TCP_PORT), err)

        self.sb.reader("params 05 0A 03 00")
        queries = [
            (["get", "reader"], {"response": 1, "Data": {
                "devAddr": 7, "tRelay": 5, "tLight": 10, "tBuzzer": 3, "Status": 0}}),
            (["get", "url"], {"response": 1, "Data": URL}),
            (["raw", '{"Command":"CMD_GetUrlAddr"}'], {"response": 1, "Data": URL}),
        ]
        for args, reply in queries:
            with self.subTest(args=args):
                out, _ = self.ctl(*args, "--json", *self.tls_args)
                self.assertEqual(json.loads(out), reply)
        out, _ = self.ctl("get", "net", "--json", *self.tls_args)
        self.assertEqual(json.loads(out)["Data"]["IP"], DEVICE_IP)
        out, _ = self.ctl("status", "--json", *self.tls_args)
        self.assertEqual(json.loads(out)["response"], 1)
        self.assertIn("Version", json.loads(out)["Data"])
        out, _ = self.ctl("events", "--json", *self.tls_args)
        self.assertEqual(json.loads(out)["Data"][0]["kind"], "started")

        switches = [
            (["light"], [frame(0x94)]),
            (["buzzer"], [frame(0x92)]),
            (["relay"], [frame(0x93)]),
            (["device", "--light", "3", "--buzzer", "1", "--relay", "0"],
             [device_frame(3, 1, 0)]),
        ]
        for args, frames in switches:
            with self.subTest(args=args):
                start = len(self.sb.frames())
                out, _ = self.ctl(*args, "--json", *self.tls_args)
                self.assertEqual(json.loads(out), {"response": 1})
                self.assertEqual(self.commands_since(start), frames)

        # A reader parameter not given is read first, over the same TLS.
        out, _ = self.ctl("set", "reader", "--dev-addr", "9", "--t-light", "4", "--json",
                          *self.tls_args)
        self.assertEqual(json.loads(out), {"response": 1})
        self.assertEqual(self.sb.sql("reader.db", "select devAddr from readerInfo where id=1"),
                         [{"devAddr": 9}])
        out, _ = self.ctl("set", "url", URL + "?site=2", "--json", *self.tls_args)
        self.assertEqual(json.loads(out), {"response": 1})
        out, _ = self.ctl("raw", '{"Command":"CMD_Unknown"}', *self.tls_args, status=1)
        self.assertEqual(json.loads(out), {"response": 0})

        # Each of readerctl's commands is audited with the peer and the
        # subject of alice's certificate.
        out, _ = self.ctl("events", "--json", *self.tls_args)
        audited = [e for e in json.loads(out)["Data"] if e["kind"] == "management"]
        self.assertEqual({(e["peer"], e["client"]) for e in audited},
                         {(PEER_IP, "/CN=alice")})
        commands = [e["command"] for e in audited]
        for command in ("CMD_GetReaderInfo", "CMD_CtrRelay", "CMD_CtrDevice",
                        "CMD_SetReaderInfo", "CMD_SetUrlAddr"):
            self.assertIn(command, commands)

        # events --follow over TLS: each new event as it comes (the light
        # switched from elsewhere is one), and Ctrl-C ends it with status 0.
        follow = subprocess.Popen(
            self.sb.in_peer(self.sb.emulator + [self.sb.readerctl_bin, "events", "--follow",
                                                "--json", "--after", str(audited[-1]["seq"])]
                            + self.tls_args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env={"PATH": SAFE_PATH})
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(follow.stdout), daemon=True)
        reader.start()
        try:
            # Stored after the --after seq: followed whenever the follow's
            # first request goes.
            self.ctl("light", *self.tls_args)
            lit = self.wait_until(
                lambda: [e for e in map(json.loads, list(lines))
                         if e.get("command") == "CMD_CtrLight"], 10, "the light's audit followed")
            self.assertEqual((lit[0]["peer"], lit[0]["client"]), (PEER_IP, "/CN=alice"))
        finally:
            # nsenter without a new PID namespace execs readerctl in its place.
            follow.send_signal(signal.SIGINT)
            status = follow.wait(10)
            reader.join(5)
        self.assertEqual(status, 0, follow.stderr.read())

        out, _ = self.ctl("set", "net", "--ip", DEVICE_IP, "--dns", "10.200.0.53", "--json",
                          *self.tls_args)
        self.assertEqual(json.loads(out), {"response": 1})
        self.wait_until(self.sb.reboots, 5, "no reboot recorded")

    def test_config_file_defaults_and_discover_over_tls(self):
        self.flash("--plain", "off")
        self.sb.start_readerd(ports=[("tcp", TLS_PORT), ("udp", UDP_PORT)])
        conf_home = os.path.join(self.pki, "config")
        os.makedirs(os.path.join(conf_home, "readerctl"))
        with open(os.path.join(conf_home, "readerctl", "readerctl.conf"), "w") as f:
            f.write("# the site's files\ntls = on\nca = %s\ncert = %s.crt\nkey = %s.key\n"
                    "timeout = 4\n" % (self.ca, self.client, self.client))
        env = {"XDG_CONFIG_HOME": conf_home}
        out, _ = self.ctl("get", "url", "--host", DEVICE_IP, env=env)
        self.assertEqual(out, URL + "\n")
        # --no-tls goes to the plain port as without the file: closed here.
        _, err = self.ctl("get", "url", "--host", DEVICE_IP, "--no-tls", env=env, status=3)
        self.assertIn("%s:%d: connect: Connection refused" % (DEVICE_IP, TCP_PORT), err)
        # HOME's .config when XDG_CONFIG_HOME is not set.
        os.rename(conf_home, os.path.join(self.pki, ".config"))
        out, _ = self.ctl("status", "--host", DEVICE_IP, env={"HOME": self.pki})
        self.assertIn("Version: ", out)

        out, _ = self.ctl("discover", "--wait", "0.5", "--tls", "--json", "--ca", self.ca,
                          "--cert", self.client + ".crt", "--key", self.client + ".key")
        found = json.loads(out)
        self.assertEqual([r["address"] for r in found], [DEVICE_IP])
        self.assertIn("Version", found[0]["Data"])
        out, _ = self.ctl("discover", "--wait", "0.5", env={"HOME": self.pki})
        self.assertRegex(out, r"^%s Version=\S+ " % DEVICE_IP.replace(".", r"\."))
        # Without TLS the list is as it always was.
        out, _ = self.ctl("discover", "--wait", "0.5")
        self.assertEqual(out, "%s\n" % DEVICE_IP)

        # A mistake in the file stops what it configures, before anything is
        # sent; help and the PKI do without it.
        conf = os.path.join(self.pki, ".config", "readerctl", "readerctl.conf")
        with open(conf, "w") as f:
            f.write("# meant to be on\ntls = of\n")
        start = len(self.sb.stdout())
        out, err = self.ctl("relay", "--host", DEVICE_IP, status=2, env={"HOME": self.pki})
        self.assertEqual((out, err), ("", "readerctl: %s:2: tls: must be on or off, not `of`\n"
                                      % conf))
        self.assertEqual(self.sb.stdout()[start:], [])
        self.ctl("--help", env={"HOME": self.pki})


class Refusals(TlsTest):

    def test_wrong_servers_certificates_and_files_are_refused(self):
        other = os.path.join(self.pki, "other")
        self.pki_cmd("init", other, "--name", "another site")
        self.pki_cmd("issue", "--dir", other, "--reader", "lobby", "--ip", DEVICE_IP)
        self.pki_cmd("issue", "--dir", self.site, "--reader", "hall", "--ip", "10.200.0.9")

        # The daemon with the certificate of another reader of the site: the
        # plain port stays open, and speaks no TLS.
        self.flash(reader="hall")
        self.sb.start_readerd(ports=[("tcp", TLS_PORT), ("tcp", TCP_PORT)])
        cases = [
            ([], "the reader's certificate is refused: IP address mismatch (it is not "
                 "made out to %s; --name NAME checks a name instead)" % DEVICE_IP),
            (["--name", "lobby"],
             "the reader's certificate is refused: hostname mismatch (it is not made out to "
             "lobby)"),
            (["--port", str(TCP_PORT)], "%s:%d: TLS: " % (DEVICE_IP, TCP_PORT)),
        ]
        for extra, line in cases:
            with self.subTest(extra=extra):
                out, err = self.ctl("get", "url", *extra, *self.tls_args, status=3)
                self.assertEqual(out, "")
                self.assertIn(line, err)
                self.assertEqual(err.count("\n"), 1, err)
        # The reader's name checks instead of the address when given.
        out, _ = self.ctl("get", "url", "--name", "hall", *self.tls_args)
        self.assertEqual(out, URL + "\n")

        # The daemon with a certificate of another site's CA.
        self.sb.kill_readerd()
        self.flash(site=other)
        self.sb.restart_readerd(ports=[("tcp", TLS_PORT)])
        before = len(self.tls_sessions())
        out, err = self.ctl("get", "url", *self.tls_args, status=3)
        self.assertEqual(out, "")
        # The daemon sends its chain with the other CA in it, so the reason
        # is that CA, self-signed, rather than an unknown issuer.
        self.assertRegex(err, r"the reader's certificate is refused: .* \(it is not from the CA "
                         r"of --ca %s\)\n$" % self.ca)
        # The daemon's line of that session may come after readerctl ended
        # (on a loaded machine it did): it must be in before counting below.
        deadline = time.monotonic() + 10
        while len(self.tls_sessions()) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.tls_sessions()), before + 1)

        # Files that cannot be ours are usage errors before any connection:
        # the daemon sees no TLS client at all.
        key = self.client + ".key"
        open_key = os.path.join(self.pki, "open.key")
        shutil.copy(key, open_key)
        os.chmod(open_key, 0o644)
        cases = [
            (["--key", open_key], "may be read by group or others; chmod 600 it"),
            (["--key", os.path.join(self.site, "readers", "lobby.key")],
             "is not the key of --cert"),
            (["--ca", key], "--ca %s: no CA certificate read" % key),
            (["--cert", "/nonexistent.crt"], "--cert /nonexistent.crt: no certificate read"),
        ]
        sessions = len(self.tls_sessions())
        for change, line in cases:
            with self.subTest(change=change):
                args = list(self.tls_args)
                args[args.index(change[0]) + 1] = change[1]
                _, err = self.ctl("get", "url", *args, status=2)
                self.assertIn(line, err)
        time.sleep(0.3)
        self.assertEqual(len(self.tls_sessions()), sessions)
