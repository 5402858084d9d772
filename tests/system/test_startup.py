"""Start-up of the real readerd in its sandbox: the two ways it ends at once
with exit status -1 (255 as the shell sees it), and what it prints then."""

import os

from systemtest import SandboxTest


class StartFailures(SandboxTest):
    sandbox_options = {"start_daemon": False}
    sandbox_for = {"test_no_serial_port": {"serial": False}}
    expect_daemon_running = False

    def test_no_serial_port(self):
        # No reader to serve: open_port's message (it has no line end), then
        # exit status -1 for the service manager, and not a single turn.
        daemon = self.sb.start_readerd(wait_ready=False)
        self.assertEqual(daemon.wait(10), 255)
        daemon.stdout.join(5)
        self.assertEqual(self.log_after_start(), ["can't open serial /dev/ttySAC1"])
        self.assertEqual(self.sb.stderr(), [])
        self.assertEqual(self.sb.frames(), [])

    def test_thread_cannot_be_created(self):
        # An unprivileged user allowed a single process: the first thread,
        # the UDP server's, cannot be created. Nothing else is started.
        if self.emulator:
            self.skipTest("the emulator needs threads of its own")
        # (LeakSanitizer's exit check needs a thread of its own, so it is off.)
        asan = os.environ.get("ASAN_OPTIONS", "")
        daemon = self.sb.start_readerd(
            wait_ready=False,
            wrapper=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     "prlimit", "--nproc=1"],
            env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"})
        self.assertEqual(daemon.wait(10), 255)
        daemon.stdout.join(5)
        self.assertEqual(self.log_after_start(), ["can't create thread: Resource temporarily unavailable"])
        self.assertEqual(self.sb.frames(), [], "the loop never ran")
        self.assertFalse(self.sb.listening("udp", 8000) or self.sb.listening("tcp", 8001))


class Version(SandboxTest):
    sandbox_options = {"start_daemon": False}
    expect_daemon_running = False

    def test_version_is_printed_and_nothing_else_is_done(self):
        r = self.sb.run_device(self.sb.emulator + [self.sb.readerd, "--version"], timeout=10)
        self.assertRegex(r.stdout.decode(), r"^readerd \d+\.\d+\.\d+\n$")
        self.assertEqual(r.stderr, b"")
        # No turn, no server: nothing reached the reader, no port was bound.
        self.assertEqual(self.sb.frames(), [])
        self.assertFalse(self.sb.listening("udp", 8000) or self.sb.listening("tcp", 8001))

        # Any other argument is ignored: the daemon starts, and its first
        # line names the same version.
        self.sb.start_readerd(wrapper=["sh", "-c", 'exec "$@" --verbose 1', "sh"])
        self.assertEqual(self.sb.stdout()[0], r.stdout.decode().strip() + " starting")
