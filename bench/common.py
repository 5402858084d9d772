"""What the benchmarks' parts share: a run's failure (BenchError), running
programs and the harnesses, the reader line's timings, and the run's scratch
folder (Work): the test CA, the two forms of trust store, the access
service, the settings databases.
"""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "sim"))
import sandbox  # noqa: E402  (the device sandbox, which the system tests use too)

ACCESSSIM = os.path.join(ROOT, "sim", "accesssim", "accesssim.py")
PYTHON = sandbox.PYTHON
DEBIAN_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
DEBIAN_CERT_DIR = "/etc/ssl/certs"

# One byte at 9600 baud, 8N1, in ms; a poll is 7 bytes, its "no card" reply 8.
BYTE_MS = 10 * 1000 / 9600
POLL_BYTES = 7
NO_CARD_BYTES = 8
# The reader link's wait for a silence that ends a reply (src/reader/optReader.cpp).
SILENCE_MS = 20
# The command server's framing pause (management: a request ends at it).
PAUSE_MS = 200


class BenchError(Exception):
    pass


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


# --- programs and harnesses -------------------------------------------------------

def run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                  r.stdout.decode(errors="replace").strip()))
    return r.stdout.decode(errors="replace")


def built(path, what=""):
    """`path`, when it is a program of a build; else the run fails."""
    if not os.access(path, os.X_OK):
        raise BenchError("not built%s: %s" % (" (%s)" % what if what else "", path))
    return path


def program(build, name):
    """A program of a build (all of them land in its bin/); else the run
    fails."""
    return built(os.path.join(build, "bin", name))


def parse_figures(text, what):
    values = {}
    for line in text.splitlines():
        if line.startswith("error"):
            raise BenchError("%s: %s" % (what, line))
        parts = line.split()
        if parts and parts[0].endswith("_us"):
            values[parts[0]] = [int(v) / 1000.0 for v in parts[1:]]  # in ms
    return values


def run_harness(argv, env, what):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    text = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (what, r.returncode, text.strip()))
    return parse_figures(text, what)


# --- trust stores: Debian's CAs under their hash names ----------------------------

def hash_links(folder, source_folder=DEBIAN_CERT_DIR):
    """Copies each certificate of `source_folder` under its hash name into
    `folder` (copies, since some of the names lead to files beside them,
    which the sandbox's own /etc/ssl/certs hides); returns how many."""
    copied = 0
    for name in os.listdir(source_folder):
        if re.fullmatch(r"[0-9a-f]{8}\.[0-9]+", name):
            shutil.copy(os.path.join(source_folder, name), os.path.join(folder, name))
            copied += 1
    return copied


def add_hashed(folder, cert):
    """Copies `cert` into `folder` under its hash name, at the first free
    suffix."""
    h = run(["openssl", "x509", "-hash", "-noout", "-in", cert]).strip()
    n = 0
    while os.path.lexists(os.path.join(folder, "%s.%d" % (h, n))):
        n += 1
    shutil.copy(cert, os.path.join(folder, "%s.%d" % (h, n)))


# --- the run's scratch folder: certificates, trust stores, the access service -----

class Work:
    """The run's scratch folder: test CA, the service's certificate, the two
    forms of trust store, the settings databases."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="readerd-bench-")
        self.services = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def prepare(self):
        if not os.path.exists(DEBIAN_BUNDLE):
            raise BenchError("%s is missing (package ca-certificates)" % DEBIAN_BUNDLE)
        run([PYTHON, ACCESSSIM, "make-ca", self.path("pki")])
        run([PYTHON, ACCESSSIM, "make-cert", self.path("pki"), "localhost"])
        test_ca = open(self.path("pki", "ca.crt")).read()
        debian = open(DEBIAN_BUNDLE).read()
        self.debian_cas = debian.count("BEGIN CERTIFICATE")
        # Bundle form: one file, every CA; an empty folder.
        with open(self.path("bundle.crt"), "w") as f:
            f.write(debian + test_ca)
        os.makedirs(self.path("empty"))
        # Folder form: the CAs under their hash names, and a file with one
        # of Debian's CAs, which vouches for nothing here (curl insists on
        # a file).
        os.makedirs(self.path("hashed"))
        self.hashed_cas = hash_links(self.path("hashed")) + 1
        add_hashed(self.path("hashed"), self.path("pki", "ca.crt"))
        first = debian.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----\n")
        with open(self.path("unrelated.crt"), "w") as f:
            f.write(debian[debian.index("-----BEGIN CERTIFICATE-----"):first])
        # As update-ca-certificates leaves /etc/ssl/certs on Debian: the
        # bundle, and each of its CAs under its hash name beside it.
        os.makedirs(self.path("debian-certs"))
        hash_links(self.path("debian-certs"))
        add_hashed(self.path("debian-certs"), self.path("pki", "ca.crt"))
        with open(self.path("debian-certs", "ca-certificates.crt"), "w") as f:
            f.write(debian + test_ca)
        self.debian_layout = dict(file=self.path("debian-certs", "ca-certificates.crt"),
                                  dir=self.path("debian-certs"),
                                  text="Debian's /etc/ssl/certs layout")
        self.stores = {
            "bundle": dict(file=self.path("bundle.crt"), dir=self.path("empty"),
                           text="%d CAs in one file" % (self.debian_cas + 1)),
            "folder": dict(file=self.path("unrelated.crt"), dir=self.path("hashed"),
                           text="%d CAs hashed in a folder" % self.hashed_cas),
        }

    def start_service(self, name):
        """An HTTPS access service on 127.0.0.1, answering grant 001."""
        logfile = self.path(name + ".log")
        p = subprocess.Popen([PYTHON, ACCESSSIM, "serve", "--listen", "127.0.0.1:0",
                              "--cert", self.path("pki", "localhost.crt"),
                              "--key", self.path("pki", "localhost.key"),
                              "--scenario", "grant 001", "--log", logfile],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.services.append(p)
        line = p.stdout.readline().decode()
        m = re.match(r"accesssim: listening on https://127\.0\.0\.1:(\d+)(/\S*)", line)
        if not m:
            raise BenchError("accesssim did not start: %s" % line.strip())
        url = "https://localhost:%s%s" % (m.group(1), m.group(2))
        return url, logfile

    def reader_db(self, name, url):
        path = self.path(name)
        db = sqlite3.connect(path)
        db.execute("create table readerInfo(id INTEGER PRIMARY KEY, devAddr INTEGER, "
                   "serverUrl TEXT)")
        db.execute("insert into readerInfo values(1, 7, ?)", (url,))
        db.commit()
        db.close()
        return path

    def card_db(self, name, rows=0):
        """A fresh queue, holding `rows` queued cards."""
        path = self.path(name)
        if os.path.exists(path):
            os.unlink(path)
        db = sqlite3.connect(path)
        db.execute("create table card(id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "cardNum TEXT NOT NULL)")
        db.executemany("insert into card(cardNum) values(?)", (("0A1B2C3D\n",)
                                                               for _ in range(rows)))
        db.commit()
        db.close()
        return path

    def close(self):
        for p in self.services:
            p.terminate()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def store_env(store):
    return {"PATH": sandbox.SAFE_PATH, "SSL_CERT_FILE": store["file"],
            "SSL_CERT_DIR": store["dir"]}
