"""A fleet of readers on one LAN: FLEET_SIZE real readerd daemons, each in
its own network and mount namespaces with its own simulated reader, plugged
into one bridge (sandbox.Lan) beside the management host. readerctl
discover, broadcast from the management host, must list every reader
exactly once with its own address, and a request to one reader must change
that reader alone. Some readers of the same fleet manage over TLS as well,
with certificates of one site PKI, one of them over TLS alone: discover
--tls asks every reader found for its status over TLS, each checked against
its own address, and a request over TLS changes its reader alone too."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from sandbox import DEFAULT_URL, SAFE_PATH, TCP_PORT, UDP_PORT, Lan, Sandbox, default_readerctl
from systemtest import binaries_under_test

FLEET_SIZE = 20
ADDRESSES = ["10.200.0.%d" % (10 + i) for i in range(FLEET_SIZE)]
NEW_URL = "https://other-gate.test/ws/AccessGate"
# Sandboxes started side by side: each start mostly waits for its helpers,
# and a few at a time keep the machine's load low for the tests beside it.
STARTERS = 4
# The readers that also manage over TLS (a site part-way to TLS), and the
# one of them whose plain port is closed. Few: each TLS status that
# discover --tls asks for takes about half a second, one reader after the
# other.
TLS_READERS = (0, 5, 10, 15)
TLS_ONLY = 15
TLS_PORT = 8443
TLS_URL = "https://tls-gate.test/ws/AccessGate"


class FleetTest(unittest.TestCase):

    def setUp(self):
        readerd, readersim, emulator = binaries_under_test(self)
        self.site_pki(default_readerctl(readersim), emulator)
        self.lan = Lan()
        self.lan.start()
        self.fleet = []

        def start(i):
            sb = Sandbox(readerd, readersim, lan=self.lan, device_ip=ADDRESSES[i],
                         devaddr=i + 1, access_service=False,
                         emulator=emulator, start_daemon=False)
            self.fleet.append(sb)
            sb.start()
            ports = [("tcp", TCP_PORT), ("udp", UDP_PORT)]
            if i in TLS_READERS:
                # The reader's certificate, key and the client CA on its
                # board image, laid onto its /etc.
                image = sb.path("image")
                self.local("provision", "--root", image, "--pki", self.site, "--reader",
                           "r%d" % i, *(["--plain", "off"] if i == TLS_ONLY else []))
                sb.run_device(["cp", "-a", os.path.join(image, "etc", "readerd"), "/etc/"])
                ports = [("tcp", TLS_PORT), ("udp", UDP_PORT)]
                if i != TLS_ONLY:
                    ports.append(("tcp", TCP_PORT))
            sb.start_readerd(ports=ports)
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

    def local(self, *args):
        r = subprocess.run(self.local_readerctl + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env={"PATH": SAFE_PATH})
        self.assertEqual(r.returncode, 0, r.stderr)

    def site_pki(self, readerctl, emulator):
        """The site CA, a certificate for each TLS reader made out to its
        address, and an installer's."""
        self.local_readerctl = (emulator.split() if emulator else []) + [readerctl]
        self.pki = tempfile.mkdtemp(prefix="fleet-pki-")
        self.addCleanup(shutil.rmtree, self.pki, True)
        self.site = os.path.join(self.pki, "site")
        self.local("pki", "init", self.site)
        for i in TLS_READERS:
            self.local("pki", "issue", "--dir", self.site, "--reader", "r%d" % i,
                       "--ip", ADDRESSES[i])
        self.local("pki", "issue", "--dir", self.site, "--client", "installer")
        client = os.path.join(self.site, "clients", "installer")
        self.tls_args = ["--tls", "--ca", os.path.join(self.site, "ca.crt"),
                         "--cert", client + ".crt", "--key", client + ".key"]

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

        # discover --tls: every reader found is asked for its status over
        # TLS; those with TLS answer, each with its own certificate, the
        # others are named with their error (and make the status 3).
        r = self.ctl("discover", "--wait", "2", "--json", *self.tls_args)
        self.assertEqual(r.returncode, 3, r.stderr)
        found = {entry["address"]: entry for entry in json.loads(r.stdout)}
        self.assertEqual(sorted(found), sorted(ADDRESSES))
        answered = sorted(a for a, entry in found.items() if "Data" in entry)
        self.assertEqual(answered, sorted(ADDRESSES[i] for i in TLS_READERS))
        for a in answered:
            self.assertIn("Version", found[a]["Data"])
        for a in set(ADDRESSES) - set(answered):
            self.assertIn("%s:%d: connect: Connection refused" % (a, TLS_PORT), found[a]["error"])
        self.assertEqual(r.stderr.count("\n"), FLEET_SIZE - len(TLS_READERS), r.stderr)

        # Over TLS, a request changes its reader alone: the one that has no
        # plain port, beside the plain change above.
        r = self.ctl("get", "reader", "--host", ADDRESSES[TLS_ONLY], "--json", *self.tls_args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r'"devAddr":\s*%d\b' % (TLS_ONLY + 1))
        r = self.ctl("get", "url", "--host", ADDRESSES[TLS_ONLY])
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        r = self.ctl("set", "url", TLS_URL, "--host", ADDRESSES[TLS_ONLY], *self.tls_args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        stored = [sb.sql("reader.db", "select serverUrl from readerInfo where id = 1")[0]
                  ["serverUrl"] for sb in self.fleet]
        expected[TLS_ONLY] = TLS_URL
        self.assertEqual(stored, expected)


if __name__ == "__main__":
    unittest.main()
