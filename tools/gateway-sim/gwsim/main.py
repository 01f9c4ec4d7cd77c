"""Command line of gateway-sim (README.md describes every option)."""
import argparse
import ipaddress
import json
import os
import signal
import ssl
import sys
import time

from . import certs
from .eventlog import EventLog
from .login import login_from_options
from .scenario import Scenario, server_certificate
from .server import Simulator, endpoint_text
from .checks import ScenarioError

DEFAULT_NAMES = "gw.test,gw2.test,localhost"


class UsageError(Exception):
    pass


def parse_endpoint(text, option):
    """ADDR:PORT (IPv6 in brackets) on a loopback address."""
    host, sep, port = text.rpartition(":")
    if not sep:
        raise UsageError("%s: ADDR:PORT expected, got %s" % (option, text))
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if host == "localhost":
        host = "127.0.0.1"
    try:
        if not ipaddress.ip_address(host).is_loopback:
            raise UsageError("%s: gateway-sim listens on loopback addresses only, not %s" % (option, host))
        port = int(port)
    except ValueError as error:
        raise UsageError("%s: %s" % (option, error)) from error
    if not 0 <= port <= 65535:
        raise UsageError("%s: port out of range" % option)
    return host, port


def build_parser():
    parser = argparse.ArgumentParser(prog="gateway-sim", description="A scriptable HTTPS gateway for tests.")
    add = parser.add_argument
    add("--listen", action="append", default=[], metavar="ADDR:PORT",
        help="HTTPS listener, repeatable (default 127.0.0.1:0, port 0 picks a free one)")
    add("--proxy-listen", action="append", default=[], metavar="ADDR:PORT", help="HTTP proxy listener, repeatable")
    add("--cert", metavar="PEM", help="server certificate (chain) file")
    add("--key", metavar="PEM", help="server private key file")
    add("--make-certs", metavar="DIR", help="make (or reuse) a test CA and server certificate in DIR and serve it")
    add("--names", default=DEFAULT_NAMES, help="host names of the made certificate (default %(default)s)")
    add("--certs-only", action="store_true", help="with --make-certs: make them, print the folder and exit")
    add("--scenario", metavar="FILE", help="scenario file (JSON)")
    add("--log", metavar="PATH", help="the JSON-lines log (default standard output)")
    add("--lifetime-ms", type=int, metavar="N", help="exit by itself after N ms")
    add("--idle-timeout-ms", type=int, default=60000, metavar="N",
        help="close a connection idle for N ms (default %(default)s)")
    add("--login", action="store_true", help="answer the built-in login dialogue (implied by the options below)")
    add("--user", action="append", metavar="NAME:PASSWORD", help="accepted user, repeatable (default: anyone)")
    add("--groups", metavar="A,B", help="groups offered in the login form")
    add("--banner", metavar="TEXT", help="banner of the complete reply")
    add("--session-token", metavar="TEXT", help="session token (and session cookie) of the complete reply")
    add("--config-cookie", metavar="TEXT", help="configuration cookie of the complete reply ('' for none)")
    add("--base-package-uri", metavar="PATH", help="base-package-uri of the complete reply's configuration")
    add("--files", metavar="DIR", help="static file tree served for GET and HEAD")
    add("--delay-ms", type=int, metavar="N", help="every reply waits N ms")
    add("--drop-first", type=int, metavar="N", help="the first N requests are dropped without an answer")
    add("--proxy-realm", metavar="REALM", help="proxy listeners ask for Basic credentials with this realm")
    add("--proxy-credentials", metavar="USER:PASSWORD", help="the credentials the proxy listeners accept")
    return parser


def scenario_data(options):
    data = {}
    base_dir = os.getcwd()
    if options.scenario:
        try:
            with open(options.scenario, encoding="utf-8") as source:
                data = json.load(source)
        except (OSError, ValueError) as error:
            raise ScenarioError("scenario %s: %s" % (options.scenario, error)) from error
        if not isinstance(data, dict):
            raise ScenarioError("scenario: an object is expected")
        base_dir = os.path.dirname(os.path.abspath(options.scenario))
    login = login_from_options(options)
    if login is not None:
        merged = dict(data.get("login") or {})
        merged.update(login)
        data["login"] = merged
    if options.files:
        data["files"] = os.path.abspath(options.files)
    if options.delay_ms is not None:
        data.setdefault("defaults", {})["delay_ms"] = options.delay_ms
    if options.drop_first:
        drop = {"name": "drop-first", "times": options.drop_first, "reply": {"action": "close"}}
        data["routes"] = [drop] + list(data.get("routes", []))
    return data, base_dir


def server_context(cert, key, tls, client_ca=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Lets the gateway serve a key or digest the client must refuse.
    if tls.get("weak_keys"):
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    # Asked for, not required: a login without a certificate still gets its answer.
    if client_ca is not None:
        context.load_verify_locations(client_ca)
        context.verify_mode = ssl.CERT_OPTIONAL
    # The scenario's protocol range, so a test can make the handshake fail.
    if "min_version" in tls:
        context.minimum_version = ssl.TLSVersion[tls["min_version"]]
    if "max_version" in tls:
        context.maximum_version = ssl.TLSVersion[tls["max_version"]]
    return context


def run(argv):
    parser = build_parser()
    options = parser.parse_args(argv)
    names = [name.strip() for name in options.names.split(",") if name.strip()]
    if not names:
        raise UsageError("--names: at least one name")
    if options.make_certs:
        try:
            paths = certs.make_test_certs(options.make_certs, names)
        except certs.CertError as error:
            print("gateway-sim: %s" % error, file=sys.stderr)
            return 1
        if options.certs_only:
            print(os.path.abspath(options.make_certs))
            return 0
        options.cert, options.key = paths["server.pem"], paths["server.key"]
    if not options.cert or not options.key:
        raise UsageError("give --cert and --key, or --make-certs DIR")
    listens = [parse_endpoint(text, "--listen") for text in options.listen] or [("127.0.0.1", 0)]
    proxies = [parse_endpoint(text, "--proxy-listen") for text in options.proxy_listen]

    data, base_dir = scenario_data(options)
    # A scenario's own server certificate wins over the command line's.
    chosen = server_certificate(data, base_dir)
    if chosen is not None:
        options.cert, options.key = chosen
    scenario = Scenario(data, base_dir, certs.certificate_sha1(options.cert))
    proxy_defaults = {}
    if options.proxy_credentials is not None or options.proxy_realm is not None:
        proxy_defaults = {"credentials": options.proxy_credentials or "", "realm": options.proxy_realm or ""}
    proxy_hosts = {name.lower(): "127.0.0.1" for name in names}
    proxy_hosts["localhost"] = "127.0.0.1"
    for behaviour in scenario.proxies:
        proxy_hosts.update({k.lower(): v for k, v in behaviour.get("hosts", {}).items()})

    try:
        context = server_context(options.cert, options.key, scenario.tls, scenario.client_ca)
    except (OSError, ssl.SSLError) as error:
        print("gateway-sim: cannot load the certificate: %s" % error, file=sys.stderr)
        return 1
    log = EventLog(options.log)
    sim = Simulator(log, scenario, context, options.idle_timeout_ms / 1000.0, proxy_defaults, proxy_hosts)
    ready = []
    try:
        for host, port in listens:
            ready.append("https=" + endpoint_text(sim.listen(host, port, "https")))
        for host, port in proxies:
            ready.append("proxy=" + endpoint_text(sim.listen(host, port, "proxy")))
    except OSError as error:
        print("gateway-sim: cannot listen: %s" % error, file=sys.stderr)
        return 1
    log.write("start", listeners=ready, scenario=scenario.name, certificate=os.path.abspath(options.cert))

    signal.signal(signal.SIGTERM, lambda *_: sim.stop())
    signal.signal(signal.SIGINT, lambda *_: sim.stop())
    deadline = None
    if options.lifetime_ms is not None:
        end = time.monotonic() + options.lifetime_ms / 1000.0
        deadline = lambda: time.monotonic() >= end  # noqa: E731
    print("gateway-sim ready " + " ".join(ready), flush=True)
    sim.run(deadline)
    log.write("stop")
    log.close()
    return 0


def main(argv=None):
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except (UsageError, ScenarioError) as error:
        print("gateway-sim: %s" % error, file=sys.stderr)
        return 2
