"""A test CA and a server certificate made with the openssl command.

The folder receives ca.pem and ca.key (the CA), server.pem and server.key
(the server, signed by the CA, valid for the given names plus 127.0.0.1 and
::1) and names.txt (the names it was made for). Keys are private to the
user. A folder that already holds all of them for the same names is reused.
"""
import hashlib
import ipaddress
import os
import ssl
import subprocess

FILES = ("ca.pem", "ca.key", "server.pem", "server.key")
OPENSSL_SECONDS = 60


class CertError(Exception):
    pass


def _openssl(folder, *args):
    try:
        done = subprocess.run(["openssl", *args], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=OPENSSL_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise CertError("openssl %s: %s" % (args[0], error)) from error
    if done.returncode != 0:
        raise CertError("openssl %s failed: %s" % (args[0], done.stderr.decode(errors="replace").strip()))


def _alt_names(names):
    entries = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            entries.append("IP:" + name)
        except ValueError:
            entries.append("DNS:" + name)
    for address in ("127.0.0.1", "::1"):
        if "IP:" + address not in entries:
            entries.append("IP:" + address)
    return ",".join(entries)


def make_test_certs(folder, names):
    """Makes (or reuses) the CA and server certificate; returns the paths."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    paths = {name: os.path.join(folder, name) for name in FILES}
    names_path = os.path.join(folder, "names.txt")
    wanted = ",".join(names)
    if all(os.path.isfile(p) for p in paths.values()) and os.path.isfile(names_path):
        with open(names_path, encoding="utf-8") as known:
            if known.read().strip() == wanted:
                return paths
    old_mask = os.umask(0o077)
    try:
        _openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                 "-out", "ca.pem", "-days", "30", "-subj", "/O=gateway-sim/CN=gateway-sim test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl(folder, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
                 "-out", "server.csr", "-subj", "/O=gateway-sim/CN=" + names[0])
        with open(os.path.join(folder, "server.ext"), "w", encoding="utf-8") as ext:
            ext.write("basicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      "subjectAltName=%s\n" % _alt_names(names))
        _openssl(folder, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "30",
                 "-extfile", "server.ext", "-out", "server.pem")
        for scratch in ("server.csr", "server.ext"):
            os.remove(os.path.join(folder, scratch))
        for public in ("ca.pem", "server.pem"):
            os.chmod(paths[public], 0o644)
        with open(names_path, "w", encoding="utf-8") as known:
            known.write(wanted + "\n")
    finally:
        os.umask(old_mask)
    return paths


def certificate_sha1(pem_path):
    """Upper-case hexadecimal SHA-1 of the first certificate of a PEM file."""
    with open(pem_path, encoding="ascii") as pem:
        text = pem.read()
    end = "-----END CERTIFICATE-----"
    first = text[:text.index(end) + len(end)]
    return hashlib.sha1(ssl.PEM_cert_to_DER_cert(first)).hexdigest().upper()
