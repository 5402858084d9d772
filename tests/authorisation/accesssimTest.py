#!/usr/bin/env python3
"""The access service simulator's contract with its users: the listening
line, the log entry of a request, the scenario file read again for every
connection, the certificate kinds, the scenarios that act on the connection
(trickle, no-close, close-after-handshake, reset, reset-mid-reply), the TLS
versions it can be held to, and the refusal of a bad scenario.

Run as: accesssimTest.py PATH/TO/accesssim.py
"""

import gzip
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

SIM = None
PYTHON = sys.executable

LISTENING = re.compile(r"^accesssim: listening on (https?)://127\.0\.0\.1:(\d+)/ws/AccessGate\n$")
REQUEST_START = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} === request 1 from 127\.0\.0\.1:\d+ sni=(\S+)\n")
ANSWER = re.compile(r"\n\d\d:\d\d:\d\d\.\d{3} === answer 1: (.*)\n$")


class Served:
    """`accesssim.py serve` on a free loopback port."""

    def __init__(self, tmp, *args):
        self.log = os.path.join(tmp, "sim-%d.log" % time.monotonic_ns())
        self.proc = subprocess.Popen([PYTHON, SIM, "serve", "--listen", "127.0.0.1:0", "--log", self.log]
                                     + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.line = self.proc.stdout.readline().decode()
        m = LISTENING.match(self.line)
        self.scheme, self.port = (m.group(1), int(m.group(2))) if m else (None, None)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        rest = self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rest

    def read_log(self):
        with open(self.log, "rb") as f:
            return f.read()


def post(port, body, head=None, wrap=None, chunks=None):
    """Sends one request, returns the whole reply; `chunks` gets each piece
    as it came, with its time."""
    if head is None:
        head = (b"POST /ws/AccessGate HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n"
                b"Connection: close\r\n\r\n" % (port, len(body)))
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        if wrap:
            s = wrap(s)
        s.sendall(head + body)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            if chunks is not None:
                chunks.append((time.monotonic(), chunk))
            reply += chunk
        return reply
    finally:
        s.close()


def tls_client(pki, lowest=None, highest=None):
    """A client context trusting the test CA, held to the TLS versions given."""
    ctx = ssl.create_default_context(cafile=os.path.join(pki, "ca.crt"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        if lowest is not None:
            ctx.minimum_version = lowest
        if highest is not None:
            ctx.maximum_version = highest
    if lowest is not None and lowest < ssl.TLSVersion.TLSv1_2:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    return ctx


class AccesssimTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="accesssim-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def serve(self, *args):
        s = Served(self.tmp, *args)
        self.addCleanup(s.stop)
        self.assertIsNotNone(s.port, "listening line: %r" % s.line)
        return s

    def test_logs_the_request_verbatim_and_answers_by_scenario(self):
        s = self.serve("--scenario", "grant 101")
        self.assertEqual(s.scheme, "http")
        # Header spacing and case kept as sent; a body without a final line feed.
        body = b"<x>\xc3\xa9&#xA;</x>"
        head = (b"POST /ws/AccessGate HTTP/1.1\r\nhost:  127.0.0.1\r\nX-Odd:value \r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        reply = post(s.port, body, head)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        self.assertIn(b"<OpenRelay>true</OpenRelay><Color>Color:101</Color>", reply)
        log = s.read_log()
        m = REQUEST_START.match(log.decode("utf-8"))
        self.assertIsNotNone(m, log)
        self.assertEqual(m.group(1), "-")
        rest = log[m.end():]
        self.assertTrue(rest.startswith(head + body + b"\n"), rest)
        self.assertEqual(ANSWER.search(log.decode("utf-8")).group(1), "grant 101")

    def test_frames_the_body_as_the_scenario_says(self):
        def split(reply):
            head, _, body = reply.partition(b"\r\n\r\n")
            return head.split(b"\r\n")[1:], body

        def dechunk(data):
            out = b""
            while True:
                size, _, data = data.partition(b"\r\n")
                n = int(size, 16)
                if n == 0:
                    self.assertEqual(data, b"\r\n")
                    return out
                out, data = out + data[:n], data[n:]
                self.assertTrue(data.startswith(b"\r\n"))
                data = data[2:]

        plain_head, plain = split(post(self.serve("--scenario", "grant 101").port, b""))
        self.assertIn(b"Content-Length: %d" % len(plain), plain_head)
        cases = [("chunked 7 grant 101", b"Transfer-Encoding: chunked", dechunk),
                 ("no-length grant 101", None, lambda b: b),
                 ("gzip grant 101", b"Content-Encoding: gzip", gzip.decompress),
                 ("gzip chunked 5 grant 101", b"Content-Encoding: gzip",
                  lambda b: gzip.decompress(dechunk(b)))]
        for scenario, header, decode in cases:
            with self.subTest(scenario):
                head, body = split(post(self.serve("--scenario", scenario).port, b""))
                self.assertEqual(decode(body), plain)
                if header:
                    self.assertIn(header, head)
                if not scenario.startswith("gzip") or "chunked" in scenario:
                    self.assertFalse([h for h in head if h.startswith(b"Content-Length")], head)

        # Endless bodies: read 1 MiB of each, then hang up.
        for scenario in ("endless-chunked", "endless-no-length"):
            with self.subTest(scenario):
                s = self.serve("--scenario", scenario)
                conn = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                conn.sendall(b"POST /ws/AccessGate HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                got = b""
                while len(got) < 1 << 20:
                    chunk = conn.recv(65536)
                    self.assertTrue(chunk, "the endless body ended")
                    got += chunk
                conn.close()
                head, body = split(got)
                self.assertTrue(b"<Color>Color:101" in body[:1024], body[:1024])
                self.assertEqual(b"xxxx\r\n4000\r\nxxxx" in body, scenario == "endless-chunked")
                self.assertEqual(b"Transfer-Encoding: chunked" in head, scenario == "endless-chunked")
                self.assertFalse([h for h in head if h.startswith(b"Content-Length")], head)

    def test_reads_the_scenario_file_again_for_every_connection(self):
        scen = os.path.join(self.tmp, "scenario")
        with open(scen, "w") as f:
            f.write("refuse 000\nignored second line\n")
        s = self.serve("--scenario-file", scen, "--scenario", "grant 111")
        self.assertIn(b"<OpenRelay>false</OpenRelay><Color>Color:000</Color>", post(s.port, b"<x/>"))
        with open(scen, "w") as f:
            f.write("http 503\n")
        self.assertTrue(post(s.port, b"<x/>").startswith(b"HTTP/1.1 503 "))
        os.unlink(scen)
        self.assertIn(b"<Color>Color:111</Color>", post(s.port, b"<x/>"))

    def test_serves_https_and_logs_the_server_name(self):
        pki = os.path.join(self.tmp, "pki")
        subprocess.run([PYTHON, SIM, "make-ca", pki], check=True)
        subprocess.run([PYTHON, SIM, "make-cert", pki, "localhost"], check=True)
        s = self.serve("--cert", os.path.join(pki, "localhost.crt"), "--key", os.path.join(pki, "localhost.key"))
        self.assertEqual(s.scheme, "https")
        ctx = ssl.create_default_context(cafile=os.path.join(pki, "ca.crt"))
        reply = post(s.port, b"<x/>", wrap=lambda sock: ctx.wrap_socket(sock, server_hostname="localhost"))
        self.assertIn(b"<Color>Color:001</Color>", reply)
        m = REQUEST_START.match(s.read_log().decode("utf-8"))
        self.assertIsNotNone(m)
        self.assertEqual(m.group(1), "localhost")

    def test_makes_each_certificate_kind(self):
        pki = os.path.join(self.tmp, "pki")
        subprocess.run([PYTHON, SIM, "make-ca", pki], check=True)
        cases = [
            # kind, host, subject CN, SAN text, verifies against the test CA
            ("trusted", "localhost", "localhost", "DNS:localhost", True),
            ("trusted", "127.0.0.1", "127.0.0.1", "IP Address:127.0.0.1", True),
            ("self-signed", "localhost", "localhost", "DNS:localhost", False),
            ("untrusted-ca", "localhost", "localhost", "DNS:localhost", False),
            ("expired", "localhost", "localhost", "DNS:localhost", False),
            ("wrong-host", "localhost", "other.invalid", "DNS:other.invalid", True),
            ("wildcard-only", "localhost", "accesssim wildcard-only", "DNS:*", True),
            ("dash-match", "localhost", "accesssim dash-match", "DNS:localhos-", True),
            ("cn-only", "localhost", "localhost", "DNS:other.invalid", True),
            ("wildcard", "svc.readerd.test", "*.readerd.test", "DNS:*.readerd.test", True),
            ("no-san", "localhost", "localhost", None, True),
        ]
        for kind, host, cn, san, verifies in cases:
            with self.subTest(kind=kind, host=host):
                name = "%s-%s" % (kind, host)
                subprocess.run([PYTHON, SIM, "make-cert", pki, host, "--kind", kind, "--name", name], check=True)
                crt = os.path.join(pki, name + ".crt")
                self.assertTrue(os.path.exists(os.path.join(pki, name + ".key")))
                text = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-text"], check=True,
                                      capture_output=True, text=True).stdout
                self.assertRegex(text, r"Subject: CN ?= ?%s\n" % re.escape(cn))
                if san is None:
                    self.assertNotIn("Subject Alternative Name", text)
                else:
                    self.assertRegex(text, r"Subject Alternative Name: *\n *%s\n" % re.escape(san))
                done = subprocess.run(["openssl", "verify", "-CAfile", os.path.join(pki, "ca.crt"), crt],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode == 0, verifies, done.stdout + done.stderr)

    def make_pki(self):
        pki = os.path.join(self.tmp, "pki")
        subprocess.run([PYTHON, SIM, "make-ca", pki], check=True)
        subprocess.run([PYTHON, SIM, "make-cert", pki, "localhost"], check=True)
        return pki

    def serve_tls(self, pki, *args):
        return self.serve("--cert", os.path.join(pki, "localhost.crt"),
                          "--key", os.path.join(pki, "localhost.key"), *args)

    def test_trickles_the_reply_a_byte_at_a_time(self):
        pki = self.make_pki()
        gap = 0.005
        plain = self.serve("--scenario", "trickle 5 refuse 010")
        tls = self.serve_tls(pki, "--scenario", "trickle 5")
        for name, port, wrap, content in (
                ("http", plain.port, None, b"<OpenRelay>false</OpenRelay><Color>Color:010</Color>"),
                ("https", tls.port, lambda sock: tls_client(pki).wrap_socket(sock, server_hostname="localhost"),
                 b"<Color>Color:001</Color>")):
            with self.subTest(name):
                chunks = []
                start = time.monotonic()
                reply = post(port, b"<x/>", wrap=wrap, chunks=chunks)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
                self.assertIn(content, reply)
                # Over TLS the record's bytes are trickled: at least as many
                # gaps as the reply has bytes, the record then read whole.
                self.assertGreaterEqual(chunks[-1][0] - start, gap * (len(reply) - 1))
                if wrap is None:
                    self.assertGreater(len(chunks), len(reply) // 2)

    def test_holds_the_connection_after_the_reply_with_no_close(self):
        pki = self.make_pki()
        s = self.serve_tls(pki, "--scenario", "no-close")
        sock = tls_client(pki).wrap_socket(socket.create_connection(("127.0.0.1", s.port), timeout=10),
                                           server_hostname="localhost")
        sock.sendall(b"POST /ws/AccessGate HTTP/1.1\r\nContent-Length: 4\r\n\r\n<x/>")
        reply = b""
        while b"</SOAP-ENV:Envelope>" not in reply:
            chunk = sock.recv(65536)
            self.assertTrue(chunk, reply)
            reply += chunk
        sock.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            sock.recv(65536)
        sock.close()

    def test_closes_right_after_the_handshake(self):
        pki = self.make_pki()
        s = self.serve_tls(pki, "--scenario", "close-after-handshake")
        sock = tls_client(pki).wrap_socket(socket.create_connection(("127.0.0.1", s.port), timeout=10),
                                           server_hostname="localhost")
        try:
            got = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            got = b""
        sock.close()
        self.assertEqual(got, b"")
        deadline = time.monotonic() + 10
        while b"close-after-handshake" not in s.read_log() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertRegex(s.read_log().decode(),
                         r"^\d\d:\d\d:\d\d\.\d{3} === connection 1 from 127\.0\.0\.1:\d+ sni=localhost: "
                         r"close-after-handshake\n$")

    def test_resets_the_connection_at_once_with_reset(self):
        # A reset, not an orderly close: the caller's read fails with
        # ECONNRESET instead of seeing the end of the stream.
        pki = self.make_pki()
        for name, s, wrap in (
                ("http", self.serve("--scenario", "reset"), None),
                ("https", self.serve_tls(pki, "--scenario", "reset"),
                 lambda sock: tls_client(pki).wrap_socket(sock, server_hostname="localhost"))):
            with self.subTest(name):
                with self.assertRaises((ConnectionResetError, ssl.SSLError)):
                    post(s.port, b"<x/>", wrap=wrap)
                deadline = time.monotonic() + 10
                while b"reset" not in s.read_log() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertRegex(s.read_log().decode(),
                                 r"^\d\d:\d\d:\d\d\.\d{3} === connection 1 from 127\.0\.0\.1:\d+ sni=-: "
                                 r"reset\n$")

    def test_resets_the_connection_halfway_through_the_reply(self):
        pki = self.make_pki()
        # Python's TLS layer reports the reset under the TLS stream as an
        # EOF in violation of the protocol: no TLS close came.
        for name, s, wrap, content, ending in (
                ("http", self.serve("--scenario", "reset-mid-reply refuse 010"), None, b"Color:010",
                 ConnectionResetError),
                ("https", self.serve_tls(pki, "--scenario", "reset-mid-reply"),
                 lambda sock: tls_client(pki).wrap_socket(sock, server_hostname="localhost",
                                                          suppress_ragged_eofs=False),
                 b"Color:001", (ConnectionResetError, ssl.SSLEOFError))):
            with self.subTest(name):
                chunks = []
                with self.assertRaises(ending):
                    post(s.port, b"<x/>", wrap=wrap, chunks=chunks)
                got = b"".join(c for _, c in chunks)
                head, sep, body = got.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), got)
                self.assertTrue(sep, got)
                length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
                # The first half of the body came, whole TLS records over
                # TLS; the half with the answer in it never did.
                self.assertEqual(len(body), length // 2, got)
                self.assertNotIn(content, body)
                self.assertEqual(ANSWER.search(s.read_log().decode("utf-8")).group(1),
                                 "reset-mid-reply" + (" refuse 010" if name == "http" else ""))

    def test_speaks_only_the_tls_versions_it_is_held_to(self):
        pki = self.make_pki()
        v = ssl.TLSVersion
        cases = [
            # server options, client lowest and highest, version agreed (None: refused)
            (["--tls-max", "1.1"], v.TLSv1, None, "TLSv1.1"),
            (["--tls-max", "1.1"], v.TLSv1_2, None, None),
            (["--tls-max", "1.2"], None, None, "TLSv1.2"),
            (["--tls-min", "1.3"], None, None, "TLSv1.3"),
            (["--tls-min", "1.3"], None, v.TLSv1_2, None),
        ]
        for args, lowest, highest, agreed in cases:
            with self.subTest(args=args, lowest=lowest, highest=highest):
                s = self.serve_tls(pki, *args)
                raw = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                try:
                    sock = tls_client(pki, lowest, highest).wrap_socket(raw, server_hostname="localhost")
                    got = sock.version()
                    sock.close()
                except ssl.SSLError:
                    got = None
                    raw.close()
                self.assertEqual(got, agreed)

    def test_refuses_a_bad_scenario_at_start(self):
        done = subprocess.run([PYTHON, SIM, "serve", "--listen", "127.0.0.1:0", "--scenario", "grant"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, "")
        self.assertIn("grant COLOR", done.stderr)


if __name__ == "__main__":
    SIM = sys.argv.pop(1)
    unittest.main(verbosity=2)
