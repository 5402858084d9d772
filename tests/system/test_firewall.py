"""The management network (packaging/readerd-firewall and its nftables rule
set) around the real readerd in its sandbox: with it enabled only hosts of
that network reach TCP 8001 and UDP 8000, every other host's packets to them
are dropped, and all other traffic is left alone; the setting outlives the
table (it is loaded again at start) until it is disabled.

The LAN beside the device carries two hosts: the peer's own address
(PEER_IP, inside the management network) and a second one it is given
(OUTSIDE, not in it)."""

import json
import socket
import struct
import threading

from sandbox import DEVICE_IP, PEER_IP, TCP_PORT, UDP_PORT
from systemtest import SandboxTest

MANAGEMENT_NET = "10.200.0.0/30"   # the device (.1) and the peer (.2)
OUTSIDE = "10.200.0.9"
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
SEARCH = json.dumps({"Command": "CMD_SearchReader", "Data": "RevEdizar Request"}).encode()
SEARCH_ANSWER = b"RevEdizar Response"
GET_INFO = b'{"Command":"CMD_GetReaderInfo"}'
# A dropped SYN gets no answer at all; an open port answers at once.
CONNECT_WAIT = 1.5


class FirewallTest(SandboxTest):

    def setUp(self):
        super().setUp()
        self.sb.add_peer_address(OUTSIDE)

    def tcp_served(self, source):
        """Whether the command server answers a request from `source` (an
        address of the peer), or from the device itself (None)."""
        where = "device" if source is None else "peer"
        try:
            s = self.sb.connect_tcp(where, source=source, timeout=CONNECT_WAIT)
        except socket.timeout:
            return False
        try:
            s.sendall(GET_INFO)
            s.settimeout(5)
            return b'"response":\t1' in s.recv(4096)
        finally:
            s.close()

    def udp_answered(self, source):
        """Whether a discovery request sent from `source` to the device gets
        the discovery answer (a broadcast to the request's port)."""
        s = self.sb.socket("peer", kind=socket.SOCK_DGRAM)
        try:
            s.bind(("0.0.0.0", 0))
            info = struct.pack("@i4s4s", 0, socket.inet_aton(source), bytes(4))
            s.sendmsg([SEARCH], [(socket.IPPROTO_IP, IP_PKTINFO, info)], 0,
                       (DEVICE_IP, UDP_PORT))
            s.settimeout(CONNECT_WAIT)
            try:
                while True:
                    data, _ = s.recvfrom(2048)
                    if data == SEARCH_ANSWER:
                        return True
            except socket.timeout:
                return False
        finally:
            s.close()

    def reach(self):
        """{source: (TCP served, UDP answered)} for both hosts of the LAN."""
        return {src: (self.tcp_served(src), self.udp_answered(src)) for src in (PEER_IP, OUTSIDE)}

    def other_port_reached_from_outside(self):
        """Whether a TCP service of the device on another port (8002) takes
        a connection from OUTSIDE."""
        listener = self.sb.socket("device")
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", 8002))
        listener.listen(1)
        accepted = []
        t = threading.Thread(target=lambda: accepted.append(listener.accept()[0]), daemon=True)
        t.start()
        try:
            s = self.sb.connect_tcp("peer", port=8002, source=OUTSIDE, timeout=CONNECT_WAIT)
            s.close()
            t.join(2)
            return bool(accepted)
        except socket.timeout:
            return False
        finally:
            for c in accepted:
                c.close()
            listener.close()

    def defaults(self):
        return self.sb.read_etc("default/readerd").decode()

    def test_only_the_management_network_reaches_the_ports(self):
        self.assertEqual(self.reach(), {PEER_IP: (True, True), OUTSIDE: (True, True)},
                         "before: every host is served")
        self.sb.firewall("enable", MANAGEMENT_NET)
        self.assertEqual(self.reach(), {PEER_IP: (True, True),
                                        OUTSIDE: (False, False)})
        self.assertTrue(self.tcp_served(None), "the board's own tools (loopback) are served")
        self.assertTrue(self.other_port_reached_from_outside(),
                        "traffic to other ports is left alone")
        # The daemon's own traffic (the access check on loopback) goes on.
        i, frames = self.card_reply_then("4D3C2B1A")
        self.assertEqual([f for f in frames[i + 1:] if f.direction == "rx"][0].opcode, 0x97)
        self.assertIn("MANAGEMENT_NET=%s\n" % MANAGEMENT_NET, self.defaults())
        status = self.sb.firewall("status")
        self.assertEqual(status.stdout.decode(),
                         "management network: %s (table inet readerd loaded)\n" % MANAGEMENT_NET)

    def test_disable_lets_every_host_in_again(self):
        self.sb.firewall("enable", MANAGEMENT_NET)
        self.sb.firewall("disable")
        self.assertEqual(self.reach(), {PEER_IP: (True, True), OUTSIDE: (True, True)})
        self.assertIn("MANAGEMENT_NET=\n", self.defaults())
        self.assertNotIn("readerd", self.sb.run_device(["nft", "list", "tables"]).stdout.decode())
        self.assertEqual(self.sb.firewall("status").stdout.decode(),
                         "management network: off (table inet readerd not loaded)\n")

    def test_the_setting_is_loaded_again_at_start(self):
        self.sb.firewall("enable", MANAGEMENT_NET)
        # As after a reboot: the kernel has no table, the setting is kept.
        self.sb.run_device(["nft", "delete", "table", "inet", "readerd"])
        self.assertEqual(self.sb.firewall("status", check=False).returncode, 1,
                         "status: set but not loaded")
        self.assertTrue(self.tcp_served(OUTSIDE))
        # What the unit's ExecStartPre and the init script run, twice: a
        # second load replaces the table, it does not add to it.
        self.sb.firewall("apply")
        self.sb.firewall("apply")
        self.assertEqual(self.reach(), {PEER_IP: (True, True), OUTSIDE: (False, False)})
        rules = self.sb.run_device(["nft", "list", "table", "inet", "readerd"]).stdout.decode()
        self.assertEqual(rules.count("tcp dport 8001 accept"), 1, rules)
        self.assertEqual(self.sb.firewall("status").returncode, 0)

    def test_what_is_no_ipv4_network_is_refused(self):
        self.sb.firewall("enable", MANAGEMENT_NET)
        cases = ["10.200.0.0/33", "300.1.1.0/24", "10.200.0/24", "10.200.0.0/24/1",
                 "10.200.0.0/", "any", "fe80::/64", "10.200.0.0/24; flush ruleset"]
        for net in cases:
            with self.subTest(net=net):
                r = self.sb.firewall("enable", net, check=False)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("not an IPv4 network", r.stderr.decode())
        # The earlier setting and its table stand.
        self.assertIn("MANAGEMENT_NET=%s\n" % MANAGEMENT_NET, self.defaults())
        self.assertEqual(self.reach(), {PEER_IP: (True, True), OUTSIDE: (False, False)})
        # An address alone is a network of one host.
        self.sb.firewall("enable", OUTSIDE)
        self.assertEqual(self.reach(), {PEER_IP: (False, False), OUTSIDE: (True, True)})
