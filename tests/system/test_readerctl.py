"""readerctl, the management tool, against the real readerd in its sandbox,
run from the LAN beside the device (the peer namespace): every subcommand
with its readable and --json output, what reaches the reader and the files,
and each exit status (a closed port for an unreachable reader, tiny fake
servers for silent and malformed replies); provision and check on a board
image's files."""

import json
import os
import socket
import tempfile
import threading

from sandbox import DEVICE_IP, PEER_IP
from systemtest import POLL, SandboxTest, device_frame, frame

HOST = ["--host", DEVICE_IP]
DEFAULT_NET = "IP=10.200.0.1\nMask=255.255.255.0\nGateway=10.200.0.2\nDNS=10.200.0.2\nMAC=02:00:00:00:00:01\n"


class ReaderctlTest(SandboxTest):

    def ctl(self, *args, status=0):
        """Runs readerctl in the peer namespace; checks its exit status and
        gives (stdout, stderr)."""
        r = self.sb.readerctl(list(args))
        self.assertEqual(r.returncode, status, "readerctl %s: %s%s"
                         % (" ".join(args), r.stdout, r.stderr))
        return r.stdout, r.stderr

    def commands_since(self, start):
        return [f.data for f in self.sb.frames()[start:]
                if f.direction == "rx" and f.data != POLL]

    def fake_server(self, reply, close_after=True):
        """A one-connection command server in the peer namespace at
        127.0.0.1: reads the request, sends `reply` (None: nothing) and, with
        `close_after`, closes. Gives its port and the request it got."""
        listener = self.sb.socket("peer")
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        got = {}

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(3)
                try:
                    got["request"] = conn.recv(4096)
                except socket.timeout:
                    pass
                if reply is not None:
                    conn.sendall(reply)
                if not close_after:
                    conn.settimeout(5)
                    try:
                        conn.recv(1)  # until the client goes
                    except OSError:
                        pass
            listener.close()

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        self.addCleanup(t.join, 10)
        return listener.getsockname()[1], got


class Queries(ReaderctlTest):

    def test_get_reader_net_and_url_readable_and_as_json(self):
        self.sb.reader("params 05 0A 03 00")
        out, _ = self.ctl("get", "reader", *HOST)
        self.assertEqual(out, "devAddr: 7\ntRelay: 5\ntLight: 10\ntBuzzer: 3\nStatus: 0\n")
        out, _ = self.ctl("get", "reader", "--json", *HOST)
        self.assertEqual(json.loads(out), {"response": 1, "Data": {
            "devAddr": 7, "tRelay": 5, "tLight": 10, "tBuzzer": 3, "Status": 0}})

        out, _ = self.ctl("get", "net", *HOST)
        self.assertEqual(out, "IP: 10.200.0.1\nMask: 255.255.255.0\nGateway: 10.200.0.2\n"
                              "DNS: 10.200.0.2\nMAC: 02:00:00:00:00:01\n")
        out, _ = self.ctl("get", "net", "--json", *HOST)
        self.assertEqual(json.loads(out)["Data"]["Gateway"], PEER_IP)

        out, _ = self.ctl("get", "url", *HOST)
        self.assertEqual(out, "https://access.test/ws/AccessGate\n")
        out, _ = self.ctl("get", "url", "--json", *HOST)
        self.assertEqual(json.loads(out),
                         {"response": 1, "Data": "https://access.test/ws/AccessGate"})

    def test_raw_sends_any_request_and_shows_the_reply_as_json(self):
        out, _ = self.ctl("raw", '{"Command":"CMD_GetUrlAddr"}', *HOST)
        self.assertEqual(json.loads(out),
                         {"response": 1, "Data": "https://access.test/ws/AccessGate"})
        out, err = self.ctl("raw", '{"Command":"CMD_Unknown"}', *HOST, status=1)
        self.assertEqual(json.loads(out), {"response": 0})
        self.assertIn("replied 0", err)

    def test_discover_lists_the_reader_once(self):
        out, _ = self.ctl("discover", "--wait", "0.5")
        self.assertEqual(out, "%s\n" % DEVICE_IP)
        out, _ = self.ctl("discover", "--wait", "0.5", "--json", "--interface", "veth1")
        self.assertEqual(json.loads(out), [DEVICE_IP])
        # Nobody on that port: no reader, status 3.
        out, err = self.ctl("discover", "--wait", "0.5", "--port", "8999", status=3)
        self.assertEqual(out, "")
        self.assertIn("no reader answered", err)
        _, err = self.ctl("discover", "--interface", "nosuch0", status=3)
        self.assertIn("nosuch0", err)


class Commands(ReaderctlTest):

    def test_switches_and_device_reach_the_reader(self):
        cases = [
            (["light"], [frame(0x94)]),
            (["buzzer"], [frame(0x92)]),
            (["relay"], [frame(0x93)]),
            (["device", "--light", "3", "--buzzer", "1", "--relay", "0"],
             [device_frame(3, 1, 0)]),
        ]
        for args, frames in cases:
            with self.subTest(args=args):
                start = len(self.sb.frames())
                out, _ = self.ctl(*(args + HOST))
                self.assertEqual(out, "done\n")
                self.assertEqual(self.commands_since(start), frames)
        out, _ = self.ctl("relay", "--json", *HOST)
        self.assertEqual(json.loads(out), {"response": 1})

    def test_failed_reader_command_exits_1(self):
        self.sb.reader("error 93 05 1")
        out, err = self.ctl("relay", *HOST, status=1)
        self.assertEqual(out, "")
        self.assertIn("replied 0", err)

    def test_set_reader_changes_only_what_is_named(self):
        self.sb.reader("params 05 0A 03 00")
        out, _ = self.ctl("set", "reader", "--dev-addr", "-12", "--t-light", "4", *HOST)
        self.assertEqual(out, "stored\n")
        self.assertEqual(self.sb.sql("reader.db", "select devAddr from readerInfo where id=1"),
                         [{"devAddr": -12}])
        out, _ = self.ctl("get", "reader", *HOST)
        self.assertEqual(out, "devAddr: -12\ntRelay: 5\ntLight: 4\ntBuzzer: 3\nStatus: 0\n")
        out, _ = self.ctl("set", "reader", "--dev-addr", "9", "--t-relay", "1", "--t-light", "2",
                          "--t-buzzer", "3", "--status", "1", "--json", *HOST)
        self.assertEqual(json.loads(out), {"response": 1})
        out, _ = self.ctl("get", "reader", *HOST)
        self.assertEqual(out, "devAddr: 9\ntRelay: 1\ntLight: 2\ntBuzzer: 3\nStatus: 1\n")

    def test_set_url_stores_it_and_a_refused_one_exits_1(self):
        url = "https://access.test:8443/ws/AccessGate?site='a';b"
        out, _ = self.ctl("set", "url", url, *HOST)
        self.assertEqual(out, "stored\n")
        self.assertEqual(self.sb.sql("reader.db", "select serverUrl from readerInfo where id=1"),
                         [{"serverUrl": url}])
        out, err = self.ctl("set", "url", "ftp://evil.test/ws", *HOST, status=1)
        self.assertEqual(out, "")
        self.assertIn("`ftp://evil.test/ws` is not an http:// or https:// URL", err)
        out, _ = self.ctl("get", "url", *HOST)
        self.assertEqual(out, url + "\n")


class NetworkChange(ReaderctlTest):

    def test_set_net_stores_says_the_reader_restarts_and_waits_back(self):
        # The sandbox keeps its address (the reboot is only recorded), so the
        # reader is back at once at the address it keeps.
        out, _ = self.ctl("set", "net", "--ip", DEVICE_IP, "--dns", "10.200.0.53",
                          "--wait-back", "10", *HOST)
        self.assertEqual(out, "stored; the reader restarts to apply the new settings\n"
                              "the reader answers again at %s\n" % DEVICE_IP)
        self.wait_until(self.sb.reboots, 5, "no reboot recorded")
        self.assertEqual(self.sb.read_etc("eth0-setting").decode(),
                         DEFAULT_NET.replace("DNS=10.200.0.2", "DNS=10.200.0.53"))

    def test_wait_back_for_an_address_that_never_answers_exits_3(self):
        out, err = self.ctl("set", "net", "--ip", "10.200.0.9", "--wait-back", "1.5", *HOST,
                            status=3)
        self.assertEqual(out, "stored; the reader restarts to apply the new settings\n")
        self.assertIn("did not answer at 10.200.0.9", err)
        self.assertIn("IP=10.200.0.9\n", self.sb.read_etc("eth0-setting").decode())

    def test_refused_value_exits_1_and_stores_nothing(self):
        _, err = self.ctl("set", "net", "--ip", "10.200.0.010", "--json", *HOST, status=1)
        self.assertIn("--ip `10.200.0.010`: its value is not a dotted IPv4 address", err)
        self.assertEqual(self.sb.read_etc("eth0-setting").decode(), DEFAULT_NET)
        self.assertEqual(self.sb.reboots(), [])

    def test_udp_form_is_unanswered_and_taken_only_with_the_right_old_ip(self):
        out, _ = self.ctl("set", "net", "--udp", "--old-ip", "10.200.0.99", "--dns",
                          "10.200.0.53")
        self.assertIn("never answered", out)
        out, _ = self.ctl("set", "net", "--udp", "--old-ip", DEVICE_IP, "--dns", "10.200.0.53",
                          "--host", DEVICE_IP)
        self.assertIn("never answered", out)
        self.wait_until(self.sb.reboots, 5, "no reboot recorded")
        self.assertEqual(len(self.sb.reboots()), 1, "only the second datagram is taken")
        self.assertEqual(self.sb.read_etc("eth0-setting").decode(),
                         DEFAULT_NET.replace("DNS=10.200.0.2", "DNS=10.200.0.53"))


class ExitStatus(ReaderctlTest):

    def test_usage_errors_exit_2(self):
        for args in (["get", "reader"], ["frobnicate"], ["set", "reader", "--dev-addr", "x"] + HOST,
                     ["get", "reader", "--host", "reader.invalid"]):
            with self.subTest(args=args):
                out, err = self.ctl(*args, status=2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("readerctl: "), err)
        out, _ = self.ctl("--help")
        self.assertIn("set net --udp", out)

    def test_unreachable_reader_exits_3(self):
        # A closed port beside the device, and a closed port of the device.
        for host, port in ((PEER_IP, "9"), (DEVICE_IP, "8002")):
            with self.subTest(host=host, port=port):
                out, err = self.ctl("get", "reader", "--host", host, "--port", port, status=3)
                self.assertEqual(out, "")
                self.assertIn("%s:%s: connect: Connection refused" % (host, port), err)

    def test_silent_server_exits_3(self):
        port, got = self.fake_server(None, close_after=False)
        _, err = self.ctl("get", "url", "--host", "127.0.0.1", "--port", str(port),
                          "--timeout", "1", status=3)
        self.assertIn("no reply", err)
        self.assertEqual(json.loads(got["request"]), {"Command": "CMD_GetUrlAddr"})

    def test_malformed_replies_exit_4(self):
        cases = [
            (["get", "url"], b"HTTP/1.0 400 Bad Request\r\n\r\n", "not a JSON object"),
            (["get", "reader"], b'{"response":1}', "no reader information"),
            (["light"], b'{"response":"yes"}', 'no "response" of 1 or 0'),
        ]
        for args, reply, says in cases:
            with self.subTest(reply=reply):
                port, _ = self.fake_server(reply)
                out, err = self.ctl(*(args + ["--host", "127.0.0.1", "--port", str(port)]),
                                    status=4)
                self.assertEqual(out, "")
                self.assertIn("malformed reply: " + says, err)

    def test_reply_read_until_its_silence(self):
        # A reply in two bursts 100 ms apart is one reply; the server keeps
        # the connection open, so the silence ends it.
        listener = self.sb.socket("peer")
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.recv(4096)
                conn.sendall(b'{"response":1,')
                threading.Event().wait(0.1)
                conn.sendall(b'"Data":"https://a.test/ws"}')
                conn.settimeout(5)
                try:
                    conn.recv(1)
                except OSError:
                    pass
            listener.close()
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        self.addCleanup(t.join, 10)
        out, _ = self.ctl("get", "url", "--host", "127.0.0.1", "--port",
                          str(listener.getsockname()[1]))
        self.assertEqual(out, "https://a.test/ws\n")


class BoardImage(ReaderctlTest):

    def test_provision_then_check_and_a_broken_board(self):
        with tempfile.TemporaryDirectory(prefix="readerctl-image-") as root:
            out, _ = self.ctl("provision", "--root", root, "--url", "https://gate.test/ws",
                              "--dev-addr", "7", "--ip", "192.168.7.10")
            self.assertEqual(out, "provisioned %s/etc: eth0-setting reader.db card.db\n" % root)
            out, _ = self.ctl("check", "--root", root)
            self.assertIn("sound", out)
            _, err = self.ctl("provision", "--root", root, status=2)
            self.assertIn("exists; --force replaces it", err)
            self.ctl("provision", "--root", root, "--force")

            with open(os.path.join(root, "etc", "eth0-setting"), "w") as f:
                f.write("IP=192.168.7.10\nMask=255.255.255.0\n")
            os.unlink(os.path.join(root, "etc", "card.db"))
            out, _ = self.ctl("check", "--root", root, status=1)
            self.assertEqual(out.splitlines(), [
                "%s/etc/eth0-setting: 2 lines; the daemon needs five (IP, Mask, Gateway, DNS, "
                "MAC)" % root,
                "%s/etc/card.db: missing" % root,
            ])
            _, err = self.ctl("provision", "--root", root, "--force", "--url",
                              "https://gate.test/" + "p" * 300, status=2)
            self.assertIn("--url is 318 bytes long", err)

    def test_the_sandbox_board_was_provisioned_sound(self):
        # The device's own files, made by readerctl provision, pass check.
        out, _ = self.ctl("check", "--root", self.sb.path("provision"))
        self.assertIn("sound", out)
