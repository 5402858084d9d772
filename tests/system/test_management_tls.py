"""Management that only its owners can use, in the real readerd: the TLS
listener of [management] seen from the LAN with independent clients
(Python's ssl module, openssl s_client) and readerctl, the plain ports it
closes, and relay = off. One sandbox serves every check: the daemon is started with
one configuration, then again with another."""

import json
import os
import socket
import ssl
import time
import warnings

import mtls_pki
from sandbox import DEVICE_IP, PEER_IP, TCP_PORT, UDP_PORT
from systemtest import POLL, SandboxTest, device_frame, frame

TLS_PORT = 8444  # not the default: the firewall must read it from the file
PLAIN_ZERO = b'{\n\t"response":\t0\n}'
PLAIN_ONE = b'{\n\t"response":\t1\n}'
KEY = "/etc/readerd/management.key"
SEARCH = b'{"Command":"CMD_SearchReader","Data":"RevEdizar Request"}'
TLS_ONLY = (b"[management]\ntls = on\ntls_port = 8444\nplain = off\nudp_set_net = off\n"
            b"relay = off\n")
UDP_CLOSED = b"[management]\ntls = on\nudp_set_net = off\ndiscovery = off\n"


class ManagementOverTls(SandboxTest):
    sandbox_options = {"start_daemon": False, "state_dir": True}

    def setUp(self):
        super().setUp()
        self.pki = self.sb.path("mtls")
        mtls_pki.make_site(self.pki, DEVICE_IP)
        self.sb.run_device(["mkdir", "-p", "/etc/readerd"])
        for name, on_device in (("reader.crt", "management.crt"), ("reader.key", "management.key"),
                                ("site-ca.crt", "client-ca.crt")):
            with open(os.path.join(self.pki, name), "rb") as f:
                self.sb.write_etc("readerd/" + on_device, f.read())
        self.sb.run_device(["chmod", "600", KEY])

    def tls(self, requests, cert="anna", tls11=False):
        """Connects from the peer with the client certificate `cert` (None:
        none) and sends each request, reading its reply until the daemon is
        quiet for 0.5 s. Gives the replies, None for one that did not come
        (the session refused or ended); None alone when the handshake failed."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(os.path.join(self.pki, "site-ca.crt"))
        if cert is not None:
            ctx.load_cert_chain(os.path.join(self.pki, cert + ".crt"),
                                os.path.join(self.pki, cert + ".key"))
        if tls11:
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            with warnings.catch_warnings():  # deprecated: which is the point
                warnings.simplefilter("ignore", DeprecationWarning)
                ctx.minimum_version = ssl.TLSVersion.TLSv1_1
                ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        s = self.sb.socket("peer")
        s.settimeout(5)
        s.connect((DEVICE_IP, TLS_PORT))
        try:
            t = ctx.wrap_socket(s, server_hostname=DEVICE_IP)
        except (ssl.SSLError, OSError):
            s.close()
            return None
        replies = []
        try:
            for request in requests:
                try:
                    t.sendall(request.encode())
                    t.settimeout(5)
                    reply = t.recv(65536)
                    t.settimeout(0.5)
                    try:
                        while reply:
                            more = t.recv(65536)
                            if not more:
                                break
                            reply += more
                    except socket.timeout:
                        pass
                except (ssl.SSLError, OSError):
                    reply = None
                replies.append(reply or None)
                if reply is None:
                    break
        finally:
            t.close()
        return replies

    def reader_commands_since(self, start):
        return [f.data for f in self.sb.frames()[start:] if f.direction == "rx" and f.data != POLL]

    def udp_peer(self):
        s = self.sb.socket("peer", socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(("0.0.0.0", 0))
        s.settimeout(1.5)
        return s

    def log_has(self, text, timeout=5):
        return self.sb.wait_stdout(lambda line: text in line, timeout) is not None

    def test_only_owners_manage_and_the_closed_ports_stay_closed(self):
        self.sb.write_etc("readerd/readerd.conf", TLS_ONLY)
        self.sb.start_readerd(ports=[("tcp", TLS_PORT), ("udp", UDP_PORT)])
        self.assertTrue(self.log_has("TLS management listening on TCP 8444, clients of "
                                     "/etc/readerd/client-ca.crt"))

        # plain = off: nothing listens on TCP 8001.
        self.assertFalse(self.sb.listening("tcp", TCP_PORT))
        with self.assertRaises(ConnectionRefusedError):
            self.sb.connect_tcp("peer").close()

        # Refused, each with its line and no request served.
        refused = [
            ("no certificate", {"cert": None}, "peer did not return a certificate"),
            ("another CA's", {"cert": "stranger"}, "unable to get local issuer certificate"),
            ("expired", {"cert": "expired"}, "certificate has expired"),
            ("not yet valid", {"cert": "early"}, "certificate is not yet valid"),
            ("TLS 1.1", {"tls11": True}, "unsupported protocol"),
        ]
        for name, how, why in refused:
            with self.subTest(name):
                replies = self.tls(['{"Command":"CMD_GetUrlAddr"}'], **how)
                self.assertIn(replies, (None, [None]))
                self.assertTrue(self.log_has("TLS client %s refused: " % PEER_IP), name)
                self.assertTrue(self.log_has(why), name)
            # readerctl with the same certificate (it has none of its own to
            # leave out, and speaks no TLS 1.1): refused by the daemon for
            # the same reason, which readerctl says in one line, status 3.
            if how.get("cert"):
                with self.subTest(name, client="readerctl"):
                    since = len(self.sb.stdout())
                    cert = os.path.join(self.pki, how["cert"])
                    r = self.sb.readerctl([
                        "get", "url", "--tls", "--ca", os.path.join(self.pki, "site-ca.crt"),
                        "--cert", cert + ".crt", "--key", cert + ".key", "--host", DEVICE_IP,
                        "--port", str(TLS_PORT)])
                    self.assertEqual((r.returncode, r.stdout), (3, ""), r.stderr)
                    self.assertIn("the reader refused the TLS session (", r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                    self.assertIsNotNone(self.sb.wait_stdout(
                        lambda line: ("TLS client %s refused: " % PEER_IP) in line
                        and why in line, 5, since), name)
        # openssl s_client, without a certificate, gets no reply either.
        done = self.sb.run_peer(
            ["timeout", "10", "openssl", "s_client", "-connect", "%s:%d" % (DEVICE_IP, TLS_PORT),
             "-CAfile", os.path.join(self.pki, "site-ca.crt"), "-quiet", "-no_ign_eof"],
            check=False, input=b'{"Command":"CMD_GetUrlAddr"}')
        self.assertNotIn(b'"response"', done.stdout)
        self.assertFalse(any("CMD_GetUrlAddr" in line for line in self.sb.stdout()))

        # The owner's client: the plain port's replies, byte for byte.
        start = len(self.sb.frames())
        replies = self.tls([
            '{"Command":"CMD_GetUrlAddr"}',
            '{"Command":"CMD_CtrRelay"}',
            '{"Command":"CMD_CtrDevice","Data":{"Light":1,"Buzzer":0,"Relay":1}}',
            '{"Command":"CMD_CtrDevice","Data":{"Light":2,"Buzzer":1,"Relay":0}}',
        ])
        self.assertEqual(replies, [
            b'{\n\t"response":\t1,\n\t"Data":\t"https://access.test/ws/AccessGate"\n}',
            PLAIN_ZERO, PLAIN_ZERO, PLAIN_ONE])
        self.assertTrue(self.log_has("TLS client %s connected: /CN=installer-anna" % PEER_IP))
        # relay = off: no relay frame reached the reader, the light did.
        sent = self.reader_commands_since(start)
        self.assertNotIn(frame(0x93), sent)
        self.assertNotIn(device_frame(1, 0, 1), sent)
        self.assertIn(device_frame(2, 1, 0), sent)
        self.assertTrue(self.log_has("CMD_CtrRelay refused: relay = off in [management]"))
        self.assertTrue(self.log_has("CMD_CtrDevice refused: relay = off in [management]"))

        # udp_set_net = off: a change with the right OldIP changes nothing.
        before = self.sb.read_etc("eth0-setting")
        u = self.udp_peer()
        u.sendto(json.dumps({"Command": "CMD_SetNetConf", "Data": {
            "OldIP": DEVICE_IP, "IP": "10.200.0.77", "Mask": "", "Gateway": "", "DNS": "",
            "MAC": ""}}).encode(), (DEVICE_IP, UDP_PORT))
        self.assertTrue(self.log_has("CMD_SetNetConf over UDP ignored: udp_set_net = off"))
        self.assertEqual(self.sb.read_etc("eth0-setting"), before)
        self.assertEqual(self.sb.reboots(), [])
        # ... while discovery, still on, answers.
        u.sendto(SEARCH, (DEVICE_IP, UDP_PORT))
        self.assertEqual(u.recvfrom(64)[0], b"RevEdizar Response")
        u.close()

        # Every command over TLS is a management event with the peer and
        # the certificate's subject, queries and refused ones too.
        def audited():
            got = self.tls(['{"Command":"CMD_GetEvents","Data":{"After":0,"Max":100}}'])
            events = json.loads(got[0])["Data"] if got and got[0] else []
            mine = [e for e in events if e["kind"] == "management"]
            return mine if len(mine) >= 4 else None
        events = self.wait_until(audited, 10, "the TLS commands were not all audited")
        self.assertEqual([e["command"] for e in events[:4]],
                         ["CMD_GetUrlAddr", "CMD_CtrRelay", "CMD_CtrDevice", "CMD_CtrDevice"])
        for e in events:
            self.assertEqual((e["peer"], e["client"]), (PEER_IP, "/CN=installer-anna"))

        # The management network's rule set covers the TLS port: with a
        # network that leaves the peer out, its connection goes unanswered.
        self.sb.firewall("enable", DEVICE_IP + "/32")
        rules = self.sb.run_device(["nft", "list", "table", "inet", "readerd"]).stdout.decode()
        self.assertIn("tcp dport %d counter" % TLS_PORT, rules)
        with self.assertRaises(socket.timeout):
            s = self.sb.socket("peer")
            s.settimeout(1.5)
            try:
                s.connect((DEVICE_IP, TLS_PORT))
            finally:
                s.close()
        self.sb.firewall("disable")

        # Started again: both UDP commands off, and a key others may read.
        self.sb.kill_readerd(timeout=5)
        self.sb.write_etc("readerd/readerd.conf", UDP_CLOSED)
        self.sb.run_device(["chmod", "644", KEY])
        self.sb.restart_readerd(ports=[("tcp", TCP_PORT)])
        self.assertFalse(self.sb.listening("tcp", 8443))
        self.assertIsNotNone(self.sb.wait_stdout(
            lambda line: ("key %s is open to group or others (mode 0644" % KEY) in line
            and "TLS stays closed" in line, 5))
        time.sleep(0.3)
        self.assertFalse(self.sb.listening("tcp", 8443))
        self.assertFalse(self.sb.listening("udp", UDP_PORT))
        u = self.udp_peer()
        u.sendto(SEARCH, (DEVICE_IP, UDP_PORT))
        with self.assertRaises((socket.timeout, ConnectionRefusedError)):
            u.recvfrom(64)
        u.close()
        # Plain as configured (on), and the relay with its default.
        start = len(self.sb.frames())
        self.assertEqual(self.management('{"Command":"CMD_CtrRelay"}', where="peer"), PLAIN_ONE)
        self.assertIn(frame(0x93), self.reader_commands_since(start))
