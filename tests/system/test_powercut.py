"""Power cuts: the real readerd killed outright (SIGKILL) at random moments
in its sandbox, and started again each time in the same sandbox, while
cards are queued and retried and while its files are rewritten.

Each run starts the daemon, sets the access service failing, answering or
answering late, presents a few new cards, sends one management command
(mostly CMD_SetNetConf with one of two valid records in turn, whose reboot
the sandbox only records) and kills the daemon: at a random moment, or just
after something it printed that comes right before a write (the request
echo, a card's check, a taken answer). With the daemon dead:

  - PRAGMA integrity_check of card.db and reader.db is "ok";
  - no queued card is lost: every card known to have been committed to the
    queue (its "queued" line, or its row seen) is still queued, or its
    answer was taken (the daemon's "GrantAccess successful" for it, and the
    service's log has a grant for it); no card is queued twice;
  - /etc/eth0-setting is whole: byte for byte the record before the run or
    the one sent in it, the sent one if the daemon had replied 1;
  - reader.db holds one of the values written, the one sent if replied 1;
  - a leftover /etc/eth0-setting.new is noted, and the next run writes the
    settings and waits for the reply: that write must succeed.

At the end the service answers, and every card ever committed is delivered.

A SIGKILL loses nothing that reached the kernel, so this finds writes that
are not atomic for the process (a torn file, a half-made transaction, a
record deleted before its answer was taken), not lost page-cache writes.

READERD_POWERCUT_RUNS sets the number of runs (default 200),
READERD_POWERCUT_SEED the seed (default: a new one, printed, so that a
failure can be replayed)."""

import base64
import collections
import json
import os
import random
import re
import socket
import time

from systemtest import SandboxTest

RUNS = int(os.environ.get("READERD_POWERCUT_RUNS", "200"))

FAILING = "fault11"
GRANT = "grant Color:001"
LATE = "delay 0.3 grant Color:001"

# The settings are rewritten with the provisioned record and this one in
# turn; each of its lines differs, so a mix of the two shows.
OTHER_NET = (b"IP=10.200.0.11\nMask=255.255.0.0\nGateway=10.200.0.254\nDNS=10.200.0.53\n"
             b"MAC=02:00:00:00:00:0B\n")
NET_KEYS = ("IP", "Mask", "Gateway", "DNS", "MAC")
DEV_ADDRS = (7, 8)
URLS = ("https://access.test/ws/AccessGate", "https://access.test:443/ws/AccessGate")
REPLIED_1 = b'{\n\t"response":\t1\n}'

REQUEST_LINE = re.compile(r"^devID:\d+, Passnumber:(\S+)$")
QUEUED_LINE = re.compile(r"^Card (\S+) queued: ")
GRANTED_LINE = "GrantAccess successful"

# Everything a run's checks need from the device's /etc, in one go while the
# daemon is dead. The journals are listed before sqlite3 opens the
# databases, which rolls a hot journal back.
SNAPSHOT = r"""
cd /etc
echo "== journals"; ls -a | grep -E '^(card|reader)\.db-' || true
for db in card reader; do
  echo "== $db"; sqlite3 -cmd ".timeout 3000" $db.db "pragma integrity_check" 2>&1
done
echo "== queue"; sqlite3 -json card.db "select id, cardNum from card order by id"
echo "== readerInfo"; sqlite3 -json reader.db "select devAddr, serverUrl from readerInfo where id=1"
echo "== net"; base64 -w0 eth0-setting; echo
echo "== temp"; if [ -e eth0-setting.new ]; then base64 -w0 eth0-setting.new; echo; fi
echo "== end"
"""


def parse_snapshot(text):
    sections, name = {}, None
    for line in text.splitlines():
        if line.startswith("== "):
            name = line[3:]
            sections[name] = []
        elif name is not None:
            sections[name].append(line)
    return {k: "\n".join(v).strip() for k, v in sections.items()}


def request_text(command, data):
    # As a management tool sends it: compact, so the daemon's echo of it is
    # easy to spot.
    return json.dumps({"Command": command, "Data": data}, separators=(",", ":"))


def net_request(record):
    values = dict(line.split("=", 1) for line in record.decode().splitlines())
    return request_text("CMD_SetNetConf", {k: values[k] for k in NET_KEYS})


class Sent:
    """One management request of a run: what it sets, its connection, and
    the reply that came before the kill."""

    def __init__(self, command, value, sock):
        self.command = command      # "net", "readerInfo" or "url"
        self.value = value          # the record, devAddr or URL it sets
        self.sock = sock
        self.reply = None

    @property
    def replied(self):
        return self.reply == REPLIED_1

    def read_reply(self, timeout):
        """Whatever reply has come (within `timeout`), then the connection
        is closed."""
        if self.reply is None:
            self.sock.settimeout(timeout)
            reply = b""
            try:
                while len(reply) < len(REPLIED_1):
                    more = self.sock.recv(4096)
                    if not more:
                        break
                    reply += more
            except (socket.timeout, ConnectionResetError):
                pass
            self.reply = reply
        self.sock.close()
        return self.reply


class PowerCuts(SandboxTest):
    sandbox_options = {"scenario": FAILING}
    # A failed run leaves the daemon killed; the end of the test itself shows
    # that it runs and serves again.
    expect_daemon_running = False

    def test_killed_at_random_moments_loses_nothing(self):
        seed = os.environ.get("READERD_POWERCUT_SEED")
        seed = int(seed) if seed else random.SystemRandom().getrandbits(32)
        print("\npower cuts: %d runs, seed %d (READERD_POWERCUT_SEED=%d replays them)"
              % (RUNS, seed, seed), flush=True)
        self.rng = random.Random(seed)
        self.cards = 0
        self.presented = set()
        self.committed = set()
        self.taken = set()            # cards whose answer the daemon took
        self.records = [self.sb.read_etc("eth0-setting"), OTHER_NET]
        self.assertFalse(set(self.records[0].splitlines()) & set(OTHER_NET.splitlines()))
        self.net = self.records[0]    # /etc/eth0-setting as last seen
        self.net_next = 1             # the record the next write sends
        self.reader_info = {"devAddr": 7, "serverUrl": URLS[0]}
        self.verify_write = False     # a leftover was seen: the next write must succeed
        self.stats = {"leftovers": collections.Counter(), "kills mid-commit (journal left)": 0,
                      "writes replied": 0, "writes cut": 0, "net changed unreplied": 0,
                      "events missed": 0}
        self.kills = {}
        started = time.monotonic()
        for run in range(RUNS):
            if run:
                self.sb.restart_readerd()
            self.run_once(run)

        # The service answers at last: every card ever committed comes through.
        self.sb.set_scenario(GRANT)
        self.sb.restart_readerd()
        left = self.sb.queued_cards()
        self.wait_until(lambda: self.sb.queued_cards() == [], 60,
                        "the queued cards were not delivered: %s" % left)
        self.note_taken(self.sb.stdout())
        self.assertEqual(self.committed - self.taken, set(), "committed cards never delivered")
        # And the settings can still be written.
        record = self.records[self.net_next]
        self.assertEqual(self.management(net_request(record), timeout=10), REPLIED_1)
        self.assertEqual(self.sb.read_etc("eth0-setting"), record)
        self.assertTrue(self.sb.daemon.alive())
        print("power cuts: %d runs in %.1f s; kills %s; %d cards presented, %d committed to "
              "the queue, %d answers taken; %s"
              % (RUNS, time.monotonic() - started, self.kills, len(self.presented),
                 len(self.committed), len(self.taken),
                 ", ".join("%s: %s" % (k, dict(v) if isinstance(v, dict) else v)
                           for k, v in self.stats.items())), flush=True)

    # one run ----------------------------------------------------------------------------

    def plan(self):
        """The random choices of one run, all drawn whatever the run then
        meets, so that a seed replays the same plan."""
        rng = self.rng
        return {
            "scenario": rng.choices([FAILING, GRANT, LATE], [0.45, 0.35, 0.2])[0],
            "command": rng.choices([None, "net", "readerInfo", "url"], [0.2, 0.48, 0.16, 0.16])[0],
            "cards": rng.choice([0, 1, 1, 2, 3]),
            "switch": rng.uniform(0.05, 0.35) if rng.random() < 0.3 else None,
            "on event": rng.random() < 0.6,
            "event": rng.random(),
            "after event": rng.random(),
            "delay": rng.uniform(0.0, 0.5),
        }

    def run_once(self, run):
        sb = self.sb
        plan = self.plan()
        scenario = plan["scenario"]
        sb.set_scenario(scenario)
        began = time.monotonic()

        command = "net" if self.verify_write else plan["command"]
        sent = self.send_command(command) if command else None
        if self.verify_write:
            self.check_leftover_write(run, sent)
        self.verify_write = False

        cards = ["%08X" % (0xC0000000 + self.cards + i) for i in range(plan["cards"])]
        self.cards += len(cards)
        for card in cards:
            sb.reader("card %s" % card)
            self.presented.add(card)

        # The kill: just after a line the daemon prints right before it
        # writes (the request echo before the settings are stored, a card's
        # request line before it is queued, the taken answer before the
        # queued card is deleted), or at any moment.
        events = []
        if sent is not None and sent.reply is None:
            events.append(("request", re.compile(r'^\{"Command":"CMD_'), 0.003))
        if cards:
            events.append(("check", REQUEST_LINE, 0.03))
        if scenario != FAILING:
            events.append(("answer", GRANTED_LINE, 0.005))
        if events and plan["on event"]:
            mode, predicate, spread = events[int(plan["event"] * len(events))]
            if sb.daemon.stdout.wait_for(predicate, 1.5) is None:
                self.stats["events missed"] += 1
            time.sleep(plan["after event"] * spread)
        else:
            mode = "any"
            delay = plan["delay"]
            if plan["switch"] is not None and plan["switch"] < delay:
                time.sleep(plan["switch"])
                sb.set_scenario(FAILING if scenario != FAILING else GRANT)
                delay -= plan["switch"]
            time.sleep(delay)
        self.kills[mode] = self.kills.get(mode, 0) + 1
        status = sb.kill_readerd()
        sb.reader("nocard")
        what = "run %d (%s, %s, %d cards, kill %s after %.3f s)" % (
            run, scenario, command, len(cards), mode, time.monotonic() - began)
        self.assertEqual(status, -9, "%s: readerd ended by itself:\n%s\n%s"
                         % (what, "\n".join(sb.stdout()[-20:]), "\n".join(sb.stderr()[-20:])))
        self.assertEqual(sb.sanitizer_reports(), [], "%s: sanitizer reports:\n%s"
                         % (what, "\n".join(sb.stderr())))
        if sent is not None:
            # The daemon is dead: what had come has come.
            sent.read_reply(0.2)
        self.check_files(what, sent)
        self.check_queue(what)

    def send_command(self, command):
        """Sends one management request on a connection of its own, without
        waiting for the reply."""
        if command == "net":
            value = self.records[self.net_next]
            text = net_request(value)
        elif command == "readerInfo":
            value = DEV_ADDRS[1] if self.reader_info["devAddr"] == DEV_ADDRS[0] else DEV_ADDRS[0]
            text = request_text("CMD_SetReaderInfo", {"devAddr": value, "tRelay": 3, "tLight": 3,
                                                      "tBuzzer": 1, "Status": 0})
        else:
            value = URLS[1] if self.reader_info["serverUrl"] == URLS[0] else URLS[0]
            text = request_text("CMD_SetUrlAddr", value)
        s = self.sb.connect_tcp("device")
        s.sendall(text.encode())
        return Sent(command, value, s)

    def check_leftover_write(self, run, sent):
        """After a run that left eth0-setting.new: the next write succeeds,
        and the leftover is gone with it."""
        self.assertEqual(sent.read_reply(10), REPLIED_1,
                         "run %d: the write after a leftover temporary file failed" % run)
        # (The daemon runs: the files only, not its databases.)
        self.assertEqual(self.sb.read_etc("eth0-setting"), sent.value)
        left = self.sb.run_device(["test", "-e", "/etc/eth0-setting.new"], check=False)
        self.assertNotEqual(left.returncode, 0, "run %d: the temporary file stayed" % run)

    # checks with the daemon dead ----------------------------------------------------------

    def snapshot(self):
        return parse_snapshot(self.sb.run_device(["sh", "-c", SNAPSHOT]).stdout.decode())

    def check_files(self, what, sent):
        command = sent.command if sent else None
        snap = self.snapshot()
        self.snap = snap
        self.assertIn("end", snap, snap)
        if snap["journals"]:
            self.stats["kills mid-commit (journal left)"] += 1
        for db in ("card", "reader"):
            self.assertEqual(snap[db], "ok", "%s: %s.db: %s" % (what, db, snap[db]))

        # eth0-setting: the record before, or the one sent (once replied 1,
        # only that one); byte for byte, so neither a mix nor a cut.
        net = base64.b64decode(snap["net"])
        allowed = {self.net}
        if command == "net":
            allowed = {sent.value} if sent.replied else {self.net, sent.value}
            self.stats["writes replied" if sent.replied else "writes cut"] += 1
            if not sent.replied and net != self.net:
                self.stats["net changed unreplied"] += 1
        self.assertIn(net, allowed, "%s: eth0-setting is %r (reply %r)"
                      % (what, net, sent and sent.reply))
        if command == "net" and net == sent.value:
            self.net_next = 1 - self.net_next
        self.net = net
        if snap["temp"]:
            left = base64.b64decode(snap["temp"])
            kind = ("empty" if not left else "whole new record" if left in self.records
                    else "part of a record")
            self.stats["leftovers"][kind] += 1
            self.verify_write = True
            # Only a write cut in this very run leaves one, holding at most
            # the record it was writing.
            self.assertTrue(command == "net" and sent.value.startswith(left),
                            "%s: eth0-setting.new holds %r" % (what, left))

        # readerInfo: the value before, or the one sent (once replied 1, only
        # that one); the other column untouched.
        rows = json.loads(snap["readerInfo"] or "[]")
        self.assertEqual(len(rows), 1, "%s: readerInfo %s" % (what, rows))
        row = rows[0]
        changing = {"readerInfo": "devAddr", "url": "serverUrl"}.get(command)
        for key in ("devAddr", "serverUrl"):
            allowed = {self.reader_info[key]}
            if key == changing:
                allowed = {sent.value} if sent.replied else {self.reader_info[key], sent.value}
            self.assertIn(row[key], allowed, "%s: %s is %r (reply %r)"
                          % (what, key, row[key], sent and sent.reply))
        self.reader_info = row

    def note_taken(self, lines):
        card = None
        for text in lines:
            m = REQUEST_LINE.match(text)
            if m:
                card = m.group(1)
            elif text == GRANTED_LINE and card is not None:
                self.taken.add(card)

    def check_queue(self, what):
        lines = self.sb.stdout()
        self.note_taken(lines)
        self.committed |= {m.group(1) for m in map(QUEUED_LINE.match, lines) if m}
        self.assertNotIn("lost: it could not be queued", "\n".join(lines), what)
        rows = json.loads(self.snap["queue"] or "[]")
        queued = [r["cardNum"] for r in rows]
        self.assertEqual(len(queued), len(set(queued)), "%s: a card queued twice: %s"
                         % (what, queued))
        for number in queued:
            self.assertTrue(number.endswith("\n") and number[:-1] in self.presented,
                            "%s: a queued card never presented: %r" % (what, number))
        queued = {n[:-1] for n in queued}
        self.committed |= queued
        gone = self.committed - queued
        self.assertEqual(gone - self.taken, set(),
                         "%s: cards gone from the queue without an answer taken" % what)
        granted = {r.passnumber.strip() for r in self.sb.access_requests()
                   if r.answer and r.answer.split()[0] in ("grant", "delay")}
        self.assertEqual(gone - granted, set(),
                         "%s: cards gone from the queue that the service never granted" % what)
