"""Certificates for the system tests of management over mutual TLS, made
with the openssl command-line tool through the access service simulator's
helpers: a site CA and another CA, the reader's certificate, and client
certificates of each kind a reader must refuse. Files DIR/NAME.crt and
DIR/NAME.key (0600)."""

import datetime
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "sim", "accesssim"))
import accesssim  # noqa: E402

DAY = datetime.timedelta(days=1)

# name: (issuing CA, CN, extended key usage, start, end relative to now)
CLIENTS = {
    "anna": ("site-ca", "installer-anna", "clientAuth", -DAY, 825 * DAY),
    "stranger": ("other-ca", "installer-anna", "clientAuth", -DAY, 825 * DAY),
    "expired": ("site-ca", "installer-old", "clientAuth", -90 * DAY, -DAY),
    "early": ("site-ca", "installer-new", "clientAuth", DAY, 90 * DAY),
}


def _stamp(delta):
    return (datetime.datetime.now(datetime.timezone.utc) + delta).strftime("%Y%m%d%H%M%SZ")


def _issue(d, name, ca, cn, usage, start, end, san=None):
    work = tempfile.mkdtemp(prefix="mtls-")
    try:
        csr = os.path.join(work, "req.csr")
        key = os.path.join(d, name + ".key")
        accesssim.run_openssl(["req", "-new"] + accesssim.new_ec_key_args(key) + [
            "-out", csr, "-subj", accesssim.subject_for(cn)])
        ext = ["basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature",
               "extendedKeyUsage=" + usage]
        if san:
            ext.append("subjectAltName=" + san)
        accesssim.sign_with_openssl_ca(work, csr, os.path.join(d, name + ".crt"),
                                       os.path.join(d, ca + ".crt"), os.path.join(d, ca + ".key"),
                                       ext, _stamp(start), _stamp(end))
        os.chmod(key, 0o600)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_site(d, reader_host):
    """Makes every file in `d`: site-ca, other-ca, reader (for
    `reader_host`, an IP address) and the CLIENTS."""
    os.makedirs(d, exist_ok=True)
    for ca, cn in (("site-ca", "site CA"), ("other-ca", "other CA")):
        accesssim.make_ca_files(os.path.join(d, ca + ".crt"), os.path.join(d, ca + ".key"), cn)
    _issue(d, "reader", "site-ca", "reader-7", "serverAuth", -DAY, 825 * DAY,
           san="IP:" + reader_host)
    for name, (ca, cn, usage, start, end) in CLIENTS.items():
        _issue(d, name, ca, cn, usage, start, end)
