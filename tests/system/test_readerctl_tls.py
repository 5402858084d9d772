"""readerctl over TLS against the real readerd: a site PKI made with
`readerctl pki`, and an independent TLS terminator (Python's ssl module, in
the device's namespace) that requires a client certificate of the site CA
and forwards each session to the daemon's plain port. Every subcommand with
--tls --json and its exit status, the defaults of readerctl.conf, discover
--tls, and the servers readerctl must refuse: another CA's certificate, a
certificate made out to another address or name, a server that refuses our
certificate, and one that speaks no TLS."""

import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading

from sandbox import DEVICE_IP, SAFE_PATH
from systemtest import POLL, SandboxTest, device_frame, frame

TLS_PORT = 8443


class Terminator:
    """A TLS listener on the device at `port` with the reader certificate
    `base`.crt/.key that requires a client certificate from `client_ca` and
    pipes each session to the daemon's TCP 8001. `forward` False: the
    handshake alone, no request served."""

    def __init__(self, sb, port, base, client_ca, forward=True):
        self.sb = sb
        self.forward = forward
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(base + ".crt", base + ".key")
        self.ctx.verify_mode = ssl.CERT_REQUIRED
        self.ctx.load_verify_locations(client_ca)
        self.listener = sb.socket("device")
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("0.0.0.0", port))
        self.listener.listen(8)
        self.subjects = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        # shutdown wakes the accept() that a close alone leaves waiting.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        try:
            conn.settimeout(5)
            tls = self.ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        subject = dict(x[0] for x in tls.getpeercert()["subject"])
        self.subjects.append(subject.get("commonName"))
        if not self.forward:
            tls.close()
            return
        plain = self.sb.connect_tcp("device")
        try:
            ends = [tls, plain]
            while True:
                ready = [tls] if tls.pending() else select.select(ends, [], [], 5)[0]
                if not ready:
                    return
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (plain if end is tls else tls).sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            plain.close()
            try:
                tls.close()
            except OSError:
                pass


class TlsTest(SandboxTest):

    def setUp(self):
        super().setUp()
        self.pki = tempfile.mkdtemp(prefix="readerctl-pki-")
        self.addCleanup(shutil.rmtree, self.pki, True)
        self.site = os.path.join(self.pki, "site")
        self.pki_cmd("init", self.site)
        self.pki_cmd("issue", "--dir", self.site, "--reader", "lobby", "--ip", DEVICE_IP)
        self.pki_cmd("issue", "--dir", self.site, "--client", "alice")
        self.ca = os.path.join(self.site, "ca.crt")
        self.client = os.path.join(self.site, "clients", "alice")
        self.tls_args = ["--tls", "--ca", self.ca, "--cert", self.client + ".crt",
                         "--key", self.client + ".key", "--host", DEVICE_IP]

    def pki_cmd(self, *args):
        r = subprocess.run(self.sb.emulator + [self.sb.readerctl_bin, "pki"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env={"PATH": SAFE_PATH})
        self.assertEqual(r.returncode, 0, r.stderr)

    def terminator(self, port=TLS_PORT, base=None, client_ca=None, forward=True):
        t = Terminator(self.sb, port, base or os.path.join(self.site, "readers", "lobby"),
                       client_ca or self.ca, forward)
        self.addCleanup(t.close)
        return t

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


class Subcommands(TlsTest):
    # The event store, so that `events` has events to give.
    sandbox_options = {"state_dir": True}

    def test_every_tcp_subcommand_over_tls_with_json(self):
        t = self.terminator()
        self.sb.reader("params 05 0A 03 00")
        url = "https://access.test/ws/AccessGate"
        queries = [
            (["get", "reader"], {"response": 1, "Data": {
                "devAddr": 7, "tRelay": 5, "tLight": 10, "tBuzzer": 3, "Status": 0}}),
            (["get", "url"], {"response": 1, "Data": url}),
            (["raw", '{"Command":"CMD_GetUrlAddr"}'], {"response": 1, "Data": url}),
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
        out, _ = self.ctl("set", "url", url + "?site=2", "--json", *self.tls_args)
        self.assertEqual(json.loads(out), {"response": 1})
        out, err = self.ctl("raw", '{"Command":"CMD_Unknown"}', *self.tls_args, status=1)
        self.assertEqual(json.loads(out), {"response": 0})
        out, _ = self.ctl("set", "net", "--ip", DEVICE_IP, "--dns", "10.200.0.53", "--json",
                          *self.tls_args)
        self.assertEqual(json.loads(out), {"response": 1})
        self.wait_until(self.sb.reboots, 5, "no reboot recorded")
        self.assertEqual(set(t.subjects), {"alice"})

    def test_config_file_defaults_and_discover_over_tls(self):
        self.terminator()
        conf_home = os.path.join(self.pki, "config")
        os.makedirs(os.path.join(conf_home, "readerctl"))
        with open(os.path.join(conf_home, "readerctl", "readerctl.conf"), "w") as f:
            f.write("# the site's files\ntls = on\nca = %s\ncert = %s.crt\nkey = %s.key\n"
                    "timeout = 4\n" % (self.ca, self.client, self.client))
        env = {"XDG_CONFIG_HOME": conf_home}
        out, _ = self.ctl("get", "url", "--host", DEVICE_IP, env=env)
        self.assertEqual(out, "https://access.test/ws/AccessGate\n")
        # --no-tls goes to the plain port as without the file.
        out, _ = self.ctl("get", "url", "--host", DEVICE_IP, "--no-tls", env=env)
        self.assertEqual(out, "https://access.test/ws/AccessGate\n")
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
        self.pki_cmd("issue", "--dir", other, "--client", "mallory")
        self.pki_cmd("issue", "--dir", self.site, "--reader", "hall", "--ip", "10.200.0.9")
        readers = os.path.join(self.site, "readers")
        ours = self.terminator()
        self.terminator(8444, base=os.path.join(other, "readers", "lobby"))
        self.terminator(8445, base=os.path.join(readers, "hall"))
        self.terminator(8446, client_ca=os.path.join(other, "ca.crt"))
        cases = [
            ("8444", [], "the reader's certificate is refused: unable to get local issuer "
                         "certificate (it is not from the CA of --ca %s)" % self.ca),
            ("8445", [], "the reader's certificate is refused: IP address mismatch (it is not "
                         "made out to %s; --name NAME checks a name instead)" % DEVICE_IP),
            ("8445", ["--name", "lobby"],
             "the reader's certificate is refused: hostname mismatch (it is not made out to "
             "lobby)"),
            ("8446", [], "the reader refused the TLS session ("),
            ("8001", [], "%s:8001: TLS: " % DEVICE_IP),
        ]
        for port, extra, line in cases:
            with self.subTest(port=port, extra=extra):
                out, err = self.ctl("get", "url", "--port", port, *extra, *self.tls_args,
                                    status=3)
                self.assertEqual(out, "")
                self.assertIn(line, err)
                self.assertEqual(err.count("\n"), 1, err)
        # The reader's name checks instead of the address when given.
        out, _ = self.ctl("get", "url", "--port", "8445", "--name", "hall", *self.tls_args)
        self.assertEqual(out, "https://access.test/ws/AccessGate\n")
        # Another CA's client certificate is refused by the terminator.
        mallory = os.path.join(other, "clients", "mallory")
        _, err = self.ctl("get", "url", "--tls", "--ca", self.ca, "--cert", mallory + ".crt",
                          "--key", mallory + ".key", "--host", DEVICE_IP, "--port", "8443",
                          status=3)
        self.assertIn("the reader refused the TLS session (", err)

        # Files that cannot be ours are usage errors before any connection
        # (the terminator on 8443 would serve the request).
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
        sessions = len(ours.subjects)
        for change, line in cases:
            with self.subTest(change=change):
                args = list(self.tls_args)
                args[args.index(change[0]) + 1] = change[1]
                _, err = self.ctl("get", "url", *args, status=2)
                self.assertIn(line, err)
        self.assertEqual(len(ours.subjects), sessions)
