"""Common ground of the system tests: a unittest base class that gives each
test its own device sandbox and checks, at the end of every test, that the
daemon is still running and that no sanitizer reported anything. The paths of
the binaries under test come from the environment (READERD, READERSIM), which
tests/system/CMakeLists.txt sets to the build's own targets; a cross-build
also sets READERD_EMULATOR, the command that runs them here."""

import os
import re
import socket
import sys
import time
import unittest

from sandbox import Sandbox

POLL = bytes.fromhex("AA 00 00 01 95 94 BB")
# The daemon's first log line, which names the version that runs.
STARTING = re.compile(r"^readerd \d+\.\d+\.\d+ starting$")


def frame(cmd, data=b""):
    """A request frame as the daemon builds it."""
    body = bytes([0x00, 0x00, len(data) + 1, cmd]) + bytes(data)
    x = 0
    for b in body:
        x ^= b
    return b"\xAA" + body + bytes([x, 0xBB])


def device_frame(light, buzzer, relay):
    return frame(0x97, bytes([light, buzzer, relay]))


class SandboxTest(unittest.TestCase):
    """Each test method gets self.sb, started with the keyword arguments of
    `sandbox_options` (a dict on the class), updated by those of the test's
    own `sandbox_for` entry when there is one."""

    sandbox_options = {}
    sandbox_for = {}
    expect_daemon_running = True

    def setUp(self):
        readerd = os.environ.get("READERD")
        readersim = os.environ.get("READERSIM")
        if not readerd or not readersim:
            self.fail("READERD and READERSIM must name the binaries under test")
        options = dict(self.sandbox_options)
        options.update(self.sandbox_for.get(self._testMethodName, {}))
        self.emulator = os.environ.get("READERD_EMULATOR") or None
        self.sb = Sandbox(readerd, readersim, emulator=self.emulator, **options)
        self.sb.__enter__()
        self.addCleanup(self._finish)

    def _failed(self):
        result = getattr(self._outcome, "result", None)
        if result is None:
            return False
        return any(t is self for t, _ in list(result.failures) + list(result.errors))

    def _finish(self):
        sb = self.sb
        try:
            if sb.daemon is not None:
                reports = sb.sanitizer_reports()
                if self.expect_daemon_running and not sb.daemon.alive():
                    self._dump()
                    self.fail("readerd ended (status %s)" % sb.daemon.proc.returncode)
                if reports:
                    self._dump()
                    self.fail("sanitizer reports:\n" + "\n".join(sb.stderr()))
            if self._failed():
                self._dump()
        finally:
            sb.stop()

    def _dump(self):
        sb = self.sb
        out = sys.stderr
        out.write("\n---- sandbox %s\n" % sb.dir)
        if sb.daemon is not None:
            out.write("---- readerd stdout\n%s\n" % "\n".join(sb.stdout()[-60:]))
            out.write("---- readerd stderr\n%s\n" % "\n".join(sb.stderr()[-60:]))
        frames = sb.frames()
        out.write("---- reader frames (last 40 of %d)\n%s\n"
                  % (len(frames), "\n".join(repr(f) for f in frames[-40:])))
        for r in sb.access_requests()[-5:]:
            out.write("---- access request %d: %s -> %s\n" % (r.number, r.body, r.answer))
        out.flush()

    # helpers -------------------------------------------------------------------------

    def log_after_start(self):
        """The daemon's stdout after its first line, which must name its
        version (STARTING)."""
        out = self.sb.stdout()
        self.assertRegex(out[0] if out else "(no line)", STARTING)
        return out[1:]

    def wait_until(self, condition, timeout, message):
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(message)
            time.sleep(0.02)

    def card_reply_then(self, card_hex):
        """Presents a card for one poll and returns (index, frames) once the
        daemon has sent the frame that follows the poll that read it: frames
        is the log, index that of the simulator's card reply (tx)."""
        start = len(self.sb.frames())
        self.sb.reader("card %s" % card_hex)
        uid = bytes.fromhex(card_hex)[::-1]

        def found():
            frames = self.sb.frames()
            for i in range(start, len(frames)):
                f = frames[i]
                if f.direction == "tx" and f.opcode == 0 and f.payload[3:] == uid:
                    nxt = [g for g in frames[i + 1:] if g.direction == "rx"]
                    if nxt:
                        return i, frames
            return None
        return self.wait_until(found, 10, "no frame after the card %s was read" % card_hex)

    def management(self, text, where="device", timeout=10):
        """Sends one request to the command server and returns the reply
        bytes (read until the server has been quiet for 0.5 s)."""
        s = self.sb.connect_tcp(where)
        try:
            s.sendall(text.encode() if isinstance(text, str) else text)
            s.settimeout(timeout)
            reply = s.recv(4096)
            s.settimeout(0.5)
            try:
                while True:
                    more = s.recv(4096)
                    if not more:
                        break
                    reply += more
            except socket.timeout:
                pass
            return reply
        finally:
            s.close()
