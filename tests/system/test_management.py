"""The management ports of the real readerd in its sandbox: the command server
(TCP 8001) with its exact reply bytes and the reader frames each command
causes, the network change and its recorded reboot, request framing, the
discovery server (UDP 8000) seen from the LAN beside the device, the "OldIP"
guard, bad input on both ports, and TCP keepalive on accepted connections."""

import ctypes
import json
import os
import re
import socket
import struct
import time

from sandbox import DEVICE_IP, PEER_IP, TCP_PORT, UDP_PORT, _clock_of_day
from systemtest import POLL, SandboxTest, device_frame, frame

CARD4 = "4D3C2B1A"
SO_TIMESTAMP = getattr(socket, "SO_TIMESTAMP", 29)
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def plain(n):
    return b'{\n\t"response":\t%d\n}' % n


def reader_info_reply(dev_addr, r, l, b, s):
    return ('{\n\t"response":\t1,\n\t"Data":\t{\n\t\t"devAddr":\t%d,\n\t\t"tRelay":\t%d,\n'
            '\t\t"tLight":\t%d,\n\t\t"tBuzzer":\t%d,\n\t\t"Status":\t%d\n\t}\n}'
            % (dev_addr, r, l, b, s)).encode()


def net_conf_reply(ip, mask, gateway, dns, mac):
    return ('{\n\t"response":\t1,\n\t"Data":\t{\n\t\t"IP":\t"%s",\n\t\t"Mask":\t"%s",\n'
            '\t\t"Gateway":\t"%s",\n\t\t"DNS":\t"%s",\n\t\t"MAC":\t"%s"\n\t}\n}'
            % (ip, mask, gateway, dns, mac)).encode()


def url_reply(json_string):
    return ('{\n\t"response":\t1,\n\t"Data":\t%s\n}' % json_string).encode()


PROVISIONED_NET = b"IP=10.200.0.1\nMask=255.255.255.0\nGateway=10.200.0.2\nDNS=10.200.0.2\nMAC=02:00:00:00:00:01\n"


def recv_until_quiet(s, first_timeout=10, quiet=0.6):
    """What arrives on `s`: the first bytes within `first_timeout`, then
    everything until the server has been quiet for `quiet` seconds."""
    s.settimeout(first_timeout)
    try:
        data = s.recv(65536)
    except socket.timeout:
        return b""
    s.settimeout(quiet)
    try:
        while True:
            more = s.recv(65536)
            if not more:
                break
            data += more
    except (socket.timeout, ConnectionResetError):
        pass
    return data


class ManagementTest(SandboxTest):

    def reader_commands_since(self, start):
        """Frames other than polls that the daemon sent since frame `start`."""
        return [f.data for f in self.sb.frames()[start:]
                if f.direction == "rx" and f.data != POLL]

    def request(self, text, where="device"):
        """One request on a connection of its own; gives the reply bytes and
        the reader frames it caused."""
        start = len(self.sb.frames())
        reply = self.management(text, where)
        return reply, self.reader_commands_since(start)

    def udp_socket(self, port=0):
        s = self.sb.socket("peer", socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        s.bind(("0.0.0.0", port))
        return s

    def receive_datagram(self, s, timeout):
        """(payload, source, destination address) of the next datagram, or
        None within `timeout`."""
        s.settimeout(timeout)
        try:
            data, ancillary, _, source = s.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            return None
        destination = None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                destination = socket.inet_ntoa(value[8:12])  # ipi_addr: the header's
        return data, source, destination

    def card_flow_goes_on(self):
        """A card presented now is checked and its answer shown."""
        i, frames = self.card_reply_then(CARD4)
        following = [f for f in frames[i + 1:] if f.direction == "rx"]
        self.assertEqual(following[0].opcode, 0x97, "the card's answer is shown")


class CommandTable(ManagementTest):
    """Each command of the command server: its reply byte for byte, and the
    frame it has the reader service loop send."""

    def test_reader_commands_send_their_frames(self):
        cases = [
            ('{"Command":"CMD_CtrBuzzer"}', frame(0x92)),
            ('{"Command":"CMD_CtrBuzzer","Data":{"on":0}}', frame(0x92)),
            ('{"Command":"CMD_CtrRelay"}', frame(0x93)),
            ('{"Command":"CMD_CtrLight"}', frame(0x94)),
            ('{"Command":"CMD_CtrDevice","Data":{"Light":3,"Buzzer":1,"Relay":0}}',
             device_frame(3, 1, 0)),
            ('{"command":"CMD_CtrDevice","DATA":{"light":258,"buzzer":-1,"relay":true}}',
             device_frame(2, 255, 1)),
        ]
        for request, sent in cases:
            with self.subTest(request=request):
                reply, frames = self.request(request)
                self.assertEqual(reply, plain(1))
                self.assertEqual(frames, [sent])

    def test_set_then_get_reader_info(self):
        # Member rules on the way: 300 -> 44, 2.9 -> 2, -1 -> 255, true -> 1.
        reply, frames = self.request('{"Command":"CMD_SetReaderInfo","Data":{"devAddr":-12,'
                                     '"tRelay":300,"tLight":2.9,"tBuzzer":-1,"Status":true}}')
        self.assertEqual(reply, plain(1))
        self.assertEqual(frames, [frame(0x90, bytes([44, 2, 255, 0, 1, 1]))])
        self.assertEqual(self.sb.sql("reader.db", "select devAddr from readerInfo where id=1"),
                         [{"devAddr": -12}])
        # The reader answers 0x91 with the parameters it now holds.
        reply, frames = self.request('{"Command":"CMD_GetReaderInfo"}')
        self.assertEqual(frames, [frame(0x91)])
        self.assertEqual(reply, reader_info_reply(-12, 44, 2, 255, 1))

    def test_get_reader_info_reports_what_the_reader_holds(self):
        self.sb.reader("params 05 0A 03 00")
        reply, _ = self.request('{"Command":"CMD_GetReaderInfo"}')
        self.assertEqual(reply, reader_info_reply(7, 5, 10, 3, 0))

    def test_failed_reader_command_replies_zero_and_the_next_reply_is_its_own(self):
        self.sb.reader("error 93 05 1")
        out = len(self.sb.stdout())
        reply, frames = self.request('{"Command":"CMD_CtrRelay"}')
        self.assertEqual(reply, plain(0))
        self.assertEqual(frames, [frame(0x93)])
        self.assertIsNotNone(self.sb.wait_stdout("Control reader relay error: 05", 5, out))
        reply, _ = self.request('{"Command":"CMD_GetUrlAddr"}')
        self.assertEqual(reply, url_reply('"https://access.test/ws/AccessGate"'))
        reply, _ = self.request('{"Command":"CMD_GetNetConf"}')
        self.assertEqual(reply, net_conf_reply("10.200.0.1", "255.255.255.0", "10.200.0.2",
                                               "10.200.0.2", "02:00:00:00:00:01"))

    def test_set_reader_info_whose_reader_command_fails_still_stores_the_address(self):
        self.sb.reader("error 90 02 1")
        reply, _ = self.request('{"Command":"CMD_SetReaderInfo","Data":{"devAddr":99,'
                                '"tRelay":1,"tLight":1,"tBuzzer":1,"Status":0}}')
        self.assertEqual(reply, plain(0))
        self.assertEqual(self.sb.sql("reader.db", "select devAddr from readerInfo where id=1"),
                         [{"devAddr": 99}])

    def test_service_url_is_stored_and_read_back(self):
        url = "https://access.test:8443/ws/AccessGate?site='a';b"
        reply, frames = self.request('{"Command":"CMD_SetUrlAddr","Data":"%s"}' % url)
        self.assertEqual(reply, plain(1))
        self.assertEqual(frames, [])
        self.assertEqual(self.sb.sql("reader.db", "select serverUrl from readerInfo where id=1"),
                         [{"serverUrl": url}])
        reply, _ = self.request('{"Command":"CMD_GetUrlAddr"}')
        self.assertEqual(reply, url_reply('"%s"' % url))  # the slashes are not escaped

    def test_service_url_that_is_no_usable_url_is_refused(self):
        # Not UTF-8 (a Latin-1 byte, a surrogate), a space, another scheme:
        # refused and logged, and the stored URL's reply stays valid JSON.
        out = len(self.sb.stdout())
        for url in [b"https://evil.test/\xe4", b"https://evil.test/\xed\xa0\x80",
                    b"https://evil.test/a b", b"ftp://evil.test/ws"]:
            with self.subTest(url=url):
                reply, _ = self.request(b'{"Command":"CMD_SetUrlAddr","Data":"%s"}' % url)
                self.assertEqual(reply, plain(0))
        refused = [line for line in self.sb.stdout()[out:] if "refused" in line]
        self.assertEqual(refused, ["CMD_SetUrlAddr refused: not an http:// or https:// URL of "
                                   "printable UTF-8 without spaces"] * 4)
        self.assertEqual(self.sb.sql("reader.db", "select serverUrl from readerInfo where id=1"),
                         [{"serverUrl": "https://access.test/ws/AccessGate"}])
        reply, _ = self.request('{"Command":"CMD_GetUrlAddr"}')
        self.assertEqual(json.loads(reply.decode("utf-8")),
                         {"response": 1, "Data": "https://access.test/ws/AccessGate"})

    def test_service_url_too_long_for_the_access_check_is_refused(self):
        url = "https://access.test/" + "p" * 300
        reply, _ = self.request('{"Command":"CMD_SetUrlAddr","Data":"%s"}' % url)
        self.assertEqual(reply, plain(0))
        self.assertEqual(self.sb.sql("reader.db", "select serverUrl from readerInfo where id=1"),
                         [{"serverUrl": "https://access.test/ws/AccessGate"}])

    def test_requests_that_name_no_command_get_plain_zero(self):
        for request in ['{"Command":"cmd_getnetconf"}', '{}', '{"Command":8001}',
                        'CMD_GetNetConf', '{"Command":"CMD_SearchReader","Data":"RevEdizar Request"}']:
            with self.subTest(request=request):
                reply, frames = self.request(request)
                self.assertEqual(reply, plain(0))
                self.assertEqual(frames, [])

    def test_connection_and_each_request_are_logged(self):
        request = '{"Command":"CMD_GetUrlAddr"}'
        out = len(self.sb.stdout())
        self.management(request, where="peer")
        got = self.sb.wait_stdout(request, 5, out)
        self.assertIsNotNone(got)
        self.assertEqual(self.sb.stdout()[out:got[0] + 1],
                         ["Server accept client connect %s" % PEER_IP, request])


class NetworkChange(ManagementTest):
    """A stored network change is answered, then the board is restarted with
    "reboot" (recorded by the sandbox); a failed one restarts nothing."""

    def test_change_is_stored_answered_then_rebooted(self):
        s = self.sb.connect_tcp("peer")
        try:
            # The kernel's arrival time of the reply, free of this test's own
            # scheduling delays.
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
            s.sendall(b'{"Command":"CMD_SetNetConf","Data":{"IP":"10.200.0.9","Mask":"",'
                      b'"Gateway":"","DNS":"10.200.0.53","MAC":""}}')
            s.settimeout(10)
            reply, ancillary, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(struct.calcsize("ll")))
            self.assertEqual(reply, plain(1))
            replied_at = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP:
                    seconds, micros = struct.unpack("ll", value[:struct.calcsize("ll")])
                    replied_at = seconds + micros / 1e6
            self.assertIsNotNone(replied_at)
            self.wait_until(self.sb.reboots, 5, "no reboot recorded")
            # The restart comes 50 ms after the reply (the log has ms steps).
            rebooted_at = _clock_of_day(self.sb.reboots()[0].split()[0])
            self.assertGreaterEqual(rebooted_at - replied_at, 0.049)
            # The server goes on serving the same connection meanwhile.
            s.sendall(b'{"Command":"CMD_GetNetConf"}')
            self.assertEqual(recv_until_quiet(s), net_conf_reply(
                "10.200.0.9", "255.255.255.0", "10.200.0.2", "10.200.0.53", "02:00:00:00:00:01"))
        finally:
            s.close()
        self.assertEqual(self.sb.read_etc("eth0-setting"),
                         b"IP=10.200.0.9\nMask=255.255.255.0\nGateway=10.200.0.2\n"
                         b"DNS=10.200.0.53\nMAC=02:00:00:00:00:01\n")
        reboots = self.sb.reboots()
        self.assertEqual(len(reboots), 1, reboots)
        self.assertRegex(reboots[0], r"^\d\d:\d\d:\d\d\.\d{3} reboot $")

    def test_all_empty_rewrites_the_same_settings_and_reboots(self):
        reply, _ = self.request('{"Command":"CMD_SetNetConf","Data":{"IP":"","Mask":"",'
                                '"Gateway":"","DNS":"","MAC":""}}')
        self.assertEqual(reply, plain(1))
        self.wait_until(self.sb.reboots, 5, "no reboot recorded")
        self.assertEqual(self.sb.read_etc("eth0-setting"), PROVISIONED_NET)

    def test_failed_change_replies_zero_and_does_not_reboot(self):
        cases = [
            # A member missing.
            '{"Command":"CMD_SetNetConf","Data":{"IP":"10.200.0.9","Mask":"","Gateway":"","DNS":""}}',
            # Longer than the settings file can hold: refused, not cut.
            '{"Command":"CMD_SetNetConf","Data":{"IP":"%s","Mask":"","Gateway":"","DNS":"","MAC":""}}'
            % ("1" * 64),
            # A line feed would split the line and shift every setting after it.
            '{"Command":"CMD_SetNetConf","Data":{"IP":"10.0.0.1\\nMask=0","Mask":"","Gateway":"",'
            '"DNS":"","MAC":""}}',
            # What a network start-up that sources the file would run as root.
            '{"Command":"CMD_SetNetConf","Data":{"IP":"10.200.0.1;touch /tmp/x;$(id)","Mask":"",'
            '"Gateway":"","DNS":"","MAC":""}}',
            '{"Command":"CMD_SetNetConf","Data":{"IP":"","Mask":"a b\\rc","Gateway":"","DNS":"",'
            '"MAC":""}}',
            '{"Command":"CMD_SetNetConf","Data":{"IP":"","Mask":"","Gateway":"","DNS":"",'
            '"MAC":"02:00:00:00:00:01;reboot"}}',
        ]
        out = len(self.sb.stdout())
        for request in cases:
            with self.subTest(request=request[:60]):
                reply, _ = self.request(request)
                self.assertEqual(reply, plain(0))
        self.assertEqual(self.sb.read_etc("eth0-setting"), PROVISIONED_NET)
        # Each refused value is logged by its member's name, never the value.
        self.assertEqual([line for line in self.sb.stdout()[out:] if "refused" in line],
                         ["CMD_SetNetConf refused: IP is not a dotted IPv4 address"] * 3 +
                         ["CMD_SetNetConf refused: Mask is not a dotted IPv4 address",
                          "CMD_SetNetConf refused: MAC is not six hex pairs separated by ':'"])
        time.sleep(0.3)
        self.assertEqual(self.sb.reboots(), [])

    def test_change_without_a_settings_file_replies_zero_and_does_not_reboot(self):
        self.sb.run_device(["rm", "/etc/eth0-setting"])
        reply, _ = self.request('{"Command":"CMD_SetNetConf","Data":{"IP":"10.200.0.9","Mask":"",'
                                '"Gateway":"","DNS":"","MAC":""}}')
        self.assertEqual(reply, plain(0))
        self.assertEqual(self.sb.run_device(["test", "-e", "/etc/eth0-setting"],
                                            check=False).returncode, 1, "nothing is created")
        reply, _ = self.request('{"Command":"CMD_GetNetConf"}')
        self.assertEqual(reply, plain(0))
        time.sleep(0.3)
        self.assertEqual(self.sb.reboots(), [])


class PortTaken(ManagementTest):
    """A management port already in use ends the daemon at start-up with
    exit status -1 (255 as the shell sees it) and the server's message."""

    sandbox_options = {"start_daemon": False}
    expect_daemon_running = False

    def start_with_port_taken(self, kind, port):
        holder = self.sb.socket("device", socket.AF_INET, kind)
        holder.bind(("0.0.0.0", port))
        if kind == socket.SOCK_STREAM:
            holder.listen(1)
        try:
            daemon = self.sb.start_readerd(wait_ready=False)
            self.assertEqual(daemon.wait(10), 255)
            daemon.stdout.join(5)
            daemon.stderr.join(5)
        finally:
            holder.close()

    def test_command_port_in_use(self):
        self.start_with_port_taken(socket.SOCK_STREAM, TCP_PORT)
        self.assertEqual(self.log_after_start(), ["Server bind failed"])  # no line end, on stdout
        self.assertEqual(self.sb.stderr(), [])

    def test_discovery_port_in_use(self):
        self.start_with_port_taken(socket.SOCK_DGRAM, UDP_PORT)
        self.assertEqual(self.sb.stderr(), ["Server bind failed: Address already in use"])
        self.assertEqual(self.log_after_start(), [])


class Framing(ManagementTest):
    """A request is one burst: it ends at a pause of 200 ms or at 1024 bytes."""

    def test_two_requests_within_200ms_are_read_as_one(self):
        start = len(self.sb.frames())
        s = self.sb.connect_tcp()
        try:
            s.sendall(b'{"Command":"CMD_CtrRelay"}')
            time.sleep(0.03)
            s.sendall(b'{"Command":"CMD_CtrLight"}')
            self.assertEqual(recv_until_quiet(s, quiet=1.0), plain(1), "one reply")
        finally:
            s.close()
        self.assertEqual(self.reader_commands_since(start), [frame(0x93)], "only the first ran")

    def test_a_burst_of_1500_bytes_is_two_requests(self):
        first = b'{"Command":"CMD_CtrRelay"}'.ljust(1024, b" ")
        second = b'{"Command":"CMD_CtrLight"}'.ljust(476, b" ")
        start = len(self.sb.frames())
        out = len(self.sb.stdout())
        s = self.sb.connect_tcp()
        try:
            s.sendall(first + second)
            self.assertEqual(recv_until_quiet(s, quiet=1.5), plain(1) + plain(1))
        finally:
            s.close()
        self.assertEqual(self.reader_commands_since(start), [frame(0x93), frame(0x94)])
        # Each request is printed whole, followed by a line feed.
        self.assertIsNotNone(self.sb.wait_stdout(second.decode(), 5, out))
        self.assertIn(first.decode(), self.sb.stdout()[out:])

    def test_a_request_of_exactly_1024_bytes_is_handled_whole(self):
        request = b'{"Command":"CMD_CtrBuzzer"}'.ljust(1024, b"\t")
        reply, frames = self.request(request)
        self.assertEqual(reply, plain(1))
        self.assertEqual(frames, [frame(0x92)])

    def test_clients_are_served_one_after_another(self):
        # While one client holds the server without sending, the next waits in
        # the listen queue, and is served as soon as the first has gone.
        first = self.sb.connect_tcp()
        second = self.sb.connect_tcp()
        try:
            second.sendall(b'{"Command":"CMD_GetUrlAddr"}')
            self.assertEqual(recv_until_quiet(second, first_timeout=1.0), b"")
            first.close()
            self.assertEqual(recv_until_quiet(second),
                             url_reply('"https://access.test/ws/AccessGate"'))
        finally:
            first.close()
            second.close()


class ClientBound(ManagementTest):
    """The command server serves one client at a time; a client that has
    not completed a request within 10 s of its connection or of its last
    reply is dropped, and the next one is served."""

    def test_idle_client_is_dropped_after_10_s_and_the_next_is_served(self):
        out = len(self.sb.stdout())
        start = time.monotonic()
        holder = self.sb.connect_tcp("peer")
        waiting = self.sb.connect_tcp()
        try:
            waiting.sendall(b'{"Command":"CMD_GetUrlAddr"}')
            reply = recv_until_quiet(waiting, first_timeout=30)
            served_after = time.monotonic() - start
            self.assertEqual(reply, url_reply('"https://access.test/ws/AccessGate"'))
            self.assertGreaterEqual(served_after, 10.0)
            self.assertLess(served_after, 20.0)
            holder.settimeout(1)
            self.assertEqual(holder.recv(16), b"", "the daemon has closed the holder's connection")
        finally:
            holder.close()
            waiting.close()
        self.assertIn("Client %s dropped: no complete request within 10 s" % PEER_IP,
                      self.sb.stdout()[out:])


class Discovery(ManagementTest):
    """CMD_SearchReader from the LAN beside the device: the answer is a
    broadcast to 255.255.255.255 at the requester's port, from a fresh socket
    of the device, exactly 18 bytes."""

    SEARCH = b'{"Command":"CMD_SearchReader","Data":"RevEdizar Request"}'

    def test_answer_is_broadcast_to_the_requesters_port(self):
        for destination in (DEVICE_IP, "255.255.255.255"):
            with self.subTest(sent_to=destination):
                requester = self.udp_socket()
                bystander = self.udp_socket()
                try:
                    requester.sendto(self.SEARCH, (destination, UDP_PORT))
                    got = self.receive_datagram(requester, 5)
                    self.assertIsNotNone(got, "no answer")
                    data, source, to = got
                    self.assertEqual(data, b"RevEdizar Response")
                    self.assertEqual(len(data), 18)
                    self.assertEqual(to, "255.255.255.255")
                    self.assertEqual(source[0], DEVICE_IP)
                    self.assertNotEqual(source[1], UDP_PORT, "sent from a fresh socket")
                    self.assertIsNone(self.receive_datagram(requester, 0.3), "one answer")
                    self.assertIsNone(self.receive_datagram(bystander, 0.1),
                                      "only the requester's port gets it")
                finally:
                    requester.close()
                    bystander.close()

    def test_other_requests_get_no_answer(self):
        requester = self.udp_socket()
        try:
            for request in [b'{"Command":"CMD_SearchReader","Data":"revedizar request"}',
                            b'{"Command":"CMD_SearchReader","Data":"RevEdizar Request!"}',
                            b'{"Command":"CMD_SearchReader"}',
                            b'{"Command":"CMD_GetNetConf"}',
                            b"RevEdizar Request"]:
                requester.sendto(request, (DEVICE_IP, UDP_PORT))
            self.assertIsNone(self.receive_datagram(requester, 1.0))
            # A member name in upper case is still understood.
            requester.sendto(b'{"COMMAND":"CMD_SearchReader","DATA":"RevEdizar Request"}',
                             (DEVICE_IP, UDP_PORT))
            self.assertIsNotNone(self.receive_datagram(requester, 5))
        finally:
            requester.close()

    def test_a_request_from_port_8000_does_not_echo_for_ever(self):
        # The answer then goes to port 8000 of every device on the LAN, this
        # one's own server included, which ignores it as no request.
        requester = self.udp_socket(UDP_PORT)
        try:
            requester.sendto(self.SEARCH, (DEVICE_IP, UDP_PORT))
            answers = []
            while True:
                got = self.receive_datagram(requester, 1.0)
                if got is None:
                    break
                answers.append(got[0])
                self.assertLess(len(answers), 5, "answers keep coming")
            self.assertEqual(answers, [b"RevEdizar Response"])
        finally:
            requester.close()
        self.card_flow_goes_on()


class OldIp(ManagementTest):
    """CMD_SetNetConf over UDP is applied only by the device whose current IP
    value equals "OldIP", and is never answered."""

    def set_net(self, old_ip, ip="", mask="", gateway="", dns="", mac=""):
        return ('{"Command":"CMD_SetNetConf","Data":{"OldIP":"%s","IP":"%s","Mask":"%s",'
                '"Gateway":"%s","DNS":"%s","MAC":"%s"}}'
                % (old_ip, ip, mask, gateway, dns, mac)).encode()

    def test_matching_old_ip_is_applied_and_reboots_without_an_answer(self):
        s = self.udp_socket()
        try:
            s.sendto(self.set_net(DEVICE_IP, ip="10.200.0.77"), (DEVICE_IP, UDP_PORT))
            self.wait_until(self.sb.reboots, 5, "no reboot recorded")
            self.assertIsNone(self.receive_datagram(s, 0.5), "never answered")
        finally:
            s.close()
        self.assertEqual(self.sb.read_etc("eth0-setting"),
                         PROVISIONED_NET.replace(b"IP=10.200.0.1", b"IP=10.200.0.77"))
        self.assertEqual(len(self.sb.reboots()), 1)

    def test_other_old_ip_or_a_missing_member_changes_nothing(self):
        s = self.udp_socket()
        try:
            for request in [self.set_net("10.200.0.2", ip="10.200.0.77"),
                            self.set_net("10.200.0.1 ", ip="10.200.0.77"),
                            self.set_net("", ip="10.200.0.77"),
                            b'{"Command":"CMD_SetNetConf","Data":{"IP":"10.200.0.77","Mask":"",'
                            b'"Gateway":"","DNS":"","MAC":""}}',
                            b'{"Command":"CMD_SetNetConf","Data":{"OldIP":"10.200.0.1",'
                            b'"IP":"10.200.0.77"}}',
                            self.set_net(DEVICE_IP, ip="1" * 64),
                            self.set_net(DEVICE_IP, ip="10.200.0.77;reboot"),
                            self.set_net(DEVICE_IP, dns="$(id)")]:
                s.sendto(request, ("255.255.255.255", UDP_PORT))
            self.assertIsNone(self.receive_datagram(s, 1.0))
        finally:
            s.close()
        self.assertEqual(self.sb.read_etc("eth0-setting"), PROVISIONED_NET)
        self.assertEqual(self.sb.reboots(), [])
        self.assertEqual([line for line in self.sb.stdout() if "refused" in line],
                         ["CMD_SetNetConf refused: IP is not a dotted IPv4 address"] * 2 +
                         ["CMD_SetNetConf refused: DNS is not a dotted IPv4 address"])


class BadInput(ManagementTest):
    """Input that is no request never stops the daemon, on either port, and
    the card flow goes on meanwhile."""

    GARBAGE = [
        b"not json at all",
        bytes(range(256)),                         # binary, NUL bytes included
        b'{"Command":"CMD_CtrRelay","Data":{"x":',  # truncated
        b"[" * 1000,                               # deep nesting, cut at 1024
        b'{"Command":"' + b"A" * 5000 + b'"}',     # oversized
        b"\xff\xfe" * 40 + b'{"Command":"\xc3\x28"}',
    ]

    def test_bad_requests_on_the_command_port(self):
        s = self.sb.connect_tcp("peer")
        try:
            for garbage in self.GARBAGE:
                s.sendall(garbage)
                replies = recv_until_quiet(s, quiet=1.0)
                # One plain reply 0 per 1024-byte piece.
                pieces = (len(garbage) + 1023) // 1024
                self.assertEqual(replies, plain(0) * pieces, garbage[:40])
            self.card_flow_goes_on()
            s.sendall(b'{"Command":"CMD_CtrBuzzer"}')
            self.assertEqual(recv_until_quiet(s), plain(1))
        finally:
            s.close()

    def test_clients_that_vanish_abruptly(self):
        for _ in range(5):
            # Reset right after connecting, with and without a request sent.
            for payload in (b"", b'{"Command":"CMD_GetNetConf"}'):
                s = self.sb.connect_tcp("peer")
                if payload:
                    s.sendall(payload)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
        # A client that leaves before its replies: the daemon's sends fail
        # and it goes on (no SIGPIPE).
        s = self.sb.connect_tcp("peer")
        s.sendall(b'{"Command":"CMD_GetNetConf"}'.ljust(1024) + b'{"Command":"CMD_GetUrlAddr"}')
        s.close()
        self.card_flow_goes_on()
        reply, _ = self.request('{"Command":"CMD_GetUrlAddr"}', where="peer")
        self.assertEqual(reply, url_reply('"https://access.test/ws/AccessGate"'))

    def test_bad_datagrams_on_the_discovery_port(self):
        s = self.udp_socket()
        try:
            for garbage in self.GARBAGE + [b"", b"x" * 65000,
                                           Discovery.SEARCH + b"\x00" * 2000]:
                s.sendto(garbage, (DEVICE_IP, UDP_PORT))
            self.card_flow_goes_on()
            # A datagram longer than 1024 bytes is cut to its first 1024.
            s.sendto(Discovery.SEARCH.ljust(1024) + b"}" * 500, (DEVICE_IP, UDP_PORT))
            got = self.receive_datagram(s, 5)
            self.assertIsNotNone(got)
            self.assertEqual(got[0], b"RevEdizar Response")
        finally:
            s.close()
        self.assertEqual(self.sb.reboots(), [])


# TCP keepalive -----------------------------------------------------------------------

SYS_pidfd_getfd = 438  # the same number on every architecture
_libc = ctypes.CDLL(None, use_errno=True)


def connection_of(pid, local_port, remote_port):
    """The file descriptor number, in process `pid`, of its established TCP
    connection from `local_port` to `remote_port`."""
    inode = None
    with open("/proc/%d/net/tcp" % pid) as f:
        for row in f.read().splitlines()[1:]:
            cols = row.split()
            local, remote, state = cols[1], cols[2], cols[3]
            if (int(local.split(":")[1], 16) == local_port and
                    int(remote.split(":")[1], 16) == remote_port and state == "01"):
                inode = cols[9]
    if inode is None:
        return None
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode:
                return int(fd)
        except OSError:
            pass
    return None


def socket_options_of(pid, fd):
    """The keepalive options of socket `fd` of process `pid`, read through a
    duplicate of it (pidfd_getfd); the process's connection is untouched."""
    pidfd = os.pidfd_open(pid)
    try:
        mine = _libc.syscall(SYS_pidfd_getfd, pidfd, fd, 0)
        if mine < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
    finally:
        os.close(pidfd)
    s = socket.socket(fileno=mine)
    try:
        return {
            "keepalive": s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
            "idle": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
            "interval": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
            "count": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
            "user_timeout_ms": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT),
        }
    finally:
        s.close()


KEEPALIVE_TIMER = re.compile(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)(?:\.\d+)?sec)?,(\d+)\)")


class Keepalive(ManagementTest):
    """Each accepted connection probes a silent peer after a minute and is
    dropped when the peer stays silent, so a client that vanished without
    closing (a laptop taken off the network) no longer blocks the command
    server for good. Checked on the daemon's own connection: its socket
    options, and the kernel's keepalive timer, armed with a minute, also
    after the peer's link has gone down."""

    def daemon_connection(self, client):
        pid = self.sb.daemon.pid
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), os.path.realpath(self.sb.readerd),
                         "the daemon itself")
        port = client.getsockname()[1]
        return pid, self.wait_until(lambda: connection_of(pid, TCP_PORT, port), 5,
                                    "the daemon has not accepted the connection")

    def keepalive_timer(self, client_port):
        out = self.sb.run_device(["ss", "-tnoH", "state", "established",
                                  "( sport = :%d and dport = :%d )" % (TCP_PORT, client_port)]
                                 ).stdout.decode()
        m = KEEPALIVE_TIMER.search(out)
        self.assertIsNotNone(m, "no keepalive timer on the connection: %r" % out)
        return int(m.group(1) or 0) * 60 + int(m.group(2) or 0), int(m.group(3))

    def test_accepted_connection_probes_after_a_minute(self):
        client = self.sb.connect_tcp("peer")
        try:
            pid, fd = self.daemon_connection(client)
            options = socket_options_of(pid, fd)
            # First probe after 60 s of silence, then one every 10 s; six
            # unanswered probes (or 120 s of unacknowledged data) drop it.
            self.assertEqual(options, {"keepalive": 1, "idle": 60, "interval": 10, "count": 6,
                                       "user_timeout_ms": 120000})
            left, probes = self.keepalive_timer(client.getsockname()[1])
            self.assertGreater(left, 45)
            self.assertLessEqual(left, 60)
            self.assertEqual(probes, 0)
        finally:
            client.close()

    def test_timer_stays_armed_when_the_client_vanishes(self):
        client = self.sb.connect_tcp("peer")
        port = client.getsockname()[1]
        try:
            client.sendall(b'{"Command":"CMD_GetUrlAddr"}')
            self.assertEqual(recv_until_quiet(client), url_reply('"https://access.test/ws/AccessGate"'))
            self.daemon_connection(client)
            # The peer's link goes down: nothing of it reaches the device any
            # more, and nothing of the device reaches it.
            self.sb.run_peer(["ip", "link", "set", "veth1", "down"])
            left, _ = self.keepalive_timer(port)
            self.assertGreater(left, 45, "the timer counts from the last exchange")
            # The server is still held by the vanished client, until the
            # bound on a request (10 s) or the keepalive ends that. A local
            # client waits meanwhile.
            waiting = self.sb.connect_tcp()
            try:
                waiting.sendall(b'{"Command":"CMD_GetUrlAddr"}')
                self.assertEqual(recv_until_quiet(waiting, first_timeout=0.5), b"")
            finally:
                waiting.close()
        finally:
            client.close()
        self.card_flow_goes_on()

    def measure_dead_client_dropped(self):
        """Not run by ctest: a client whose link goes down holds the server
        until it is dropped, then the next client is served; as it sends no
        request, the 10 s bound on a request drops it long before keepalive
        would (about two minutes). Run by hand:
            READERD=... READERSIM=... python3 -m unittest \\
                test_management.Keepalive.measure_dead_client_dropped"""
        client = self.sb.connect_tcp("peer")
        port = client.getsockname()[1]
        self.daemon_connection(client)
        self.sb.run_peer(["ip", "link", "set", "veth1", "down"])
        gone_at = time.monotonic()
        waiting = self.sb.connect_tcp()
        waiting.sendall(b'{"Command":"CMD_GetUrlAddr"}')
        reply = recv_until_quiet(waiting, first_timeout=200)
        served_at = time.monotonic()
        self.assertEqual(reply, url_reply('"https://access.test/ws/AccessGate"'))
        print("\nvanished client dropped, next client served after %.1f s" % (served_at - gone_at))
        self.assertIsNone(connection_of(self.sb.daemon.pid, TCP_PORT, port))
        waiting.close()
        client.close()
