"""Faults of the management side seen in the field, on the real readerd in its
sandbox: a device address that could not be stored is no success, and a
daemon out of descriptors neither ends nor passes the failure off silently.

- CMD_SetReaderInfo replies 0 when the device address was not stored: no
  row 1 in readerInfo, or /etc mounted read-only; the reader still gets its
  parameters, as it always did, and SQLite's text is a line of its own.
- With its descriptor limit lowered to what it holds (prlimit on the running
  daemon), a client that connects makes accept fail with EMFILE: the daemon
  logs it once, keeps listening, and serves that client once the limit is
  raised again; a card presented meanwhile shows the reader settings' open
  failure by name; a card presented afterwards gets its check."""

import os
import re
import subprocess
import time

from systemtest import SandboxTest, device_frame

SET_READER_INFO = ('{"Command":"CMD_SetReaderInfo","Data":{"devAddr":9,'
                   '"tRelay":1,"tLight":2,"tBuzzer":3,"Status":0}}')


OPEN_FAILED = ("Can't open database /etc/reader.db: unable to open database file "
               "(Too many open files)")


def sanitized(binary):
    """Whether `binary` was built with a sanitizer runtime."""
    with open(binary, "rb") as f:
        data = f.read()
    return any(mark in data for mark in (b"__asan_init", b"__tsan_init", b"__ubsan_handle"))


def plain(n):
    return b'{\n\t"response":\t%d\n}' % n


class SetReaderInfoNotStored(SandboxTest):

    def set_reader_info(self):
        """Reply to CMD_SetReaderInfo, and whether the reader was asked."""
        start = len(self.sb.frames())
        reply = self.management(SET_READER_INFO)
        time.sleep(0.3)
        asked = any(f.direction == "rx" and f.opcode == 0x90
                    for f in self.sb.frames()[start:])
        return reply, asked

    def test_without_row_one_replies_zero(self):
        self.sb.sql("reader.db", "update readerInfo set id=2 where id=1")
        out = len(self.sb.stdout())
        reply, asked = self.set_reader_info()
        self.assertEqual(reply, plain(0))
        self.assertTrue(asked, "the reader was not given its parameters")
        self.assertIn("/etc/reader.db: table readerInfo has no row 1, nothing stored",
                      self.sb.stdout()[out:])
        self.assertEqual(self.sb.sql("reader.db", "select id, devAddr from readerInfo"),
                         [{"id": 2, "devAddr": 7}])

    def test_on_a_read_only_etc_replies_zero(self):
        self.sb.remount_etc("ro")
        self.addCleanup(self.sb.remount_etc, "rw")
        out = len(self.sb.stdout())
        reply, asked = self.set_reader_info()
        self.assertEqual(reply, plain(0))
        self.assertTrue(asked, "the reader was not given its parameters")
        # SQLite's text ends its line: the request echo of the next request
        # is not glued to it.
        self.management('{"Command":"CMD_GetUrlAddr"}')
        lines = self.sb.stdout()[out:]
        self.assertIn("attempt to write a readonly database", lines)
        self.assertIn('{"Command":"CMD_GetUrlAddr"}', lines)
        self.assertEqual(self.sb.sql("reader.db", "select devAddr from readerInfo where id=1"),
                         [{"devAddr": 7}])


class OutOfDescriptors(SandboxTest):

    def daemon_pid(self):
        """The readerd process itself (the sandbox starts it through nsenter)."""
        for pid in self.sb._pids_in_device_ns():
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "readerd":
                        return pid
            except OSError:
                pass
        self.fail("no readerd process in the device")

    def lowest_free_descriptor(self, pid):
        """The number the idle daemon's next descriptor would get: a limit
        of it leaves none to open. The lowest of several looks, since a turn
        may have a database open for a moment."""
        looks = []
        for _ in range(20):
            held = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
            looks.append(min(n for n in range(len(held) + 1) if n not in held))
            time.sleep(0.05)
        return min(looks)

    def set_limit(self, pid, soft):
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:" % soft], check=True)

    def card_during_shortage(self):
        """A card while no descriptor is free: the reader settings cannot be
        opened, and the log says which file and why before the check falls
        back to device 0."""
        card_out = len(self.sb.stdout())
        self.sb.reader("card 0A0B0C0D")
        self.wait_until(lambda: "devID:0, Passnumber:0A0B0C0D" in self.sb.stdout()[card_out:],
                        10, "the card was not checked")
        lines = self.sb.stdout()[card_out:]
        self.assertIn(OPEN_FAILED, lines)
        self.assertLess(lines.index(OPEN_FAILED), lines.index("devID:0, Passnumber:0A0B0C0D"))

    def test_accept_without_descriptors_pauses_and_the_server_goes_on(self):
        pid = self.daemon_pid()
        # No descriptor left beyond those it holds while idle.
        self.set_limit(pid, self.lowest_free_descriptor(pid))
        out = len(self.sb.stdout())
        # The accept under way took its descriptor before the limit came
        # down: the first client gets it and holds it while the second waits.
        # Once the first has gone, the server's next accept finds none.
        holder = self.sb.connect_tcp("device")
        self.addCleanup(holder.close)
        self.wait_until(lambda: "Server accept client connect 127.0.0.1" in
                        self.sb.stdout()[out:], 5, "the first client was not accepted")
        # Its request finds no descriptor for the reader settings, and the
        # log names the file and the reason.
        holder.sendall(b'{"Command":"CMD_GetUrlAddr"}')
        holder.settimeout(5)
        self.assertEqual(holder.recv(4096), plain(0))
        # The line came before the reply, but its pipe is read on a thread
        # of the harness of its own.
        self.wait_until(lambda: OPEN_FAILED in self.sb.stdout()[out:], 5,
                        "the open failure was not logged")
        waiting = self.sb.connect_tcp("device")
        self.addCleanup(waiting.close)
        waiting.sendall(b'{"Command":"CMD_GetUrlAddr"}')
        holder.close()
        self.wait_until(lambda: any(l.startswith("Server accept failed: Too many open files")
                                    for l in self.sb.stdout()[out:]),
                        5, "no line for the failed accept")
        # Not ended, not spinning through the log: one line for the spell.
        time.sleep(1.5)
        self.assertTrue(self.sb.daemon.alive(), "readerd ended on EMFILE")
        self.assertEqual([l for l in self.sb.stdout()[out:] if l.startswith("Server accept")],
                         ["Server accept client connect 127.0.0.1",
                          "Server accept failed: Too many open files; still listening, "
                          "trying again every 0.5 s"])
        # Not in a sanitizer build: its runtime needs a pipe for the check's
        # vptr checks and ends the daemon without one.
        if not sanitized(self.sb.readerd):
            self.card_during_shortage()

        # Descriptors free again: the waiting client is served, and the next
        # card gets its check and the service's answer.
        self.set_limit(pid, 1024)
        waiting.settimeout(5)
        reply = waiting.recv(4096)
        self.assertEqual(reply, b'{\n\t"response":\t1,\n\t"Data":\t'
                                b'"https://access.test/ws/AccessGate"\n}')
        self.assertTrue(any(re.match(r"^Server accepts connections again after \d+ failed "
                                     r"attempts$", l) for l in self.sb.stdout()[out:]))
        after = len(self.sb.stdout())
        i, frames = self.card_reply_then("4D3C2B1A")
        self.wait_until(lambda: "GrantAccess successful" in self.sb.stdout()[after:], 10,
                        "the card after the shortage got no answer")
        self.wait_until(lambda: any(f.direction == "rx" and f.data == device_frame(1, 0, 1)
                                    for f in self.sb.frames()[i:]),
                        5, "the answer was not shown")
