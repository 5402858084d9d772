#!/usr/bin/env python3
"""accesssim: a stand-in for the access service that readers ask about cards.

It answers the SOAP operation GrantAccess at /ws/AccessGate, over HTTPS or
plain HTTP, the way a chosen scenario says, and logs every request it gets,
headers and body exactly as received. It also makes the certificates needed
to try a reader against it: a test certificate authority, a good server
certificate, and the bad kinds a reader must refuse.

Installers use it to try a reader before the real service exists; the tests
of readerd and its device sandbox use it as their access service.

Only the Python standard library and the `openssl` command-line tool are used.
"""

import argparse
import datetime
import gzip
import http
import ipaddress
import os
import shlex
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

SERVICE_NS = "http://readerd.invalid/accessgate/"
SERVICE_PATH = "/ws/AccessGate"
SOAP11_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12_ENV = "http://www.w3.org/2003/05/soap-envelope"
DEFAULT_SCENARIO = "grant 001"

# A request head larger than this, or a body larger than MAX_BODY, is refused:
# a GrantAccess request is well under a kilobyte.
MAX_HEAD = 64 * 1024
MAX_BODY = 1024 * 1024
# How long an idle peer may keep a connection before the simulator gives up on
# it, and how long the silent scenarios hold a connection they never answer.
PEER_TIMEOUT = 30.0
SILENT_HOLD = 60.0
# An endless body: what follows its start, and how long it goes on at most.
ENDLESS_FILL = b"x" * 16384
ENDLESS_HOLD = 60.0

HELP_EPILOG = r"""
commands
  make-ca DIR
      Creates DIR/ca.crt and DIR/ca.key, a test certificate authority.
      Install DIR/ca.crt as the reader's trust store (for a test host:
      SSL_CERT_FILE=DIR/ca.crt SSL_CERT_DIR=<empty dir>).

  make-cert DIR HOST [--kind KIND] [--name BASE]
      Creates DIR/HOST.crt and DIR/HOST.key (DIR/BASE.* with --name), a
      server certificate for HOST (a DNS name or an IP address). The kinds
      that use the test CA need DIR/ca.* from make-ca. KIND is one of:
        trusted           issued by the test CA for HOST (subject alternative
                          name and CN); the default
        self-signed       names right, but signed by its own key
        untrusted-ca      names right, issued by another CA (DIR/other-ca.*,
                          made on first use), which the reader does not trust
        expired           issued by the test CA for HOST, validity in 2001
        wrong-host        issued by the test CA for other.invalid only
        wildcard-only     issued by the test CA, its only name the SAN "*"
        dash-match        issued by the test CA, its only name HOST with the
                          last character replaced by "-" (localhos- for
                          localhost)
        cn-only           HOST only in the subject CN; the SAN names
                          other.invalid
        wildcard          SAN "*.PARENT" where HOST is LABEL.PARENT (a proper
                          single-label wildcard), CN the same
        no-san            HOST in the subject CN and no SAN at all
      A reader must accept trusted and wildcard, and refuse self-signed,
      untrusted-ca, expired, wrong-host, wildcard-only, dash-match, cn-only.

  serve --listen ADDR:PORT [--cert CRT --key KEY] [--tls-min VER]
        [--tls-max VER] [--scenario SCEN] [--scenario-file FILE] [--log FILE]
      Serves GrantAccess at /ws/AccessGate: HTTPS with --cert and --key,
      plain HTTP without. PORT 0 picks a free port. ADDR may be an IPv6
      address in brackets. Once listening it prints exactly one line
        accesssim: listening on https://ADDR:PORT/ws/AccessGate
      (http:// without TLS) on standard output. The log goes to standard
      output, or appended to FILE with --log.
      --tls-min and --tls-max (1.0, 1.1, 1.2 or 1.3) bound the TLS versions
      the server speaks, so that a reader can be tried against an old
      server: --tls-max 1.1 makes a server of TLS 1.0 and 1.1, which also
      takes the old signatures that OpenSSL's default security level refuses.

scenarios
  SCEN is one string, its words separated by spaces (shell-style quotes
  allowed, so '' is an empty word). With --scenario-file the first line of
  FILE is read again for every connection, so a running simulator can be
  switched (an unreadable or empty file falls back to --scenario). The
  default is "grant 001".

  COLOR is the Color text of the answer. A reader takes bytes 6..8 of it as
  its colour code, so a bare three-digit code is sent as "Color:" followed
  by it: "grant 101" sends Color:101, "grant LIGHT:101" sends LIGHT:101.
  A COLOR of - leaves the Color element out; '' sends an empty one.

  grant COLOR           OpenRelay true with COLOR
  refuse COLOR          OpenRelay false with COLOR
  relay TEXT [COLOR]    OpenRelay carrying TEXT verbatim ("1", " true ",
                        "yes"), COLOR default 001
  color-first COLOR     grant with Color written before OpenRelay
  unknown-first COLOR   grant with an unknown element before AccessGranted
  prefixed COLOR        grant with every child written with the ns1 prefix
  soap12 COLOR          grant in a SOAP 1.2 envelope
  empty-response        an empty GrantAccessResponse element
  foreign-ns            a grant whose GrantAccessResponse is in another
                        namespace
  fault11 [CODE [TEXT]] a SOAP 1.1 fault (HTTP 500), faultcode CODE
                        (default SOAP-ENV:Server), faultstring TEXT
  fault12 [CODE [TEXT]] a SOAP 1.2 fault (HTTP 500), Code Value CODE
                        (default SOAP-ENV:Receiver), Reason TEXT
  http STATUS           HTTP status STATUS with a plain-text body, no SOAP
  malformed             HTTP 200 with a cut-off SOAP envelope
  raw FILE [STATUS]     the bytes of FILE as the body (HTTP STATUS,
                        default 200, Content-Type text/xml)
  delay SEC [SCEN]      wait SEC seconds, then answer as SCEN (default
                        grant 001)
  trickle MS [SCEN]     answer as SCEN (default grant 001), sending the reply
                        one byte every MS milliseconds; over TLS the bytes of
                        its TLS records, so even a single record comes slowly
  no-close [SCEN]       answer as SCEN (default grant 001), then hold the
                        connection open for 60 s without closing it, not even
                        with a TLS close
  silent                read the request, never answer; the connection is held
                        open for 60 s, not even the reader's close answered
  hangup                read the request, then close without an answer
  close                 close each connection as soon as it is accepted
                        (before any TLS handshake)
  reset                 reset each connection (TCP RST) as soon as it is
                        accepted, before any TLS handshake: a service that
                        refuses its callers
  tls-silent            accept the connection but never take part in the
                        TLS handshake (held open for 60 s like silent)
  slow-handshake SEC    send the server's TLS handshake one byte every SEC
                        seconds, then answer grant 001
  close-after-handshake complete the TLS handshake, then close the connection
                        at once, without reading the request or sending a TLS
                        close (without TLS: as close)
  reset-mid-reply [SCEN] answer as SCEN (default grant 001), but send only the
                        reply's head and the first half of its body, then
                        reset the connection (TCP RST) 0.2 s later; over TLS
                        the part sent is whole TLS records, and no TLS close
  chunked SIZE [SCEN]   answer as SCEN (default grant 001) with no
                        Content-Length: the body in chunks of SIZE bytes
                        (Transfer-Encoding: chunked, the last one shorter)
  no-length [SCEN]      answer as SCEN (default grant 001) with no
                        Content-Length: the body ends with the connection's
                        close
  endless-chunked       HTTP 200, chunked, a body that never ends: the start
                        of a grant, then a Color text in chunks of 16 KiB for
                        as long as the reader reads (at most 60 s)
  endless-no-length     the same without Content-Length or chunks: the start
                        of a grant, then a Color text that never ends
  gzip [SCEN]           answer as SCEN (default grant 001) with its body
                        compressed (Content-Encoding: gzip), though the reader
                        did not ask for it
  A reader must refuse a reply body past its limit in every framing; with
  "raw FILE" these give a body of any size in each of them (and with gzip, a
  small body on the wire that inflates to a large one).

log
  For each request:
    HH:MM:SS.mmm === request N from ADDR:PORT sni=NAME
    the request line and headers exactly as received (CRLF line ends), the
    empty line, the body exactly as received (a line feed is added after it
    only when it does not end in one), then
    HH:MM:SS.mmm === answer N: SCEN
  sni=- when the reader named no server (plain HTTP, or no SNI). A
  connection that ends without a request logs one line
    HH:MM:SS.mmm === connection N from ADDR:PORT sni=NAME: WHAT
  (a failed TLS handshake with its reason, a closed or silent peer, or a
  connection-level scenario).

examples
  accesssim.py make-ca /tmp/pki
  accesssim.py make-cert /tmp/pki reader-gw.local
  accesssim.py serve --listen 0.0.0.0:8443 --cert /tmp/pki/reader-gw.local.crt \
      --key /tmp/pki/reader-gw.local.key --scenario 'grant 101'
  echo 'http 503' > /tmp/scen; accesssim.py serve --listen 127.0.0.1:8080 \
      --scenario-file /tmp/scen --log /tmp/accesssim.log
"""


class UsageError(Exception):
    pass


# ---------------------------------------------------------------------------
# certificates


def run_openssl(args, cwd=None):
    """Runs the openssl tool; raises UsageError with its output on failure."""
    try:
        done = subprocess.run(["openssl"] + args, cwd=cwd, capture_output=True, text=True)
    except FileNotFoundError:
        raise UsageError("the openssl command-line tool is not installed")
    if done.returncode != 0:
        raise UsageError("openssl %s failed:\n%s%s" % (args[0], done.stdout, done.stderr))


def is_ip(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


def subject_for(cn):
    # openssl -subj takes "/" as a separator: escape it inside the CN.
    return "/CN=" + cn.replace("\\", "\\\\").replace("/", "\\/")


def new_ec_key_args(keyfile):
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyfile]


def make_ca_files(crt, key, cn):
    run_openssl(["req", "-x509"] + new_ec_key_args(key) + [
        "-out", crt, "-days", "3650", "-subj", subject_for(cn), "-sha256",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    os.chmod(key, 0o600)


def cmd_make_ca(args):
    os.makedirs(args.dir, exist_ok=True)
    make_ca_files(os.path.join(args.dir, "ca.crt"), os.path.join(args.dir, "ca.key"),
                  "accesssim test CA")
    return 0


def san_entry(name):
    return ("IP:" if is_ip(name) else "DNS:") + name


def cert_names(kind, host):
    """Gives (CN, [SAN entries]) for a certificate kind."""
    if kind in ("trusted", "self-signed", "untrusted-ca", "expired"):
        return host, [san_entry(host)]
    if kind == "wrong-host":
        return "other.invalid", ["DNS:other.invalid"]
    if kind == "wildcard-only":
        return "accesssim wildcard-only", ["DNS:*"]
    if kind == "dash-match":
        if len(host) < 2 or is_ip(host):
            raise UsageError("dash-match needs a host name of two characters or more")
        return "accesssim dash-match", ["DNS:" + host[:-1] + "-"]
    if kind == "cn-only":
        return host, ["DNS:other.invalid"]
    if kind == "wildcard":
        if is_ip(host) or "." not in host:
            raise UsageError("wildcard needs a host name LABEL.PARENT")
        name = "*." + host.split(".", 1)[1]
        return name, ["DNS:" + name]
    if kind == "no-san":
        return host, []
    raise UsageError("unknown certificate kind: " + kind)


CERT_KINDS = ("trusted", "self-signed", "untrusted-ca", "expired", "wrong-host",
              "wildcard-only", "dash-match", "cn-only", "wildcard", "no-san")


def sign_with_openssl_ca(work, csr, crt, ca_crt, ca_key, ext_lines, start, end):
    """Signs with `openssl ca`, the one signer that takes explicit dates."""
    db = os.path.join(work, "index.txt")
    open(db, "w").close()
    with open(os.path.join(work, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = sim\n[sim]\n"
                "database = %s\nnew_certs_dir = %s\ncertificate = %s\nprivate_key = %s\n"
                "serial = %s\ndefault_md = sha256\npolicy = anything\n"
                "unique_subject = no\ncopy_extensions = none\nx509_extensions = ext\n"
                "[anything]\ncommonName = supplied\n[ext]\n%s"
                % (db, work, ca_crt, ca_key, os.path.join(work, "serial"),
                   "".join(l + "\n" for l in ext_lines)))
    with open(os.path.join(work, "serial"), "w") as f:
        f.write("%016X\n" % int.from_bytes(os.urandom(8), "big"))
    run_openssl(["ca", "-batch", "-notext", "-config", os.path.join(work, "ca.cnf"),
                 "-in", csr, "-out", crt, "-startdate", start, "-enddate", end])


def cmd_make_cert(args):
    host = args.host
    kind = args.kind
    base = args.name or host
    if "/" in base or base in ("", ".", ".."):
        raise UsageError("certificate name must be a plain file name: " + base)
    cn, sans = cert_names(kind, host)
    out_crt = os.path.join(args.dir, base + ".crt")
    out_key = os.path.join(args.dir, base + ".key")
    ext_lines = ["basicConstraints=critical,CA:FALSE",
                 "keyUsage=critical,digitalSignature,keyEncipherment",
                 "extendedKeyUsage=serverAuth"]
    if sans:
        ext_lines.append("subjectAltName=" + ",".join(sans))
    os.makedirs(args.dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="accesssim-")
    try:
        if kind == "self-signed":
            cmd = ["req", "-x509"] + new_ec_key_args(out_key) + [
                "-out", out_crt, "-days", "825", "-subj", subject_for(cn), "-sha256"]
            for line in ext_lines:
                cmd += ["-addext", line]
            run_openssl(cmd)
        else:
            if kind == "untrusted-ca":
                ca_crt = os.path.join(args.dir, "other-ca.crt")
                ca_key = os.path.join(args.dir, "other-ca.key")
                if not (os.path.exists(ca_crt) and os.path.exists(ca_key)):
                    make_ca_files(ca_crt, ca_key, "accesssim other CA")
            else:
                ca_crt = os.path.join(args.dir, "ca.crt")
                ca_key = os.path.join(args.dir, "ca.key")
                if not (os.path.exists(ca_crt) and os.path.exists(ca_key)):
                    raise UsageError("%s and %s are missing: run make-ca %s first"
                                     % (ca_crt, ca_key, args.dir))
            csr = os.path.join(work, "req.csr")
            run_openssl(["req", "-new"] + new_ec_key_args(out_key) + [
                "-out", csr, "-subj", subject_for(cn)])
            if kind == "expired":
                start, end = "20010101000000Z", "20010201000000Z"
            else:
                now = datetime.datetime.now(datetime.timezone.utc)
                start = (now - datetime.timedelta(days=1)).strftime("%Y%m%d%H%M%SZ")
                end = (now + datetime.timedelta(days=825)).strftime("%Y%m%d%H%M%SZ")
            sign_with_openssl_ca(work, csr, out_crt, ca_crt, ca_key, ext_lines, start, end)
        os.chmod(out_key, 0o600)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


# ---------------------------------------------------------------------------
# answers


def xml_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def color_text(word):
    """None leaves the Color element out."""
    if word == "-":
        return None
    if len(word) == 3 and all(c in "01" for c in word):
        return "Color:" + word
    return word


def color_element(color, prefix=""):
    if color is None:
        return ""
    return "<%sColor>%s</%sColor>" % (prefix, xml_text(color), prefix)


def soap11(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:ns1="%s">'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>\n' % (SOAP11_ENV, SERVICE_NS, body))


def grant_body(relay_text, color, order="relay-first", prefix="", before=""):
    relay = "<%sOpenRelay>%s</%sOpenRelay>" % (prefix, xml_text(relay_text), prefix)
    col = color_element(color, prefix)
    inner = relay + col if order == "relay-first" else col + relay
    return ("<ns1:GrantAccessResponse>%s<%sAccessGranted>%s</%sAccessGranted>"
            "</ns1:GrantAccessResponse>" % (before, prefix, inner, prefix))


class Answer:
    """What to send back for one request."""

    def __init__(self, status=200, body=b"", content_type="text/xml; charset=utf-8",
                 delay=0.0, action="answer"):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.delay = delay
        # answer, silent, hangup
        self.action = action
        # Seconds between the bytes of the reply; 0 sends it at once.
        self.trickle = 0.0
        # Send the head and half the body, then reset the connection.
        self.reset_midway = False
        # After the reply, hold the connection instead of closing it.
        self.hold = False
        # How the body is framed: "length" (Content-Length), "chunked"
        # (chunks of chunk_size bytes) or "close" (ended by the close).
        self.framing = "length"
        self.chunk_size = 0
        # The body never ends: after it, ENDLESS_FILL for ENDLESS_HOLD seconds.
        self.endless = False
        # The body compressed with gzip.
        self.gzip = False


# Scenario words that act on the connection before any request is read.
CONNECTION_SCENARIOS = ("close", "reset", "tls-silent", "slow-handshake", "close-after-handshake")


def need(words, lo, hi, usage):
    if not (lo <= len(words) - 1 <= hi):
        raise UsageError("scenario needs: " + usage)


def parse_seconds(text):
    try:
        v = float(text)
    except ValueError:
        raise UsageError("not a number of seconds: " + text)
    if not (0 <= v <= 3600):
        raise UsageError("seconds out of range (0..3600): " + text)
    return v


def parse_milliseconds(text):
    try:
        v = int(text)
    except ValueError:
        raise UsageError("not a whole number of milliseconds: " + text)
    if not (0 <= v <= 3600000):
        raise UsageError("milliseconds out of range (0..3600000): " + text)
    return v


def build_answer(words):
    """Turns scenario words into an Answer; raises UsageError when they are bad."""
    if not words:
        raise UsageError("empty scenario")
    w = words[0]
    enc = lambda s: s.encode("utf-8")
    if w in ("grant", "refuse"):
        need(words, 1, 1, w + " COLOR")
        return Answer(body=enc(soap11(grant_body("true" if w == "grant" else "false",
                                                 color_text(words[1])))))
    if w == "relay":
        need(words, 1, 2, "relay TEXT [COLOR]")
        color = color_text(words[2]) if len(words) > 2 else color_text("001")
        return Answer(body=enc(soap11(grant_body(words[1], color))))
    if w == "color-first":
        need(words, 1, 1, "color-first COLOR")
        return Answer(body=enc(soap11(grant_body("true", color_text(words[1]), order="color-first"))))
    if w == "unknown-first":
        need(words, 1, 1, "unknown-first COLOR")
        before = "<Notice><Text>unknown element</Text><OpenRelay>false</OpenRelay></Notice>"
        return Answer(body=enc(soap11(grant_body("true", color_text(words[1]), before=before))))
    if w == "prefixed":
        need(words, 1, 1, "prefixed COLOR")
        return Answer(body=enc(soap11(grant_body("true", color_text(words[1]), prefix="ns1:"))))
    if w == "soap12":
        need(words, 1, 1, "soap12 COLOR")
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<env:Envelope xmlns:env="%s"><env:Body>'
                '<GrantAccessResponse xmlns="%s"><AccessGranted xmlns="">'
                '<OpenRelay>true</OpenRelay>%s</AccessGranted></GrantAccessResponse>'
                '</env:Body></env:Envelope>\n' % (SOAP12_ENV, SERVICE_NS, color_element(color_text(words[1]))))
        return Answer(body=enc(body), content_type="application/soap+xml; charset=utf-8")
    if w == "empty-response":
        need(words, 0, 0, "empty-response")
        return Answer(body=enc(soap11("<ns1:GrantAccessResponse/>")))
    if w == "foreign-ns":
        need(words, 0, 0, "foreign-ns")
        body = grant_body("true", "Color:001").replace(
            "<ns1:GrantAccessResponse>",
            '<x:GrantAccessResponse xmlns:x="http://other.invalid/accessgate/">').replace(
            "</ns1:GrantAccessResponse>", "</x:GrantAccessResponse>")
        return Answer(body=enc(soap11(body)))
    if w == "fault11":
        need(words, 0, 2, "fault11 [CODE [TEXT]]")
        code = words[1] if len(words) > 1 else "SOAP-ENV:Server"
        text = words[2] if len(words) > 2 else "Access service fault"
        body = ("<SOAP-ENV:Fault><faultcode>%s</faultcode><faultstring>%s</faultstring>"
                "<detail><reason>accesssim fault11</reason></detail></SOAP-ENV:Fault>"
                % (xml_text(code), xml_text(text)))
        return Answer(status=500, body=enc(soap11(body)))
    if w == "fault12":
        need(words, 0, 2, "fault12 [CODE [TEXT]]")
        code = words[1] if len(words) > 1 else "SOAP-ENV:Receiver"
        text = words[2] if len(words) > 2 else "Access service fault"
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:ns1="%s"><SOAP-ENV:Body>'
                '<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>%s</SOAP-ENV:Value>'
                '<SOAP-ENV:Subcode><SOAP-ENV:Value>ns1:Unavailable</SOAP-ENV:Value></SOAP-ENV:Subcode>'
                '</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang="en">%s</SOAP-ENV:Text>'
                '</SOAP-ENV:Reason><SOAP-ENV:Detail><reason>accesssim fault12</reason>'
                '</SOAP-ENV:Detail></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n'
                % (SOAP12_ENV, SERVICE_NS, xml_text(code), xml_text(text)))
        return Answer(status=500, body=enc(body), content_type="application/soap+xml; charset=utf-8")
    if w == "http":
        need(words, 1, 1, "http STATUS")
        try:
            status = int(words[1])
        except ValueError:
            raise UsageError("not an HTTP status: " + words[1])
        if not 100 <= status <= 599:
            raise UsageError("HTTP status out of range (100..599): " + words[1])
        return Answer(status=status, body=b"accesssim: scenario http %d\n" % status,
                      content_type="text/plain; charset=utf-8")
    if w == "malformed":
        need(words, 0, 0, "malformed")
        full = soap11(grant_body("true", "Color:001"))
        return Answer(body=enc(full[:len(full) * 2 // 3]))
    if w == "raw":
        need(words, 1, 2, "raw FILE [STATUS]")
        try:
            with open(words[1], "rb") as f:
                data = f.read()
        except OSError as e:
            raise UsageError("cannot read %s: %s" % (words[1], e.strerror))
        status = 200
        if len(words) > 2:
            try:
                status = int(words[2])
            except ValueError:
                raise UsageError("not an HTTP status: " + words[2])
        return Answer(status=status, body=data)
    if w == "delay":
        if len(words) < 2:
            raise UsageError("scenario needs: delay SEC [SCEN]")
        sec = parse_seconds(words[1])
        then = build_answer(words[2:] if len(words) > 2 else ["grant", "001"])
        then.delay += sec
        return then
    if w == "trickle":
        if len(words) < 2:
            raise UsageError("scenario needs: trickle MS [SCEN]")
        gap = parse_milliseconds(words[1]) / 1000.0
        then = build_answer(words[2:] if len(words) > 2 else ["grant", "001"])
        then.trickle = gap
        return then
    if w == "no-close":
        then = build_answer(words[1:] if len(words) > 1 else ["grant", "001"])
        then.hold = True
        return then
    if w == "reset-mid-reply":
        then = build_answer(words[1:] if len(words) > 1 else ["grant", "001"])
        then.reset_midway = True
        return then
    if w == "chunked":
        if len(words) < 2:
            raise UsageError("scenario needs: chunked SIZE [SCEN]")
        try:
            size = int(words[1])
        except ValueError:
            raise UsageError("not a chunk size: " + words[1])
        if not 1 <= size <= 1024 * 1024:
            raise UsageError("chunk size out of range (1..1048576): " + words[1])
        then = build_answer(words[2:] if len(words) > 2 else ["grant", "001"])
        then.framing, then.chunk_size = "chunked", size
        return then
    if w == "gzip":
        then = build_answer(words[1:] if len(words) > 1 else ["grant", "001"])
        then.gzip = True
        return then
    if w == "no-length":
        then = build_answer(words[1:] if len(words) > 1 else ["grant", "001"])
        then.framing = "close"
        return then
    if w in ("endless-chunked", "endless-no-length"):
        need(words, 0, 0, w)
        full = soap11(grant_body("true", "Color:101"))
        then = Answer(body=enc(full[:full.index("Color:101") + len("Color:101")]))
        then.framing = "chunked" if w == "endless-chunked" else "close"
        then.chunk_size = len(ENDLESS_FILL)
        then.endless = True
        return then
    if w in ("silent", "hangup"):
        need(words, 0, 0, w)
        return Answer(action=w)
    if w in ("close", "reset", "tls-silent", "close-after-handshake"):
        need(words, 0, 0, w)
        return Answer(action=w)
    if w == "slow-handshake":
        need(words, 1, 1, "slow-handshake SEC")
        parse_seconds(words[1])
        return build_answer(["grant", "001"])
    raise UsageError("unknown scenario: " + w)


def parse_scenario(text):
    try:
        words = shlex.split(text)
    except ValueError as e:
        raise UsageError("bad scenario %r: %s" % (text, e))
    build_answer(words)  # validates
    return words


# ---------------------------------------------------------------------------
# server


def now_stamp():
    t = time.time()
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        if path:
            self.out = open(path, "ab", buffering=0)
        else:
            self.out = sys.stdout.buffer

    def write(self, data):
        with self.lock:
            self.out.write(data)
            self.out.flush()


def peer_text(addr):
    host, port = addr[0], addr[1]
    return ("[%s]:%d" % (host, port)) if ":" in host else ("%s:%d" % (host, port))


class Server:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.counter = 0
        self.counter_lock = threading.Lock()
        self.default_words = parse_scenario(args.scenario)
        self.ctx = None
        if args.cert:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            set_tls_versions(self.ctx, args.tls_min, args.tls_max)
            self.ctx.load_cert_chain(args.cert, args.key)
            self.ctx.sni_callback = self.on_sni
        self.sni = {}
        self.sni_lock = threading.Lock()

    @staticmethod
    def sni_key(sslobj):
        # A TLS socket by its descriptor, which it keeps from the accepted
        # connection (so the name is known after a failed handshake too); a
        # memory-BIO object by its identity.
        try:
            return ("fd", sslobj.fileno())
        except (AttributeError, OSError, ValueError):
            return ("obj", id(sslobj))

    def on_sni(self, sslobj, name, ctx):
        with self.sni_lock:
            self.sni[self.sni_key(sslobj)] = name
        return None

    def sni_pop(self, key):
        with self.sni_lock:
            return self.sni.pop(key, None)

    def current_words(self):
        """The scenario for a new connection, re-read from --scenario-file."""
        path = self.args.scenario_file
        if not path:
            return self.default_words, None
        try:
            with open(path, "r", encoding="utf-8") as f:
                line = f.readline().strip()
        except OSError as e:
            return self.default_words, "scenario file unreadable (%s), using %r" % (
                e.strerror, " ".join(self.default_words))
        if not line:
            return self.default_words, None
        try:
            return parse_scenario(line), None
        except UsageError as e:
            return None, str(e)

    def next_number(self):
        with self.counter_lock:
            self.counter += 1
            return self.counter

    def log_connection(self, n, addr, sni, what):
        self.log.write(("%s === connection %d from %s sni=%s: %s\n"
                        % (now_stamp(), n, peer_text(addr), sni or "-", what)).encode("utf-8", "replace"))

    def handle(self, conn, addr):
        n = self.next_number()
        words, problem = self.current_words()
        sni = None
        stream = conn
        try:
            if words is None:
                # A bad scenario file: answer so the reader sees a failure, and say why.
                self.log_connection(n, addr, None, "bad scenario: " + problem)
                words = ["http", "500"]
            elif problem:
                self.log_connection(n, addr, None, problem)
            scen = words[0]
            if scen == "close" or (scen == "close-after-handshake" and self.ctx is None):
                self.log_connection(n, addr, None, scen)
                return
            if scen == "reset":
                reset_on_close(conn)
                self.log_connection(n, addr, None, scen)
                return
            if scen == "tls-silent":
                self.log_connection(n, addr, None, "tls-silent")
                hold_silently(conn)
                return
            if self.ctx is not None:
                conn.settimeout(PEER_TIMEOUT)
                key = ("fd", conn.fileno())
                try:
                    if scen == "slow-handshake":
                        stream = slow_handshake(self.ctx, conn, parse_seconds(words[1]))
                        key = self.sni_key(stream.obj)
                    elif scen == "trickle":
                        # Over a memory BIO, so that the reply's TLS bytes
                        # can be sent one at a time.
                        stream = slow_handshake(self.ctx, conn, None)
                        key = self.sni_key(stream.obj)
                    else:
                        stream = self.ctx.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.log_connection(n, addr, self.sni_pop(key), "TLS handshake failed: %s" % describe(e))
                    return
                sni = self.sni_pop(key)
                if scen == "close-after-handshake":
                    # The handshake done, the connection goes at once: the
                    # reader's request then meets a closed connection.
                    self.log_connection(n, addr, sni, scen)
                    return
            self.serve_request(n, addr, sni, stream, words)
        finally:
            for s in (stream, conn):
                try:
                    s.close()
                except (OSError, AttributeError):
                    pass

    def serve_request(self, n, addr, sni, stream, words):
        try:
            stream.settimeout(PEER_TIMEOUT)
        except (AttributeError, OSError):
            pass
        try:
            head, body, complete = read_request(stream)
        except (ssl.SSLError, OSError) as e:
            self.log_connection(n, addr, sni, "read failed: %s" % describe(e))
            return
        if not head:
            self.log_connection(n, addr, sni, "closed by the peer without a request")
            return
        entry = b"%s === request %d from %s sni=%s\n" % (
            now_stamp().encode(), n, peer_text(addr).encode(), (sni or "-").encode("utf-8", "replace"))
        entry += head + body
        if not body.endswith(b"\n"):
            entry += b"\n"
        request_line = head.split(b"\r\n", 1)[0].split(b" ")
        method = request_line[0] if request_line else b""
        path = request_line[1] if len(request_line) > 1 else b""
        scen_text = " ".join(shlex.quote(w) if (w == "" or " " in w) else w for w in words)
        if not complete:
            answer = Answer(status=400, body=b"accesssim: incomplete or oversized request\n",
                            content_type="text/plain; charset=utf-8")
            scen_text = "400 (incomplete or oversized request)"
        elif path.split(b"?", 1)[0] != SERVICE_PATH.encode():
            answer = Answer(status=404, body=b"accesssim: GrantAccess is served at " + SERVICE_PATH.encode() + b"\n",
                            content_type="text/plain; charset=utf-8")
            scen_text = "404 (not %s)" % SERVICE_PATH
        elif method != b"POST":
            answer = Answer(status=405, body=b"accesssim: GrantAccess takes POST\n",
                            content_type="text/plain; charset=utf-8")
            scen_text = "405 (not POST)"
        else:
            try:
                answer = build_answer(words)
            except UsageError as e:
                # A raw FILE that has gone missing, for example.
                answer = Answer(status=500, body=("accesssim: %s\n" % e).encode(),
                                content_type="text/plain; charset=utf-8")
                scen_text += " (%s)" % e
        entry += b"%s === answer %d: %s\n" % (now_stamp().encode(), n, scen_text.encode("utf-8", "replace"))
        self.log.write(entry)
        if answer.delay:
            time.sleep(answer.delay)
        if answer.action == "silent":
            hold_silently(stream)
            return
        if answer.action == "hangup":
            return
        try:
            reason = http.HTTPStatus(answer.status).phrase
        except ValueError:
            reason = "Status"
        body = gzip.compress(answer.body) if answer.gzip else answer.body
        if answer.framing == "chunked":
            framing = b"Transfer-Encoding: chunked\r\n"
            body = chunk_body(body, answer.chunk_size, last=not answer.endless)
        elif answer.framing == "close":
            framing = b""
        else:
            framing = b"Content-Length: %d\r\n" % len(body)
        if answer.gzip:
            framing += b"Content-Encoding: gzip\r\n"
        data = (b"HTTP/1.1 %d %s\r\nServer: accesssim\r\nContent-Type: %s\r\n"
                b"%sConnection: close\r\n\r\n"
                % (answer.status, reason.encode(), answer.content_type.encode(), framing))
        try:
            if answer.reset_midway:
                stream.sendall(data + body[:len(body) // 2])
                # Time for the part to reach the peer before the reset, which
                # would throw away what is still unsent.
                time.sleep(0.2)
                reset_on_close(stream)
                return
            if answer.trickle:
                send_trickling(stream, data + body, answer.trickle)
            else:
                stream.sendall(data + body)
            if answer.endless:
                send_endlessly(stream, answer.framing == "chunked")
            if answer.hold:
                hold_silently(stream)
                return
            if isinstance(stream, ssl.SSLSocket):
                try:
                    stream.unwrap()
                except (ssl.SSLError, OSError, ValueError):
                    pass
        except (ssl.SSLError, OSError):
            pass


def chunk_body(body, size, last=True):
    """`body` in chunks of `size` bytes, with the last, empty chunk when
    `last`."""
    out = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                   for i in range(0, len(body), size))
    return out + (b"0\r\n\r\n" if last else b"")


def send_endlessly(stream, chunked):
    """Sends ENDLESS_FILL again and again (each a chunk of its own when
    `chunked`) until the peer stops reading (a send fails or blocks for
    PEER_TIMEOUT) or ENDLESS_HOLD seconds have passed."""
    piece = chunk_body(ENDLESS_FILL, len(ENDLESS_FILL), last=False) if chunked else ENDLESS_FILL
    end = time.monotonic() + ENDLESS_HOLD
    while time.monotonic() < end:
        stream.sendall(piece)


def describe(e):
    if isinstance(e, ssl.SSLError):
        return e.reason or str(e)
    return e.strerror or str(e)


def reset_on_close(sock):
    """Makes the close of `sock` a reset (RST) instead of an orderly close
    (SO_LINGER on, with a time of 0)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


def hold_silently(sock):
    """Keeps the connection open for SILENT_HOLD seconds without reading or
    sending anything, then closes it.

    Not even the peer's close is answered (reading it would let the kernel and
    the TLS layer close in return), so a reader waits as it would for a real
    service that went silent."""
    time.sleep(SILENT_HOLD)


def send_trickling(stream, data, gap):
    """Sends `data` one byte every `gap` seconds: the bytes of the TLS records
    over a memory-BIO stream, the bytes of `data` itself otherwise."""
    if isinstance(stream, SlowTls):
        stream.gap = gap
        stream.sendall(data)
        return
    for i in range(len(data)):
        if i:
            time.sleep(gap)
        stream.sendall(data[i:i + 1])


def read_request(stream):
    """Reads one request: (head bytes including the blank line, body, complete)."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            return data, b"", False
        chunk = stream.recv(65536)
        if not chunk:
            return data, b"", False
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    head, body = data[:end], data[end:]
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, sep, value = line.partition(b":")
        if sep and name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                return head, body, False
    if length is None or length < 0 or length > MAX_BODY:
        return head, body, False
    while len(body) < length:
        chunk = stream.recv(65536)
        if not chunk:
            return head, body, False
        body += chunk
    return head, body[:length], True


class SlowTls:
    """A server-side TLS stream over a memory BIO, for the slow-handshake and
    trickle scenarios."""

    def __init__(self, obj, sock, incoming, outgoing):
        self.obj = obj
        self.sock = sock
        self.incoming = incoming
        self.outgoing = outgoing
        # Seconds between the bytes sent on the connection; 0 sends at once.
        self.gap = 0.0

    def flush(self):
        data = self.outgoing.read()
        if data and self.gap:
            for i in range(len(data)):
                if i:
                    time.sleep(self.gap)
                self.sock.sendall(data[i:i + 1])
        elif data:
            self.sock.sendall(data)

    def settimeout(self, t):
        self.sock.settimeout(t)

    def close(self):
        self.sock.close()

    def recv(self, n):
        while True:
            try:
                data = self.obj.read(n)
                self.flush()
                return data
            except ssl.SSLWantReadError:
                self.flush()
                chunk = self.sock.recv(65536)
                if not chunk:
                    return b""
                self.incoming.write(chunk)
            except ssl.SSLZeroReturnError:
                return b""

    def sendall(self, data):
        self.obj.write(data)
        self.flush()


def slow_handshake(ctx, sock, gap):
    """Runs the server side of the handshake, sending its messages one byte
    at a time, `gap` seconds apart (all at once when `gap` is None). What
    follows the handshake (TLS 1.3 session tickets included) goes out at
    once."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            obj.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        data = outgoing.read()
        if done:
            # The server's handshake ended with the client's Finished: all
            # it sends now comes after the handshake.
            sock.sendall(data)
            return SlowTls(obj, sock, incoming, outgoing)
        if gap is None:
            sock.sendall(data)
        else:
            for i in range(len(data)):
                sock.sendall(data[i:i + 1])
                time.sleep(gap)
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError(0, "peer closed during the handshake")
        incoming.write(chunk)


TLS_VERSIONS = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def set_tls_versions(ctx, lowest, highest):
    """Bounds the TLS versions of a server context to `lowest`..`highest`
    (texts of TLS_VERSIONS, None for the library's own bound)."""
    if highest is not None and highest < "1.2" and lowest is None:
        lowest = "1.0"
    if lowest is not None and highest is not None and lowest > highest:
        raise UsageError("--tls-min %s is above --tls-max %s" % (lowest, highest))
    # Python warns that TLS 1.0 and 1.1 are deprecated: here they are asked for.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        if lowest is not None:
            ctx.minimum_version = TLS_VERSIONS[lowest]
        if highest is not None:
            ctx.maximum_version = TLS_VERSIONS[highest]
    if lowest is not None and lowest < "1.2":
        # At the default security level OpenSSL 3 refuses the SHA-1 and MD5
        # signatures that TLS 1.0 and 1.1 need, on the server side too.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")


def parse_listen(text):
    if text.startswith("["):
        host, sep, port = text[1:].partition("]:")
        if not sep:
            raise UsageError("--listen takes ADDR:PORT ([ADDR]:PORT for IPv6): " + text)
    else:
        host, sep, port = text.rpartition(":")
        if not sep or not host:
            raise UsageError("--listen takes ADDR:PORT: " + text)
    try:
        port = int(port)
    except ValueError:
        raise UsageError("--listen port is no number: " + text)
    if not 0 <= port <= 65535:
        raise UsageError("--listen port out of range: " + text)
    return host, port


def cmd_serve(args):
    if bool(args.cert) != bool(args.key):
        raise UsageError("--cert and --key go together")
    if (args.tls_min or args.tls_max) and not args.cert:
        raise UsageError("--tls-min and --tls-max need --cert and --key")
    host, port = parse_listen(args.listen)
    server = Server(args)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        lsock.bind((host, port))
    except OSError as e:
        raise UsageError("cannot listen on %s: %s" % (args.listen, e.strerror))
    lsock.listen(64)
    bound = lsock.getsockname()[1]
    shown = ("[%s]" % host) if family == socket.AF_INET6 else host
    scheme = "https" if args.cert else "http"
    sys.stdout.write("accesssim: listening on %s://%s:%d%s\n" % (scheme, shown, bound, SERVICE_PATH))
    sys.stdout.flush()
    while True:
        try:
            conn, addr = lsock.accept()
        except InterruptedError:
            continue
        # Answers go out at once: no small TLS record left waiting for an ACK.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=server.handle, args=(conn, addr), daemon=True).start()


# ---------------------------------------------------------------------------


def main(argv):
    parser = argparse.ArgumentParser(
        prog="accesssim.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Access service simulator: answers GrantAccess for readers, by scenario, "
                    "and logs each request; makes test certificates.",
        epilog=HELP_EPILOG)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    more = "See accesssim.py --help for the certificate kinds, the scenarios and the log."
    p = sub.add_parser("make-ca", help="create DIR/ca.crt and DIR/ca.key", epilog=more)
    p.add_argument("dir", metavar="DIR", help="folder for the test CA (made when missing)")
    p = sub.add_parser("make-cert", help="create DIR/HOST.crt and DIR/HOST.key", epilog=more)
    p.add_argument("dir", metavar="DIR", help="folder holding the test CA from make-ca")
    p.add_argument("host", metavar="HOST", help="DNS name or IP address the certificate is for")
    p.add_argument("--kind", default="trusted", choices=CERT_KINDS, help="default: trusted")
    p.add_argument("--name", metavar="BASE", help="write DIR/BASE.crt and DIR/BASE.key instead")
    p = sub.add_parser("serve", help="serve GrantAccess at /ws/AccessGate", epilog=more)
    p.add_argument("--listen", required=True, metavar="ADDR:PORT",
                   help="address and port to listen on; port 0 picks a free one")
    p.add_argument("--cert", metavar="CRT", help="server certificate: serve HTTPS (with --key)")
    p.add_argument("--key", metavar="KEY", help="its private key")
    p.add_argument("--tls-min", choices=sorted(TLS_VERSIONS), metavar="VER",
                   help="lowest TLS version spoken: 1.0, 1.1, 1.2 or 1.3")
    p.add_argument("--tls-max", choices=sorted(TLS_VERSIONS), metavar="VER",
                   help="highest TLS version spoken: 1.0, 1.1, 1.2 or 1.3")
    p.add_argument("--scenario", default=DEFAULT_SCENARIO, metavar="SCEN",
                   help="how to answer (default: %s)" % DEFAULT_SCENARIO)
    p.add_argument("--scenario-file", metavar="FILE",
                   help="read the scenario from the first line of FILE for every connection")
    p.add_argument("--log", metavar="FILE", help="append the log to FILE instead of standard output")
    args = parser.parse_args(argv)
    if not args.command:
        parser.print_help()
        return 2
    try:
        return {"make-ca": cmd_make_ca, "make-cert": cmd_make_cert, "serve": cmd_serve}[args.command](args)
    except UsageError as e:
        sys.stderr.write("accesssim: %s\n" % e)
        return 2
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
