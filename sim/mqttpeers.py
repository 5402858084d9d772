"""The MQTT side of the export tests, inside a device sandbox: Debian's
real `mosquitto` broker (a plain listener on 127.0.0.1:1883 and a TLS one
on broker.test, 127.0.0.3:8883, with a certificate of the sandbox's test
CA, both with a password file), an independent subscriber (paho, run as a
process of its own) and a fake broker for the faults a real one does not
make (silent after the TCP connection; CONNACK but never a PUBACK).

Run as a program, it is the subscriber or the fake broker:
  mqttpeers.py watch PORT USER PASSWORD TOPIC   one JSON line per message
  mqttpeers.py fake silent|nopuback PORT
  mqttpeers.py publish PORT USER PASSWORD TOPIC COUNT SIZE INFLIGHT
      COUNT QoS 1 messages of SIZE bytes, at most INFLIGHT unacknowledged
      (a plain client's pace, beside the exporter's); prints "connected
      TIME" and "done TIME"."""

import json
import os
import re
import socket
import subprocess
import sys
import time

BROKER_HOST = "broker.test"
BROKER_TLS_IP = "127.0.0.3"
PLAIN_PORT = 1883
TLS_PORT = 8883
FAKE_PORT = 1884
USER, PASSWORD = "reader", "s3cret-word"
WATCHER, WATCHER_PASSWORD = "watcher", "watch-word"
CONF = "/etc/readerd/readerd.conf"
PASSWORD_FILE = "/etc/readerd/mqtt.password"
HERE = os.path.abspath(__file__)


class MqttSite:
    """The broker, its subscriber and the daemon's [mqtt] files for one
    sandbox `sb` (sandbox.Sandbox, before its daemon starts)."""

    def __init__(self, sb):
        from sandbox import ACCESS_IP, Child, PYTHON, SAFE_PATH, _hosts_text, _run
        self.sb, self.Child, self.python, self.env = sb, Child, PYTHON, {"PATH": SAFE_PATH}
        self.broker = None
        self.watcher = None
        self.fake = None
        d = sb.path("mqtt")
        os.makedirs(d, exist_ok=True)
        self.dir = d
        # The broker's certificate from the sandbox's test CA, and a second
        # CA that did not sign it (the wrong CA).
        _run([PYTHON, sb.accesssim_py, "make-cert", sb.path("pki"), BROKER_HOST])
        _run([PYTHON, sb.accesssim_py, "make-ca", os.path.join(d, "other")])
        passwords = os.path.join(d, "passwd")
        open(passwords, "w").close()
        for user, word in ((USER, PASSWORD), (WATCHER, WATCHER_PASSWORD)):
            _run(["mosquitto_passwd", "-b", passwords, user, word])
        with open(os.path.join(d, "mosquitto.conf"), "w") as f:
            f.write("user root\npersistence true\npersistence_location %s/\n"
                    "log_dest stdout\nlog_type error\nlog_type warning\n"
                    "per_listener_settings false\nallow_anonymous false\npassword_file %s\n"
                    "max_queued_messages 100000\n"
                    "listener %d 127.0.0.1\n"
                    "listener %d %s\ncafile %s\ncertfile %s\nkeyfile %s\n"
                    % (d, passwords, PLAIN_PORT, TLS_PORT, BROKER_TLS_IP,
                       sb.path("pki", "ca.crt"), sb.path("pki", BROKER_HOST + ".crt"),
                       sb.path("pki", BROKER_HOST + ".key")))
        sb.write_etc("hosts", _hosts_text(ACCESS_IP) + "%s\t%s\n" % (BROKER_TLS_IP, BROKER_HOST))
        sb.run_device(["mkdir", "-p", "/etc/readerd"])

    # the daemon's files -------------------------------------------------------------

    def configure(self, port=PLAIN_PORT, host="127.0.0.1", ca=None, password=PASSWORD,
                  password_mode="600", extra=""):
        """Writes the daemon's readerd.conf with an [mqtt] section and its
        password file (`password_mode` its mode)."""
        self.sb.write_etc("readerd/mqtt.password", password + "\n")
        self.sb.run_device(["chmod", password_mode, PASSWORD_FILE])
        text = ("[mqtt]\nhost = %s\nport = %d\nusername = %s\npassword_file = %s\n"
                "health_interval = 10\n" % (host, port, USER, PASSWORD_FILE))
        if ca:
            text += "ca_file = %s\n" % ca
        self.sb.write_etc("readerd/readerd.conf", text + extra)

    @property
    def ca(self):
        return self.sb.path("pki", "ca.crt")

    @property
    def wrong_ca(self):
        return os.path.join(self.dir, "other", "ca.crt")

    # the broker ---------------------------------------------------------------------

    def start_broker(self):
        self.broker = self.sb._track(self.Child(
            "broker", self.sb.in_device(["mosquitto", "-c", os.path.join(self.dir,
                                                                          "mosquitto.conf")]),
            env=self.env))
        self.wait_port(PLAIN_PORT)
        self.wait_port(TLS_PORT, BROKER_TLS_IP)

    def stop_broker(self):
        if self.broker is not None:
            self.broker.stop()
            self.broker = None

    def wait_port(self, port, host="127.0.0.1", timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.sb.run_device([self.python, "-c",
                                    "import socket; socket.create_connection((%r, %d), 1)"
                                    % (host, port)], check=False)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        raise AssertionError("nothing listens on %s:%d" % (host, port))

    # the subscriber ------------------------------------------------------------------

    def publisher(self, topic, count, size, inflight):
        """Runs the plain publisher to the end; (connected, done) times."""
        r = self.sb.run_device([self.python, HERE, "publish", str(PLAIN_PORT), WATCHER,
                                WATCHER_PASSWORD, topic, str(count), str(size), str(inflight)])
        times = dict(line.split() for line in r.stdout.decode().splitlines())
        return float(times["connected"]), float(times["done"])

    def start_watcher(self, topic="readerd/#"):
        self._seen, self._parsed = 0, []
        self.watcher = self.sb._track(self.Child(
            "watcher", self.sb.in_device([self.python, HERE, "watch", str(PLAIN_PORT), WATCHER,
                                          WATCHER_PASSWORD, topic]), env=self.env))
        if not self.watcher.stdout.wait_for("subscribed", 10):
            raise AssertionError("subscriber: %s" % "\n".join(self.watcher.stderr.texts()))

    def messages(self, kind=None, since=0):
        """[(time, topic, payload as JSON, retained)] so far, of the topics
        ending in /`kind` when given, from the `since`-th message on."""
        # Each line is parsed once: a drain brings tens of thousands.
        texts = self.watcher.stdout.texts()
        for text in texts[self._seen:]:
            if text.startswith("{"):
                m = json.loads(text)
                self._parsed.append((m["at"], m["topic"], json.loads(m["payload"]), m["retain"]))
        self._seen = len(texts)
        return [m for m in self._parsed[since:]
                if kind is None or m[1].rsplit("/", 1)[-1] == kind]

    def events(self):
        return [p for _, _, p, _ in self.messages("event")]

    # the fake broker -----------------------------------------------------------------

    def start_fake(self, mode):
        self.stop_fake()
        self.fake = self.sb._track(self.Child(
            "fake", self.sb.in_device([self.python, HERE, "fake", mode, str(FAKE_PORT)]),
            env=self.env))
        if not self.fake.stdout.wait_for("listening", 10):
            raise AssertionError("fake broker: %s" % "\n".join(self.fake.stderr.texts()))

    def stop_fake(self):
        if self.fake is not None:
            self.fake.stop()
            self.fake = None


# --- as a program ----------------------------------------------------------------------

def watch(port, user, password, topic):
    import paho.mqtt.client as mqtt

    def on_connect(client, userdata, flags, rc):
        client.subscribe(topic, qos=1)

    def on_subscribe(client, userdata, mid, granted):
        print("subscribed", flush=True)

    def on_message(client, userdata, msg):
        print(json.dumps({"at": time.time(), "topic": msg.topic, "payload": msg.payload.decode(errors="replace"),
                          "retain": bool(msg.retain)}), flush=True)

    # A session kept by the broker (clean_session False), so that what is
    # published while this client reconnects is still delivered.
    client = mqtt.Client(client_id="watcher", clean_session=False)
    client.username_pw_set(user, password)
    client.on_connect, client.on_subscribe, client.on_message = on_connect, on_subscribe, on_message
    client.reconnect_delay_set(1, 1)
    client.connect("127.0.0.1", int(port), keepalive=10)
    client.loop_forever(retry_first_connection=True)


def publish(port, user, password, topic, count, size, inflight):
    import paho.mqtt.client as mqtt
    client = mqtt.Client(client_id="publisher", clean_session=True)
    client.username_pw_set(user, password)
    client.max_inflight_messages_set(int(inflight))
    client.max_queued_messages_set(0)
    acked = []
    client.on_publish = lambda c, u, mid: acked.append(mid)
    client.connect("127.0.0.1", int(port), keepalive=30)
    client.loop_start()
    while not client.is_connected():
        time.sleep(0.001)
    print("connected %.6f" % time.time(), flush=True)
    for i in range(int(count)):
        head = '{"seq":%d,"pad":"' % i
        payload = head + "x" * max(int(size) - len(head) - 2, 0) + '"}'
        client.publish(topic, payload, qos=1)
    while len(acked) < int(count):
        time.sleep(0.001)
    print("done %.6f" % time.time(), flush=True)
    client.loop_stop()


def _read_packet(conn):
    head = conn.recv(1)
    if not head:
        return None, b""
    length, shift = 0, 0
    while True:
        b = conn.recv(1)
        if not b:
            return None, b""
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        more = conn.recv(length - len(body))
        if not more:
            return None, b""
        body += more
    return head[0], body


def fake(mode, port):
    """silent: takes connections and reads, never answers. nopuback: answers
    CONNECT with CONNACK and PINGREQ with PINGRESP, takes every PUBLISH and
    never acknowledges one."""
    import threading
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(port)))
    server.listen(8)
    print("listening", flush=True)

    def serve(conn):
        with conn:
            while True:
                kind, _ = _read_packet(conn)
                if kind is None:
                    return
                if mode == "nopuback" and kind >> 4 == 1:
                    conn.sendall(b"\x20\x02\x00\x00")
                elif mode == "nopuback" and kind >> 4 == 12:
                    conn.sendall(b"\xd0\x00")
                elif mode == "nopuback" and kind >> 4 == 3:
                    print("publish", flush=True)

    while True:
        conn, _ = server.accept()
        print("connection", flush=True)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1] == "watch":
        watch(*sys.argv[2:6])
    elif sys.argv[1] == "fake":
        fake(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "publish":
        publish(*sys.argv[2:9])
