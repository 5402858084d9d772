"""A fleet of readers on one LAN: FLEET_SIZE real readerd daemons, each in
its own network and mount namespaces with its own simulated reader, plugged
into one bridge (sandbox.Lan) beside the management host. readerctl
discover, broadcast from the management host, must list every reader
exactly once with its own address, and a request to one reader must change
that reader alone."""

import os
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor

from sandbox import DEFAULT_URL, Lan, Sandbox
from systemtest import binaries_under_test

FLEET_SIZE = 20
ADDRESSES = ["10.200.0.%d" % (10 + i) for i in range(FLEET_SIZE)]
NEW_URL = "https://other-gate.test/ws/AccessGate"
# Sandboxes started side by side: each start mostly waits for its helpers,
# and a few at a time keep the machine's load low for the tests beside it.
STARTERS = 4


class FleetTest(unittest.TestCase):

    def setUp(self):
        readerd, readersim, emulator = binaries_under_test(self)
        self.lan = Lan()
        self.lan.start()
        self.fleet = []

        def start(i):
            sb = Sandbox(readerd, readersim, lan=self.lan, device_ip=ADDRESSES[i],
                         devaddr=i + 1, access_service=False,
                         emulator=emulator)
            self.fleet.append(sb)
            sb.start()
        # The sandboxes' processes get SIGKILL when the thread that started
        # them ends (PR_SET_PDEATHSIG follows the thread), so the starters
        # stay until the fleet is stopped: their shutdown is the last
        # clean-up.
        pool = ThreadPoolExecutor(STARTERS)
        self.addCleanup(pool.shutdown)
        self.addCleanup(self._clean_up)
        for future in [pool.submit(start, i) for i in range(FLEET_SIZE)]:
            future.result()
        self.fleet.sort(key=lambda sb: ADDRESSES.index(sb.device_ip))

    def _clean_up(self):
        dirs = [sb.dir for sb in self.fleet]
        daemons = [sb.daemon for sb in self.fleet if sb.daemon is not None]
        problems = []
        for sb in self.fleet:
            if sb.daemon is not None and not sb.daemon.alive():
                problems.append("readerd at %s ended (status %s):\n%s" % (
                    sb.device_ip, sb.daemon.proc.returncode, "\n".join(sb.stderr()[-20:])))
            if sb.daemon is not None and sb.sanitizer_reports():
                problems.append("sanitizer reports at %s:\n%s" % (sb.device_ip,
                                                                  "\n".join(sb.stderr())))
        for sb in self.fleet:
            sb.stop()
        lan_pid = self.lan.ns.pid if self.lan.ns else None
        self.lan.stop()
        # Nothing of the fleet is left: no folder, no daemon, no namespace
        # holder.
        left = [d for d in dirs if d and os.path.exists(d)]
        left += ["readerd %d" % d.pid for d in daemons if d.alive()]
        if lan_pid and os.path.exists("/proc/%d" % lan_pid):
            left.append("LAN namespace holder %d" % lan_pid)
        for d in dirs:
            if d:
                shutil.rmtree(d, ignore_errors=True)
        self.assertEqual(problems, [])
        self.assertEqual(left, [], "left behind")

    def ctl(self, *args):
        # From the management host: any sandbox's readerctl runs there.
        return self.fleet[0].readerctl(list(args))

    def test_discover_lists_each_reader_once_and_a_request_changes_only_its_reader(self):
        r = self.ctl("discover", "--wait", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = re.findall(r"^(\d+\.\d+\.\d+\.\d+)$", r.stdout, re.M)
        self.assertEqual(sorted(listed), sorted(ADDRESSES), r.stdout)
        self.assertEqual(len(listed), len(set(listed)), "each reader once")

        # Each reader answers for itself: its own device address.
        for i in (0, FLEET_SIZE // 2, FLEET_SIZE - 1):
            with self.subTest(reader=ADDRESSES[i]):
                r = self.ctl("get", "reader", "--host", ADDRESSES[i], "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, r'"devAddr":\s*%d\b' % (i + 1))

        target = FLEET_SIZE // 2 + 1
        r = self.ctl("set", "url", NEW_URL, "--host", ADDRESSES[target])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        stored = [sb.sql("reader.db", "select serverUrl from readerInfo where id = 1")[0]
                  ["serverUrl"] for sb in self.fleet]
        expected = [DEFAULT_URL] * FLEET_SIZE
        expected[target] = NEW_URL
        self.assertEqual(stored, expected)
        r = self.ctl("get", "url", "--host", ADDRESSES[target])
        self.assertIn(NEW_URL, r.stdout)


if __name__ == "__main__":
    unittest.main()
