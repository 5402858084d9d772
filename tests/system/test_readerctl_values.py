"""readerctl's guards against the daemon's own behaviour, against the real
readerd in its sandbox: the switches take no value (the daemon would ignore
it), a value the daemon's rules refuse is named and never sent, a reply 0 to
values that pass is not put down to them, and discover reports an address
from which two readers answer (two sandboxes at one IP on one LAN)."""

import re
import subprocess
import time
import unittest

from sandbox import DEFAULT_URL, SAFE_PATH, Lan, Sandbox
from systemtest import binaries_under_test, frame
from test_readerctl import DEFAULT_NET, HOST, ReaderctlTest

CLIENT_CONNECTED = "Server accept client connect"


class Values(ReaderctlTest):

    def assert_nothing_reached_the_daemon(self, frames_before):
        self.assertEqual(self.commands_since(frames_before), [])
        self.assertEqual([line for line in self.sb.stdout()
                          if CLIENT_CONNECTED in line or "refused" in line], [])

    def test_a_switch_with_a_value_is_a_usage_error_and_sends_nothing(self):
        cases = [
            ("light", "1", "light takes no value: it switches the light on"),
            ("buzzer", "0", "buzzer takes no value: it sounds the buzzer"),
            ("relay", "0", "relay takes no value: it opens the relay for the reader's relay time"),
        ]
        start = len(self.sb.frames())
        for command, value, says in cases:
            with self.subTest(command=command):
                out, err = self.ctl(command, value, *HOST, status=2)
                self.assertEqual(out, "")
                self.assertIn(says, err)
        self.assert_nothing_reached_the_daemon(start)

    def test_a_value_the_daemon_refuses_is_named_and_not_sent(self):
        start = len(self.sb.frames())
        cases = [
            (["set", "url", "ftp://gate.test/ws"],
             "`ftp://gate.test/ws` is not an http:// or https:// URL"),
            (["set", "url", "http://site:secret@gate.test/ws"],
             "password the daemon would send in clear"),
            (["set", "url", "https://gate.test/" + "p" * 300], "is 318 bytes long"),
            (["set", "net", "--ip", "10.200.0.7", "--gateway", "10.200.0.256"],
             "--gateway `10.200.0.256`: its value is not a dotted IPv4 address"),
            (["set", "net", "--ip", "10.200.0.7", "--mac", "02:00:00:00:00"],
             "--mac `02:00:00:00:00`: its value is not six hex pairs"),
            # The UDP form is never answered: the refusal here is all there is.
            (["set", "net", "--udp", "--old-ip", "10.200.0.1", "--mask", "255.255.0"],
             "--mask `255.255.0`"),
        ]
        for args, says in cases:
            with self.subTest(args=args[:2] + args[-1:]):
                extra = [] if "--udp" in args else HOST
                out, err = self.ctl(*(args + extra), status=1)
                self.assertEqual(out, "")
                self.assertIn(says, err)
                self.assertIn("nothing sent", err)
        time.sleep(0.5)  # what was sent would be in by now
        self.assert_nothing_reached_the_daemon(start)
        self.assertEqual(self.sb.read_etc("eth0-setting").decode(), DEFAULT_NET)
        self.assertEqual(self.sb.sql("reader.db", "select serverUrl from readerInfo where id=1"),
                         [{"serverUrl": DEFAULT_URL}])
        self.assertEqual(self.sb.reboots(), [])

    def test_reply_0_to_values_that_pass_is_not_put_down_to_them(self):
        self.sb.remount_etc("ro")
        self.addCleanup(self.sb.remount_etc, "rw")
        _, err = self.ctl("set", "url", "https://gate.test/ws", *HOST, status=1)
        self.assertIn("replied 0", err)
        self.assertIn("the values keep the daemon's rules, so it could not store or apply them",
                      err)

    def test_output_that_cannot_be_written_is_exit_status_5(self):
        # A full disk under the output: the command is still done (the relay
        # frame goes out), but what it was to show is lost, and the status
        # and a line on standard error say so.
        for args in (["--version"], ["get", "url", *HOST], ["relay", *HOST]):
            with self.subTest(args=args):
                start = len(self.sb.frames())
                with open("/dev/full", "w") as full:
                    r = subprocess.run(
                        self.sb.in_peer(self.sb.emulator + [self.sb.readerctl_bin] + args),
                        stdout=full, stderr=subprocess.PIPE, env={"PATH": SAFE_PATH},
                        timeout=60, text=True)
                self.assertEqual(r.returncode, 5, r.stderr)
                self.assertEqual(r.stderr,
                                 "readerctl: standard output: No space left on device\n")
                if args[0] == "relay":
                    self.assertEqual(self.commands_since(start), [frame(0x93)])

    def test_version_is_the_daemons(self):
        out, _ = self.ctl("--version")
        daemon = self.sb.run_device(self.sb.emulator + [self.sb.readerd, "--version"])
        self.assertEqual(out, daemon.stdout.decode().replace("readerd", "readerctl"))
        self.assertEqual(self.sb.stdout()[0], daemon.stdout.decode().strip() + " starting")


CONFLICT_IP = "10.200.0.10"
OTHER_IP = "10.200.0.11"


class AddressConflict(unittest.TestCase):
    """Two readers set to one IP and a third beside them, on one LAN."""

    def setUp(self):
        readerd, readersim, self.emulator = binaries_under_test(self)
        self.lan = Lan()
        self.lan.start()
        self.addCleanup(self.lan.stop)
        self.readers = []
        for i, ip in enumerate((CONFLICT_IP, CONFLICT_IP, OTHER_IP)):
            sb = Sandbox(readerd, readersim, lan=self.lan, device_ip=ip, devaddr=i + 1,
                         access_service=False, emulator=self.emulator)
            self.addCleanup(sb.stop)
            sb.start()
            self.readers.append(sb)

    def mac(self, sb):
        link = sb.run_device(["ip", "-o", "link", "show", "veth0"]).stdout.decode()
        return re.search(r"link/ether ([0-9a-f:]{17})", link).group(1)

    def discover(self, *wrapper):
        sb = self.readers[0]
        return subprocess.run(
            self.lan.in_lan(list(wrapper) + sb.emulator + [sb.readerctl_bin, "discover",
                                                           "--wait", "1"]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={"PATH": SAFE_PATH},
            timeout=30, text=True)

    def test_two_readers_at_one_address_are_a_conflict(self):
        macs = sorted(self.mac(sb) for sb in self.readers[:2])
        self.assertNotEqual(macs[0], macs[1])
        r = self.discover()
        self.assertEqual(r.returncode, 1, r.stderr)
        # The list is still each address once.
        self.assertEqual(r.stdout, "%s\n%s\n" % (CONFLICT_IP, OTHER_IP))
        self.assertEqual(r.stderr.splitlines(), [
            "readerctl: address conflict: %s answered one search from 2 readers, MAC %s, %s"
            % (CONFLICT_IP, macs[0], macs[1])])

        # Without the right to see frames, the answers are counted.
        r = self.discover("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "%s\n%s\n" % (CONFLICT_IP, OTHER_IP))
        self.assertEqual(r.stderr.splitlines(), [
            "readerctl: address conflict: %s gave 2 answers to one search: more than one reader "
            "uses it (run as root to see their MACs)" % CONFLICT_IP])

        for sb in self.readers:
            self.assertTrue(sb.daemon.alive(), "readerd at %s ended" % sb.device_ip)
