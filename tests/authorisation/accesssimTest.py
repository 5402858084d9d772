#!/usr/bin/env python3
"""The access service simulator's contract with its users: the listening
line, the log entry of a request, the scenario file read again for every
connection, the certificate kinds, and the refusal of a bad scenario.

Run as: accesssimTest.py PATH/TO/accesssim.py
"""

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


def post(port, body, head=None, wrap=None):
    """Sends one request, returns the whole reply."""
    if head is None:
        head = (b"POST /ws/AccessGate HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n"
                b"Connection: close\r\n\r\n" % (port, len(body)))
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if wrap:
        s = wrap(s)
    s.sendall(head + body)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply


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

    def test_refuses_a_bad_scenario_at_start(self):
        done = subprocess.run([PYTHON, SIM, "serve", "--listen", "127.0.0.1:0", "--scenario", "grant"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, "")
        self.assertIn("grant COLOR", done.stderr)


if __name__ == "__main__":
    SIM = sys.argv.pop(1)
    unittest.main(verbosity=2)
