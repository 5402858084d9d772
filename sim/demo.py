#!/usr/bin/env python3
"""What the device does, shown on the real readerd in its sandbox.

Plays a short scenario (a card granted, a card refused, the access service
down and the card queued, the service back and the queued card delivered,
then discovery and a few management requests) and prints, labelled and in
time order, what each party sees:

  reader   frames on the serial line, as the reader simulator logs them
           (rx: sent by readerd, tx: the reader's reply), with their meaning
  readerd  the daemon's own standard output (readerd! is standard error)
  service  the GrantAccess requests the access service receives, and its
           answers
  LAN      the management tool beside the device (discovery, TCP requests)

Lines that repeat within a fraction of a second (the reader polled 50 times
a second, a queued card retried on every idle turn) are counted, not printed.
With --keep the device keeps running afterwards for you to try by hand.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

# A line identical to one seen less than this long before is a repeat: the
# polls (every ~20 ms) and the retries of a queued card (one per idle turn)
# are, the steps of the scenario (a second or more apart) are not.
REPEAT_WINDOW = 0.3
# The daemon's lines are timed when the pipe delivers them, the simulators'
# when they log; this is about the difference, for putting them in order.
DAEMON_LAG = 0.003

OPCODES = {
    0x90: "set reader parameters", 0x91: "read reader parameters", 0x92: "buzzer",
    0x93: "relay", 0x94: "light", 0x95: "poll for a card", 0x97: "device control",
}


def describe_request(f):
    d = f.data
    if len(d) < 7 or d[0] != 0xAA:
        return "bytes that are no request"
    what = OPCODES.get(d[4], "opcode %02X" % d[4])
    p = f.payload
    if d[4] == 0x97 and len(p) == 3:
        return "%s: light %d, buzzer %d, relay %d%s" % (
            what, p[0], p[1], p[2], " (open the door)" if p[2] else "")
    if d[4] == 0x90 and len(p) == 6:
        return "%s: tRelay %d, tLight %d, tBuzzer %d, Status %d" % (what, p[0], p[1], p[2], p[5])
    return what


def describe_reply(f, last_request):
    d = f.data
    if len(d) < 6 or d[0] != 0xAA:
        return "bytes that are no reply"
    p = f.payload
    if d[4] != 0:
        if last_request == 0x95 and p[:1] == b"\x01":
            return "no card"
        return "error, code %02X" % (p[0] if p else 0)
    if last_request == 0x95 and len(p) in (7, 10):
        return "card %s read" % p[3:][::-1].hex().upper()
    if last_request == 0x91 and len(p) >= 6:
        return "tRelay %d, tLight %d, tBuzzer %d, Status %d" % (p[0], p[1], p[2], p[5])
    return "done"


class Narrator:
    """Merges what the sources say, by time, into one labelled stream."""

    def __init__(self, sb, out=sys.stdout):
        self.sb = sb
        self.out = out
        self.t0 = time.time()
        self.lock = threading.Lock()
        self.pending = []          # (time, label, text, key)
        self.seen = {}             # key -> last time
        self.repeats = {}          # label -> lines not printed
        self.reader_pos = 0
        self.access_seen = set()
        self.last_opcode = None
        self.out_pos = 0
        self.err_pos = 0
        self.stop_flag = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.flush(final=True)
        self.stop_flag = True
        self.thread.join(2)

    def say(self, text):
        """A line of the demo's own, printed after everything seen so far."""
        self.flush(final=True)
        with self.lock:
            self.out.write(text + "\n")
            self.out.flush()

    def _collect(self):
        sb = self.sb
        frames = sb.frames()
        for f in frames[self.reader_pos:]:
            if f.direction == "rx":
                self.last_opcode = f.opcode if len(f.data) > 4 else None
                text = describe_request(f)
            else:
                text = describe_reply(f, self.last_opcode)
            line = "%s %-44s %s" % (f.direction, f.data.hex(" ").upper(), text)
            self.pending.append((f.at, "reader", line, ("reader", line)))
        self.reader_pos = len(frames)
        for r in sb.access_requests():
            if (r.number, "q") not in self.access_seen:
                self.access_seen.add((r.number, "q"))
                line = "GrantAccess from %s: DeviceId %s, Passnumber %s" % (
                    r.peer.split(":")[0], r.device_id, json.dumps(r.passnumber or ""))
                self.pending.append((r.at, "service", line, ("service", line)))
            if r.answer is not None and (r.number, "a") not in self.access_seen:
                self.access_seen.add((r.number, "a"))
                line = "answer: " + r.answer
                self.pending.append((r.at + 0.0005, "service", line, ("service", line)))
        if sb.daemon is not None:
            lines = sb.daemon.stdout.lines
            for at, text in lines[self.out_pos:]:
                self.pending.append((at, "readerd", text, ("readerd", text)))
            self.out_pos = len(lines)
            lines = sb.daemon.stderr.lines
            for at, text in lines[self.err_pos:]:
                self.pending.append((at, "readerd!", text, ("readerd!", text)))
            self.err_pos = len(lines)

    def flush(self, final=False):
        with self.lock:
            self._collect()
            lag = {"readerd": DAEMON_LAG, "readerd!": DAEMON_LAG}
            self.pending.sort(key=lambda e: e[0] - lag.get(e[1], 0))
            # Sources arrive a little late; hold back the last 150 ms so that
            # they interleave in time order.
            horizon = time.time() - (0 if final else 0.15)
            ready = [e for e in self.pending if e[0] <= horizon]
            self.pending = [e for e in self.pending if e[0] > horizon]
            for at, label, text, key in ready:
                last = self.seen.get(key)
                self.seen[key] = at
                if last is not None and at - last < REPEAT_WINDOW:
                    self.repeats[label] = self.repeats.get(label, 0) + 1
                    continue
                self._flush_repeats()
                self.out.write("%7.3f %-8s| %s\n" % (at - self.t0, label, text))
            if final:
                self._flush_repeats()
            self.out.flush()

    def _flush_repeats(self):
        if self.repeats:
            counts = ", ".join("%d %s" % (n, label) for label, n in self.repeats.items())
            self.out.write("%7s %-8s| ... repeats of lines above: %s\n" % ("", "", counts))
            self.repeats = {}

    def _run(self):
        while not self.stop_flag:
            time.sleep(0.1)
            self.flush()


def lan(sb, narrator, args, label="LAN"):
    """Runs readerctl from the peer namespace, the LAN beside the device."""
    narrator.say("%7.3f %-8s| $ readerctl %s" % (time.time() - narrator.t0, label,
                                                  " ".join(args)))
    r = sb.run_peer([sb.readerctl_bin] + args, check=False)
    narrator.flush(final=True)
    for line in (r.stdout + r.stderr).decode(errors="replace").splitlines():
        narrator.say("%7s %-8s| %s" % ("", label, line))
    return r


def wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return None


def device_frames(sb, after):
    return [f for f in sb.requests() if f.opcode == 0x97 and f.at >= after]


def present(sb, narrator, card):
    """Presents a card for one poll; returns the 0x97 frame that follows,
    or None, and the time from the card's UID reply to it."""
    t = time.time()
    sb.reader("card %s" % card)
    shown = wait_for(lambda: device_frames(sb, t), 5)
    if not shown:
        return None, None
    frames = sb.frames()
    uid = bytes.fromhex(card)[::-1]
    read = [f for f in frames if f.direction == "tx" and f.at >= t - 0.001
            and f.opcode == 0 and f.payload[3:] == uid]
    return shown[0], (shown[0].at - read[0].at) if read else None


def play(sb, narrator, pause):
    say = narrator.say
    step = lambda title: say("\n== %s" % title)
    times = []

    step("1. The device is running: it polls the reader for a card, about 50 times a "
         "second, and after each poll that reads no card it looks into its queue of "
         "cards to check again (empty).")
    time.sleep(pause)

    step("2. A card is presented and the service grants it: readerd sends the card "
         "number to the service, and in its next turn switches light 1 and the relay.")
    sb.set_scenario("grant Color:001")
    shown, dt = present(sb, narrator, "4D3C2B1A")
    times.append(dt)
    time.sleep(pause)

    step("3. Another card, refused by the service: the answer is shown as well, "
         "with the relay left closed.")
    sb.set_scenario("refuse Color:100")
    shown, dt = present(sb, narrator, "0A1B2C3D")
    times.append(dt)
    time.sleep(pause)

    step("4. The service is down (it answers with a SOAP fault). The card cannot be "
         "checked: no light, no relay; its number goes to the queue in /etc/card.db, "
         "and every idle turn tries it again.")
    sb.set_scenario("fault11")
    t = time.time()
    sb.reader("card 4D3C2B1A")
    rows = wait_for(sb.queued_cards, 5)
    time.sleep(pause)
    narrator.flush(final=True)
    say("%7s %-8s| /etc/card.db: %s" % ("", "queue",
                                        json.dumps(rows or [])))

    step("5. The service is back: the next idle turn checks the queued card, deletes "
         "it from the queue and shows the answer in the turn after, although the "
         "cardholder may be gone by then.")
    t = time.time()
    sb.set_scenario("grant Color:001")
    wait_for(lambda: device_frames(sb, t), 5)
    wait_for(lambda: sb.queued_cards() == [], 5)
    time.sleep(pause / 2)
    narrator.flush(final=True)
    say("%7s %-8s| /etc/card.db: %s" % ("", "queue", json.dumps(sb.queued_cards())))

    step("6. A management tool on the LAN finds the reader (UDP 8000; the answer is a "
         "broadcast) and reads its information and service URL (TCP 8001).")
    lan(sb, narrator, ["discover", "--wait", "1"])
    lan(sb, narrator, ["get", "reader", "--host", sandbox.DEVICE_IP])
    lan(sb, narrator, ["get", "url", "--host", sandbox.DEVICE_IP])
    time.sleep(pause / 2)

    step("7. It gives the reader a new IP address: the settings file is rewritten and "
         "the board restarts 50 ms later to apply it (here the reboot is only recorded, "
         "and the sandbox's interface keeps its address).")
    lan(sb, narrator, ["set", "net", "--host", sandbox.DEVICE_IP, "--ip", "10.200.0.10"])
    wait_for(sb.reboots, 3)
    narrator.flush(final=True)
    for line in sb.reboots():
        say("%7s %-8s| %s" % ("", "reboot", line.rstrip()))
    for line in sb.read_etc("eth0-setting").decode().splitlines():
        say("%7s %-8s| /etc/eth0-setting: %s" % ("", "files", line))

    got = sorted(x for x in times if x is not None)
    if got:
        say("\nFrom a card's UID reply to its light-and-relay frame: %s ms (local service)."
            % ", ".join("%.0f" % (x * 1000) for x in got))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(sandbox.ROOT, "build", "normal"),
                    help="build folder with bin/readerd and bin/readersim")
    ap.add_argument("--keep", action="store_true",
                    help="keep the device running after the scenario, until Ctrl-C")
    ap.add_argument("--pause", type=float, default=1.5, help="seconds between the steps")
    ap.add_argument("--readerd", metavar="PATH",
                    help="the daemon to run instead of the build's, e.g. the installed "
                         "package's /usr/sbin/readerd (the reader simulator is the build's)")
    args = ap.parse_args()
    readerd, readersim = sandbox._find_build(args.build)
    if args.readerd:
        if not os.access(args.readerd, os.X_OK):
            raise SystemExit("not found: %s" % args.readerd)
        readerd = args.readerd

    def interrupted(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    try:
        with sandbox.Sandbox(readerd, readersim, start_daemon=False) as sb:
            narrator = Narrator(sb)
            narrator.start()
            print("readerd %s, in a device sandbox (%s)" % (readerd, sb.dir))
            print("reader: %s is the reader simulator's pty %s; service: https://%s "
                  "(%s) with a test CA; LAN: %s beside the device at %s"
                  % ("/dev/ttySAC1", sb.slave, sandbox.ACCESS_HOST, sandbox.ACCESS_IP,
                     sandbox.PEER_IP, sandbox.DEVICE_IP))
            sb.start_readerd()
            play(sb, narrator, args.pause)
            if args.keep:
                narrator.say("\n" + sandbox.describe(sb))
                while sb.daemon.alive():
                    time.sleep(0.5)
                narrator.say("readerd ended with status %s" % sb.daemon.proc.returncode)
            narrator.stop()
    except KeyboardInterrupt:
        print("\nstopped; the sandbox is removed")
    except sandbox.SandboxError as e:
        print("sandbox: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
