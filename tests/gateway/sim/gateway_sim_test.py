#!/usr/bin/env python3
"""The simulator's own checks: each scenario answers as scripted, keep-alive
works, the log lines parse as JSON. Clients are Python's http.client and ssl;
everything stays on loopback and every wait is bounded."""
import base64
import hashlib
import html
import http.client
import json
import os
import selectors
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.environ.get("GATEWAY_SIM", os.path.join(HERE, "..", "..", "..", "tools", "gateway-sim", "gateway-sim"))
TIMEOUT = 10
CERTS = None  # made once for the whole run


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="gwsim-certs-")
    subprocess.run([SIM, "--make-certs", CERTS, "--certs-only"], check=True, timeout=120,
                   stdout=subprocess.DEVNULL)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


class Sim:
    """gateway-sim as a child process with its log in a private folder."""

    def __init__(self, scenario=None, args=(), listeners=1, proxies=0):
        self.dir = tempfile.mkdtemp(prefix="gwsim-test-")
        self.log_path = os.path.join(self.dir, "log.jsonl")
        command = [sys.executable, SIM, "--cert", os.path.join(CERTS, "server.pem"), "--key", os.path.join(CERTS, "server.key"),
                   "--log", self.log_path, "--lifetime-ms", "90000"]
        command += ["--listen", "127.0.0.1:0"] * listeners + ["--proxy-listen", "127.0.0.1:0"] * proxies
        if scenario is not None:
            path = os.path.join(self.dir, "scenario.json")
            with open(path, "w", encoding="utf-8") as out:
                json.dump(scenario, out)
            command += ["--scenario", path]
        self.proc = subprocess.Popen(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.https, self.proxy = [], []
        line = self._read_line()
        if not line.startswith("gateway-sim ready "):
            self.stop()
            raise AssertionError("no ready line: %r %r" % (line, self.proc.stderr.read()))
        for item in line.split()[2:]:
            role, _, endpoint = item.partition("=")
            getattr(self, role).append(int(endpoint.rpartition(":")[2]))

    def _read_line(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self.proc.stdout, selectors.EVENT_READ)
            if not selector.select(TIMEOUT):
                return ""
        return self.proc.stdout.readline().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def events(self, event=None):
        """Every log line, each parsed as JSON (a line that does not parse fails the test)."""
        with open(self.log_path, encoding="utf-8") as source:
            records = [json.loads(line) for line in source]
        return [r for r in records if event is None or r["event"] == event]

    def wait_for(self, event, count=1):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if len(self.events(event)) >= count:
                return self.events(event)
            time.sleep(0.02)
        raise AssertionError("log has fewer than %d %s lines" % (count, event))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def tls_context():
    context = ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))
    context.set_alpn_protocols(["http/1.1"])
    return context


class Connection(http.client.HTTPSConnection):
    """HTTPS to 127.0.0.1 under a test host name (its SNI and Host header)."""

    def __init__(self, port, host="gw.test"):
        super().__init__(host, port, timeout=TIMEOUT, context=tls_context())

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)

    def call(self, method, path, body=None, headers=None):
        self.request(method, path, body=body, headers=headers or {})
        response = self.getresponse()
        return response.status, response.getheaders(), response.read()


def header_values(headers, name):
    return [value for key, value in headers if key.lower() == name.lower()]


def document(doc_type, *children, version="2"):
    root = ET.Element("config-auth", {"client": "vpn", "type": doc_type, "aggregate-auth-version": version})
    ET.SubElement(root, "version", {"who": "vpn"}).text = "1.0.0.0"
    ET.SubElement(root, "device-id").text = "mac-intel"
    for child in children:
        root.append(child)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root)


def auth_answers(**answers):
    auth = ET.Element("auth")
    for name, value in answers.items():
        ET.SubElement(auth, name).text = value
    return auth


def element(name, text):
    item = ET.Element(name)
    item.text = text
    return item


AGG = {"X-Aggregate-Auth": "1"}


class LoginDialogueTest(unittest.TestCase):
    def test_every_step_answers_as_scripted_on_one_connection(self):
        login = ["--user", "alice:s3cret", "--groups", "Staff,Contractors", "--banner", "Authorised use only",
                 "--session-token", "TOKEN-4711", "--config-cookie", "bu:/pkg&iu:1"]
        fingerprint = subprocess.run(["openssl", "x509", "-in", os.path.join(CERTS, "server.pem"), "-noout",
                                      "-fingerprint", "-sha1"], capture_output=True, text=True, check=True,
                                     timeout=30).stdout.split("=", 1)[1].strip().replace(":", "")
        init = document("init", element("group-select", "Contractors"), element("group-access", "https://gw.test"))
        wrong = document("auth-reply", auth_answers(username="alice", password="guess"),
                         element("group-select", "Staff"))
        right = document("auth-reply", auth_answers(username="alice", password="s3cret"),
                         element("group-select", "Staff"))
        cases = [
            # request body, reply type, (path, text) pairs the reply must hold, session cookies
            (init, "auth-request", [("auth/form/input[@name='username']", None),
                                    ("auth/form/input[@type='password'][@name='password']", None),
                                    ("auth/form/select[@name='group_list']/option[1]", "Staff"),
                                    ("auth/form/select/option[@selected='true']", "Contractors"),
                                    ("opaque[@is-for='sg']", None)], []),
            (wrong, "auth-request", [("auth/error[@id='51']", "Login failed."),
                                     ("auth/form/input[@name='password']", None),
                                     ("auth/form/select/option[@selected='true']", "Staff")], []),
            (right, "complete", [("session-token", "TOKEN-4711"), ("session-id", "gwsim-session-id"),
                                 ("auth[@id='success']/banner", "Authorised use only"),
                                 ("config/vpn-base-config/server-cert-hash", fingerprint)],
             ["gatrel=TOKEN-4711", "gatrelc=bu:/pkg&iu:1"]),
            (document("logout", element("logout-reason", "User requested.")), "complete", [], []),
        ]
        with Sim(args=login) as sim:
            client = Connection(sim.https[0])
            for body, reply_type, expected, cookies in cases:
                status, headers, reply = client.call("POST", "/", body, AGG)
                self.assertEqual(status, 200)
                self.assertEqual(header_values(headers, "X-Aggregate-Auth"), ["1"])
                self.assertEqual(header_values(headers, "Content-Type"), ["text/xml"])
                root = ET.fromstring(reply)
                self.assertEqual((root.tag, root.get("type"), root.get("aggregate-auth-version")),
                                 ("config-auth", reply_type, "2"))
                for path, text in expected:
                    found = root.find(path)
                    self.assertIsNotNone(found, path)
                    if text is not None:
                        self.assertEqual(found.text, text, path)
                sent = [value.split(";")[0] for value in header_values(headers, "Set-Cookie")]
                self.assertEqual(sent, cookies)
            # The plain logout with the configuration cookie: one redirect, then 200.
            cookie = {"Cookie": "gatrelc=bu:/pkg&iu:1"}
            status, headers, _ = client.call("GET", "/pkg/logout", headers=cookie)
            self.assertEqual((status, header_values(headers, "Location")), (302, ["/logout-done"]))
            self.assertEqual(client.call("GET", "/logout-done")[0], 200)
            client.close()
            requests = sim.wait_for("request", 6)
            replies = sim.wait_for("reply", 6)
            connections = sim.events("connection")
        self.assertEqual(len(connections), 1)
        self.assertEqual({r["conn"] for r in requests}, {1})
        self.assertEqual([r["xml"]["type"] for r in requests[:4]], ["init", "auth-reply", "auth-reply", "logout"])
        paths = [e["path"] for e in requests[2]["xml"]["elements"]]
        self.assertEqual(paths, ["config-auth", "config-auth/version", "config-auth/device-id", "config-auth/auth",
                                 "config-auth/auth/username", "config-auth/auth/password",
                                 "config-auth/group-select"])
        self.assertEqual(requests[4]["cookies"], [["gatrelc", "bu:/pkg&iu:1"]])
        self.assertEqual([r["seq"] for r in replies], [r["seq"] for r in requests])
        self.assertEqual([r["status"] for r in replies], [200, 200, 200, 200, 302, 200])


class SingleSignOnTest(unittest.TestCase):
    def test_polls_stay_pending_until_the_identity_page_completes(self):
        session_id = "0123456789ABCDEF" * 4
        for method in ("sha256", "sha512"):
            digest = hashlib.new(method, session_id.encode()).hexdigest().upper()
            session = base64.b64encode(session_id.encode()).decode()
            hashed = base64.b64encode(digest.encode()).decode()
            poll = document("auth-poll", auth_answers(**{"sso-session": session, "sso-session-hash": hashed,
                                                         "sso-hash-method": method}))
            bad = document("auth-poll", auth_answers(**{"sso-session": session, "sso-session-hash": "QUJD",
                                                        "sso-hash-method": method}))
            with Sim(scenario={"sso": {"hash_algorithm": method}, "login": {"session_token": "T-1"}}) as sim:
                client = Connection(sim.https[0])
                root = ET.fromstring(client.call("POST", "/", document("init"), AGG)[2])
                self.assertEqual(root.get("type"), "auth-request")
                login = root.find("auth/sso-login").text
                self.assertEqual(login, "https://gw.test:%d/sso/login?session={session}" % sim.https[0])
                self.assertEqual(root.find("auth/sso-hash-algorithm").text, method)
                self.assertEqual(ET.fromstring(client.call("POST", "/", poll, AGG)[2]).get("type"), "auth-pending")
                # The hash stays raw in the query: Base64's "+" is not a space here.
                status, _, page = client.call("GET", "/sso/login?session=" + hashed)
                self.assertEqual(status, 200)
                self.assertIn(html.escape(hashed).encode(), page)
                self.assertEqual(ET.fromstring(client.call("POST", "/", bad, AGG)[2]).find("auth/error").get("id"),
                                 "13")
                form = urllib.parse.urlencode({"session": hashed, "result": "complete"})
                status, headers, _ = client.call("POST", "/sso/login", form,
                                                 {"Content-Type": "application/x-www-form-urlencoded"})
                self.assertEqual(header_values(headers, "Set-Cookie"), ["sso-token=gwsim-sso-token; path=/; Secure"])
                root = ET.fromstring(client.call("POST", "/", poll, AGG)[2])
                self.assertEqual((root.get("type"), root.find("session-token").text), ("complete", "T-1"))
                client.close()

    def test_embedded_form_and_a_failed_identity_page(self):
        with Sim(scenario={"sso": {"form": "embedded", "logout_final_path": "/sso/out"}}) as sim:
            client = Connection(sim.https[0])
            root = ET.fromstring(client.call("POST", "/", document("init"), AGG)[2])
            self.assertEqual(root.find("auth/form/input[@type='sso']").get("name"), "sso-token")
            for name in ("sso-v2-login", "sso-v2-login-final", "sso-v2-logout", "sso-v2-logout-final",
                         "sso-v2-token-cookie-name", "sso-v2-error-cookie-name", "sso-v2-browser-mode"):
                self.assertIsNotNone(root.find("auth/" + name), name)
            wrong = document("auth-reply", auth_answers(**{"sso-token": "guess"}))
            right = document("auth-reply", auth_answers(**{"sso-token": "gwsim-sso-token"}))
            self.assertEqual(ET.fromstring(client.call("POST", "/", wrong, AGG)[2]).get("type"), "auth-request")
            self.assertEqual(ET.fromstring(client.call("POST", "/", right, AGG)[2]).get("type"), "complete")
            form = urllib.parse.urlencode({"session": "S", "result": "fail"})
            status, headers, _ = client.call("POST", "/sso/login", form,
                                             {"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(header_values(headers, "Set-Cookie"), ["sso-error=failed; path=/; Secure"])
            client.close()


class LocalCaTest(unittest.TestCase):
    def test_the_form_offers_the_ca_whose_reference_answers_with_the_pkcs12(self):
        folder = tempfile.mkdtemp(prefix="gwsim-ca-")
        try:
            p12 = os.path.join(folder, "issued.p12")
            subprocess.run(["openssl", "pkcs12", "-export", "-inkey", os.path.join(CERTS, "server.key"), "-in",
                            os.path.join(CERTS, "server.pem"), "-passout", "pass:", "-out", p12],
                           capture_output=True, check=True, timeout=60)
            with open(p12, "rb") as source:
                issued = source.read()
            scenario = {"login": {"local_ca": {"href": "/CACert", "pkcs12": p12}}}
            with Sim(scenario) as sim:
                client = Connection(sim.https[0])
                _, _, reply = client.call("POST", "/", document("init"), AGG)
                ca = ET.fromstring(reply).find("auth/ca")
                self.assertEqual((ca.get("status"), ca.get("href")), ("enabled", "/CACert"))
                status, headers, body = client.call("GET", "/CACert")
                self.assertEqual(status, 200)
                self.assertEqual(header_values(headers, "Content-Type"), ["application/x-pkcs12"])
                self.assertEqual(body, issued)
                client.close()
            bad = {"login": {"local_ca": {"href": "CACert", "pkcs12": p12}}}
            path = os.path.join(folder, "bad.json")
            with open(path, "w", encoding="utf-8") as out:
                json.dump(bad, out)
            done = subprocess.run([SIM, "--cert", os.path.join(CERTS, "server.pem"), "--key",
                                   os.path.join(CERTS, "server.key"), "--lifetime-ms", "1", "--scenario", path],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 2)
            self.assertIn("login.local_ca.href", done.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class KeepAliveTest(unittest.TestCase):
    def test_a_closing_first_request_then_later_requests_share_one_connection(self):
        with Sim(args=["--login"]) as sim:
            client = Connection(sim.https[0])
            status, headers, _ = client.call("POST", "/", document("init"), dict(AGG, Connection="close"))
            self.assertEqual((status, header_values(headers, "Connection")), (200, ["close"]))
            for _ in range(3):
                self.assertEqual(client.call("POST", "/", document("init"), AGG)[0], 200)
            client.close()
            closed = sim.wait_for("closed", 2)
            connections = sim.events("connection")
            requests = sim.events("request")
        self.assertEqual(len(connections), 2, "one TLS handshake per connection")
        self.assertEqual([r["conn"] for r in requests], [1, 2, 2, 2])
        self.assertEqual([r["n"] for r in requests], [1, 1, 2, 3])
        self.assertEqual(sorted(c["requests"] for c in closed), [1, 3])
        self.assertTrue(all(c["tls"] in ("TLSv1.2", "TLSv1.3") and c["alpn"] == "http/1.1" and
                            c["sni"] == "gw.test" for c in connections))


    def test_the_first_reply_on_a_new_connection_does_not_wait_for_an_acknowledgement(self):
        # The reply follows the TLS tickets: under Nagle it waits >= 40 ms for
        # the client's delayed acknowledgement, on every connection. A loaded
        # machine delays some replies as long, never all: the quickest one
        # stays far below that unless every reply stalls.
        took = []
        with Sim(args=["--login"]) as sim:
            for _ in range(9):
                client = Connection(sim.https[0])
                client.connect()
                start = time.monotonic()
                self.assertEqual(client.call("POST", "/", document("init"), AGG)[0], 200)
                took.append((time.monotonic() - start) * 1000)
                client.close()
        took.sort()
        self.assertLess(took[0], 25, "ms of each first reply: %s" % took)


class RedirectTest(unittest.TestCase):
    SCENARIO = {"routes": [
        {"when": {"path": "/path-only"}, "reply": {"location": "/landing"}},
        {"when": {"path": "/other-host"}, "reply": {"location": "https://gw2.test:{port}/welcome"}},
        {"when": {"path": "/welcome", "host": "gw2.test"}, "reply": {"body": "on gw2"}},
        {"when": {"path": "/portal"}, "reply": {"status": 302, "location": "http://portal.test/login"}},
        {"name": "hops", "when": {"path_prefix": "/hop/"}, "times": 10, "reply": {"location": "/hop/{count}"}},
        {"when": {"path": "/landing"}, "reply": {"body": "landed"}},
        {"when": {"path": "/hop/10"}, "reply": {"body": "after ten"}},
    ]}

    def follow(self, port, path, limit=12):
        """(status, Location) of each answer, following https Locations by hand."""
        chain, host = [], "gw.test"
        for _ in range(limit):
            client = Connection(port, host)
            status, headers, _ = client.call("GET", path)
            client.close()
            location = (header_values(headers, "Location") or [None])[0]
            chain.append((status, location))
            if location is None or location.startswith("http://"):
                break
            if location.startswith("https://"):
                rest = location[len("https://"):]
                host, path = rest.split(":")[0], "/" + rest.split("/", 1)[1]
            else:
                path = location
        return chain

    def test_every_redirect_kind(self):
        with Sim(self.SCENARIO) as sim:
            port = sim.https[0]
            hops = [(302, "/hop/%d" % n) for n in range(1, 11)] + [(200, None)]
            cases = [
                ("/path-only", [(302, "/landing"), (200, None)]),
                ("/other-host", [(302, "https://gw2.test:%d/welcome" % port), (200, None)]),
                ("/portal", [(302, "http://portal.test/login")]),
                ("/hop/0", hops),
            ]
            for path, expected in cases:
                self.assertEqual(self.follow(port, path), expected, path)
            replies = sim.events("reply")
        self.assertIn("on gw2", [r.get("body") for r in replies])
        self.assertEqual(sum(1 for r in replies if r["rule"] == "hops"), 10)


class ScriptedRepliesTest(unittest.TestCase):
    SCENARIO = {
        "replies": {
            "form": {"document": {"type": "auth-request", "opaque": {},
                                  "auth": {"id": "main", "form": {"fields": [
                                      {"type": "text", "name": "username", "label": "Username:"}]}}}},
            "error98": {"use": "form", "status": 200, "document": {"type": "auth-request", "auth": {
                "id": "main", "error": {"id": "98", "text": "Version 1 please."}}}},
        },
        "routes": [
            {"name": "wait", "when": {"path": "/+VLTRE+/prelvik/wait.html", "cookie": {"prelvik": "tok"}},
             "replies": [{"body": "wait"}, {"body": "wait"}, {"status": 302, "location": "/done"}]},
            {"name": "v1-only", "when": {"doc_type": "init", "elements": ["config-auth/device-id"],
                                          "header": {"X-Aggregate-Auth": "1"}}, "times": 1, "reply": "error98"},
            {"name": "init", "when": {"doc_type": "init"}, "reply": {"use": "form", "set_state": "asked"}},
            {"name": "answer", "when": {"state": "asked", "answers": {"username": "bob"}},
             "reply": {"document": {"type": "complete"}, "set_state": "done"}},
            {"name": "foreign", "when": {"path": "/foreign"},
             "reply": {"body": "<html/>", "content_type": "text/html", "product_header": False}},
            {"name": "twice", "when": {"path": "/twice"},
             "reply": {"body": "", "headers": [["X-Aggregate-Auth", "1"], ["X-Aggregate-Auth", "1"]]}},
            {"name": "busy", "when": {"path": "/busy"}, "reply": {"status": 503}},
            {"name": "form-get", "when": {"method": "GET", "form": {"username": "bob"}}, "reply": {"body": "q"}},
            {"name": "raw", "when": {"path": "/raw"},
             "reply": {"body": "", "raw_headers": [["X-Aggregate-Auth", "1\rX-Injected: yes"]]}},
        ],
    }

    def test_replies_follow_rules_in_order(self):
        bob = document("auth-reply", auth_answers(username="bob"))
        with Sim(self.SCENARIO) as sim:
            client = Connection(sim.https[0])
            wait = {"Cookie": "prelvik=tok"}
            cases = [
                # method, path, body, headers, status, reply type or body, X-Aggregate-Auth values
                ("GET", "/+VLTRE+/prelvik/wait.html", None, {}, 404, None, ["1"]),
                ("GET", "/+VLTRE+/prelvik/wait.html", None, wait, 200, "wait", ["1"]),
                ("POST", "/+VLTRE+/prelvik/wait.html", None, wait, 200, "wait", ["1"]),
                ("GET", "/+VLTRE+/prelvik/wait.html", None, wait, 302, None, ["1"]),
                ("GET", "/+VLTRE+/prelvik/wait.html", None, wait, 302, None, ["1"]),
                ("POST", "/", bob, AGG, 404, None, ["1"]),
                ("POST", "/", document("init"), AGG, 200, "auth-request:98", ["1"]),
                ("POST", "/", document("init"), AGG, 200, "auth-request", ["1"]),
                ("POST", "/", bob, AGG, 200, "complete", ["1"]),
                ("POST", "/", bob, AGG, 404, None, ["1"]),
                ("GET", "/foreign", None, {}, 200, "<html/>", []),
                ("GET", "/twice", None, {}, 200, "", ["1", "1"]),
                ("GET", "/busy", None, {}, 503, None, ["1"]),
                ("GET", "/anything?username=bob&x=1", None, {}, 200, "q", ["1"]),
                # A bare CR goes out as it is: Python's parser splits the field there.
                ("GET", "/raw", None, {}, 200, "", ["1"]),
            ]
            for method, path, body, headers, status, expected, product in cases:
                got_status, got_headers, reply = client.call(method, path, body, headers)
                where = "%s %s %s" % (method, path, expected)
                self.assertEqual(got_status, status, where)
                self.assertEqual(header_values(got_headers, "X-Aggregate-Auth"), product, where)
                if expected is None:
                    continue
                if expected.startswith(("auth-request", "complete")):
                    root = ET.fromstring(reply)
                    error = root.find("auth/error")
                    kind = root.get("type") + ("" if error is None else ":" + error.get("id"))
                    self.assertEqual(kind, expected, where)
                else:
                    self.assertEqual(reply.decode(), expected, where)
            client.close()
            replies = sim.wait_for("reply", len(cases))
        rules = [r["rule"] for r in replies]
        self.assertEqual(rules[:10], ["not-found", "wait", "wait", "wait", "wait", "not-found", "v1-only", "init",
                                      "answer", "not-found"])
        self.assertEqual(header_values(replies[-1]["headers"], "X-Aggregate-Auth"), ["1\rX-Injected: yes"])

    def test_delays_drops_and_resets(self):
        scenario = {"routes": [
            {"when": {"path": "/slow"}, "reply": {"body": "late", "delay_ms": 400}},
            {"when": {"path": "/close"}, "reply": {"action": "close"}},
            {"when": {"path": "/reset"}, "reply": {"action": "reset"}},
            {"when": {"path": "/truncate"}, "reply": {"body": "0123456789", "action": "truncate"}},
            {"when": {"path": "/hang"}, "reply": {"action": "hang"}},
        ]}
        with Sim(scenario) as sim:
            client = Connection(sim.https[0])
            started = time.monotonic()
            self.assertEqual(client.call("GET", "/slow")[2], b"late")
            self.assertGreaterEqual(time.monotonic() - started, 0.4)
            for path, failure in (("/close", http.client.RemoteDisconnected),
                                  ("/reset", (ConnectionResetError, http.client.RemoteDisconnected)),
                                  ("/truncate", http.client.IncompleteRead)):
                with self.assertRaises(failure, msg=path):
                    client.call("GET", path)
                client.close()
            hung = Connection(sim.https[0])
            hung.timeout = 0.5
            with self.assertRaises(socket.timeout):
                hung.call("GET", "/hang")
            hung.close()
            drops = sim.wait_for("drop", 3)
            closed = sim.wait_for("closed", 4)
            requests = sim.events("request")
        self.assertEqual([d["how"] for d in drops], ["close", "reset", "hang"])
        # The slow answer and the drop share the first connection; each drop ends its own.
        self.assertEqual([r["conn"] for r in requests], [1, 1, 2, 3, 4])
        self.assertEqual(sorted(c["conn"] for c in closed), [1, 2, 3, 4])


class StaticFilesTest(unittest.TestCase):
    def test_package_tree_with_missing_slots(self):
        parent = tempfile.mkdtemp(prefix="gwsim-tree-")
        tree = os.path.join(parent, "tree")
        try:
            for folder in ("pkg/1", "pkg/2/Darwin_i386", "pkg/2/binaries"):
                os.makedirs(os.path.join(tree, folder))
            script = os.urandom(3000)
            files = {"pkg/1/index.html": b"<html>slot 1</html>", "pkg/2/index.html": b"<html>slot 2</html>",
                     "pkg/2/binaries/tunfetcher.sh": script, "pkg/2/binaries/update.txt": b"1,0,0,0\n"}
            for name, data in files.items():
                with open(os.path.join(tree, name), "wb") as out:
                    out.write(data)
            with open(os.path.join(parent, "outside.txt"), "wb"):
                pass
            with Sim(args=["--files", tree]) as sim:
                client = Connection(sim.https[0])
                cases = [
                    ("GET", "/pkg/1/index.html", 200, "text/html", files["pkg/1/index.html"]),
                    ("GET", "/pkg/1/Darwin_i386", 404, None, None),
                    ("GET", "/pkg/2//index.html", 200, "text/html", files["pkg/2/index.html"]),
                    ("GET", "/pkg/2/Darwin_i386", 200, "text/html", None),
                    ("GET", "/pkg/2/binaries/tunfetcher.sh", 200, None, script),
                    ("GET", "/pkg/2/binaries/update.txt", 200, "text/plain", b"1,0,0,0\n"),
                    ("HEAD", "/pkg/2/binaries/update.txt", 200, "text/plain", b""),
                    ("GET", "/pkg/../../outside.txt", 404, None, None),
                    ("GET", "/pkg/%2e%2e/%2e%2e/outside.txt", 404, None, None),
                    ("POST", "/pkg/1/index.html", 404, None, None),
                ]
                for method, path, status, content_type, data in cases:
                    got_status, headers, body = client.call(method, path, b"" if method == "POST" else None)
                    self.assertEqual(got_status, status, path)
                    if content_type is not None:
                        self.assertEqual(header_values(headers, "Content-Type"), [content_type], path)
                    if data is not None:
                        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(data).hexdigest(), path)
                client.close()
                replies = sim.wait_for("reply", len(cases))
            served = [r for r in replies if r.get("file", "").endswith("tunfetcher.sh")]
            self.assertEqual(served[0]["body_sha256"], hashlib.sha256(script).hexdigest())
        finally:
            shutil.rmtree(parent, ignore_errors=True)


class PostureFilesTest(unittest.TestCase):
    def test_files_and_wait_page_need_the_posture_cookie(self):
        parent = tempfile.mkdtemp(prefix="gwsim-posture-")
        try:
            folder = os.path.join(parent, "posture")
            os.makedirs(folder)
            files = {"paths.txt": b"darwin_x64_appid:/prelvik/install/binaries/libqdk.dylib.gz\n",
                     "update.txt": b"4.2.0\n", "libqdk.dylib.gz": os.urandom(500), "inst.sh": b"#!/bin/sh\n",
                     "inst.sh.sig": b"stub signature"}
            for name, data in files.items():
                with open(os.path.join(folder, name), "wb") as out:
                    out.write(data)
            scenario = {"login": {}, "posture": {"token": "PT-1", "ticket": "TK-1", "folder": folder}}
            with Sim(scenario) as sim:
                client = Connection(sim.https[0])
                status, _, body = client.call("POST", "/", document("init"), AGG)
                self.assertEqual(status, 200)
                root = ET.fromstring(body)
                self.assertEqual([root.findtext(name) for name in ("posturon-token", "posturon-ticket",
                                                                    "posturon-wait-uri")],
                                 ["PT-1", "TK-1", "/+VLTRE+/prelvik/wait.html"])
                cookie = {"Cookie": "prelvik=PT-1"}
                cases = [
                    ("/CACHE/prelvik/paths.txt", {}, 403, None),
                    ("/CACHE/prelvik/paths.txt", {"Cookie": "prelvik=other"}, 403, None),
                    ("/CACHE/prelvik/paths.txt", cookie, 200, files["paths.txt"]),
                    ("/prelvik/install/binaries/update.txt", cookie, 200, files["update.txt"]),
                    ("/prelvik/install/binaries/libqdk.dylib.gz", cookie, 200, files["libqdk.dylib.gz"]),
                    ("/prelvik/install/binaries/libqdk.dylib.gz.sig", cookie, 404, None),
                    ("/prelvik/install/binaries/", cookie, 200, files["inst.sh"]),
                    ("/prelvik/install/binaries/.sig", cookie, 200, files["inst.sh.sig"]),
                    ("/prelvik/install/binaries/..%2f..%2fx", cookie, 404, None),
                    ("/+VLTRE+/prelvik/wait.html", {}, 403, None),
                ]
                for path, headers, status, data in cases:
                    got, _, body = client.call("GET", path, None, headers)
                    self.assertEqual(got, status, path)
                    if data is not None:
                        self.assertEqual(body, data, path)
                got, headers, _ = client.call("GET", "/+VLTRE+/prelvik/wait.html", None, cookie)
                self.assertEqual((got, header_values(headers, "Location")), (302, ["/"]))
                client.close()
        finally:
            shutil.rmtree(parent, ignore_errors=True)


class ProxyTest(unittest.TestCase):
    def connect_through(self, proxy_port, target, credentials=None):
        sock = socket.create_connection(("127.0.0.1", proxy_port), TIMEOUT)
        head = "CONNECT %s HTTP/1.1\r\nHost: %s\r\n" % (target, target)
        if credentials is not None:
            head += "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(credentials.encode()).decode()
        sock.sendall((head + "\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        return sock, answer.decode("latin-1")

    def test_proxies_tunnel_ask_for_credentials_and_fail_as_scripted(self):
        scenario = {"proxies": [{"credentials": "pxuser:pxpass", "realm": "Corp Proxy"}, {"fail": "close"},
                                {"fail": 502}], "login": {}}
        with Sim(scenario, proxies=3) as sim:
            asking, closing, refusing = sim.proxy
            gateway = "gw.test:%d" % sim.https[0]
            sock, answer = self.connect_through(asking, gateway)
            self.assertTrue(answer.startswith("HTTP/1.1 407 "), answer)
            self.assertIn('Proxy-Authenticate: Basic realm="Corp Proxy"', answer)
            sock.close()
            sock, answer = self.connect_through(asking, "192.0.2.1:443", "pxuser:pxpass")
            self.assertTrue(answer.startswith("HTTP/1.1 502 "), answer)
            sock.close()
            sock, answer = self.connect_through(closing, gateway)
            self.assertEqual(answer, "")
            sock.close()
            sock, answer = self.connect_through(refusing, gateway)
            self.assertTrue(answer.startswith("HTTP/1.1 502 "), answer)
            sock.close()
            sock, answer = self.connect_through(asking, gateway, "pxuser:pxpass")
            self.assertTrue(answer.startswith("HTTP/1.1 200 "), answer)
            tls = tls_context().wrap_socket(sock, server_hostname="gw.test")
            tls.sendall(b"POST / HTTP/1.1\r\nHost: " + gateway.encode() + b"\r\nConnection: close\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(document("init")) + document("init"))
            reply = b""
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                reply += chunk
            tls.close()
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "))
            self.assertIn(b'type="auth-request"', reply)
            replies = sim.wait_for("proxy-reply", 4)
            requests = sim.wait_for("request", 1)
        self.assertEqual([r["status"] for r in replies], [407, 502, 502, 200])
        self.assertEqual(requests[0]["xml"]["type"], "init")


class TlsTest(unittest.TestCase):
    def test_protocol_range_of_the_scenario_decides_the_handshake(self):
        cases = [({}, "TLSv1.3"), ({"max_version": "TLSv1_2"}, "TLSv1.2"), ({"min_version": "TLSv1_3"}, "TLSv1.3")]
        for tls, version in cases:
            with Sim({"tls": tls}) as sim:
                status, _, _ = Connection(sim.https[0]).call("GET", "/")
                self.assertEqual(status, 404, tls)
                self.assertEqual(sim.wait_for("connection")[0]["tls"], version, tls)
        # A range the client does not speak: no request, a failed handshake in the log.
        with Sim({"tls": {"max_version": "TLSv1_1"}}) as sim:
            with self.assertRaises(ssl.SSLError):
                Connection(sim.https[0]).call("GET", "/")
            self.assertEqual(len(sim.wait_for("handshake-failed")), 1)
            self.assertEqual(sim.events("request"), [])


    def test_client_certificate_is_asked_for_and_routed_by_its_standing(self):
        made = tempfile.mkdtemp(prefix="gwsim-client-")
        try:
            thumbprints = {}
            for name in ("kept", "refused"):
                key, csr, pem = (os.path.join(made, name + ext) for ext in (".key", ".csr", ".pem"))
                subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-keyout", key, "-subj", "/CN=" + name, "-out", csr],
                               check=True, timeout=60, capture_output=True)
                subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(CERTS, "ca.pem"),
                                "-CAkey", os.path.join(CERTS, "ca.key"), "-set_serial", str(len(thumbprints) + 7),
                                "-days", "2", "-out", pem], check=True, timeout=60, capture_output=True)
                der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], check=True, timeout=60,
                                     capture_output=True).stdout
                thumbprints[name] = hashlib.sha1(der).hexdigest().upper()
            routes = [{"when": {"client_cert": state}, "reply": {"body": state}}
                      for state in ("none", "rejected", "accepted")]
            scenario = {"client_certificate": {"ca": os.path.join(CERTS, "ca.pem"),
                                               "reject": [thumbprints["refused"]]},
                        "routes": routes}
            with Sim(scenario) as sim:
                answers = []
                for name in (None, "kept", "refused"):
                    connection = Connection(sim.https[0])
                    if name is not None:
                        connection._context.load_cert_chain(os.path.join(made, name + ".pem"),
                                                            os.path.join(made, name + ".key"))
                    answers.append(connection.call("GET", "/")[2])
                self.assertEqual(answers, [b"none", b"accepted", b"rejected"])
                seen = [event["client_cert"] for event in sim.wait_for("connection", 3)]
                self.assertEqual(seen, [None, thumbprints["kept"], thumbprints["refused"]])
        finally:
            shutil.rmtree(made, ignore_errors=True)


class CommandLineTest(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([SIM, "--cert", os.path.join(CERTS, "server.pem"), "--key",
                               os.path.join(CERTS, "server.key"), "--lifetime-ms", "1", *args],
                              capture_output=True, text=True, timeout=60)

    def test_bad_scenarios_and_listeners_are_refused_with_a_reason(self):
        folder = tempfile.mkdtemp(prefix="gwsim-bad-")
        try:
            cases = [
                ({"routs": []}, "unknown key routs"),
                ({"routes": [{"when": {"paht": "/"}, "reply": {}}]}, "routes[0].when: unknown key paht"),
                ({"routes": [{"reply": {"action": "explode"}}]}, "routes[0].replies[0].action"),
                ({"routes": [{"reply": "missing"}]}, "no reply named missing"),
                ({"replies": {"a": {"use": "b"}, "b": {"use": "a"}}}, "circle"),
                ({"routes": [{"reply": {"document": {"type": "complete", "auth": {"ide": "x"}}}}]},
                 "document.auth: unknown key ide"),
                ({"login": {"users": ["alice"]}}, "login.users"),
                ({"tls": {"max_version": "SSLv3"}}, "tls.max_version"),
                ({"routes": [{"reply": {"headers": [["X", "a\rb"]]}}]}, "headers: header X holds CR, LF or NUL"),
                ({"routes": [{"reply": {"raw_headers": [["X", "a\nb"]]}}]}, "raw_headers: header X holds LF or NUL"),
            ]
            for scenario, reason in cases:
                path = os.path.join(folder, "scenario.json")
                with open(path, "w", encoding="utf-8") as out:
                    json.dump(scenario, out)
                done = self.run_sim("--scenario", path)
                self.assertEqual(done.returncode, 2, reason)
                self.assertIn(reason, done.stderr)
            for listen in ("192.0.2.1:443", "0.0.0.0:0"):
                done = self.run_sim("--listen", listen)
                self.assertEqual(done.returncode, 2, listen)
                self.assertIn("loopback", done.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_made_certificates_chain_to_the_test_ca_and_name_the_hosts(self):
        ca, server = os.path.join(CERTS, "ca.pem"), os.path.join(CERTS, "server.pem")
        verify = subprocess.run(["openssl", "verify", "-CAfile", ca, "-purpose", "sslserver", server],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        names = subprocess.run(["openssl", "x509", "-in", server, "-noout", "-ext", "subjectAltName"],
                               capture_output=True, text=True, timeout=30).stdout
        for name in ("DNS:gw.test", "DNS:gw2.test", "DNS:localhost", "IP Address:127.0.0.1"):
            self.assertIn(name, names)
        self.assertEqual(os.stat(os.path.join(CERTS, "server.key")).st_mode & 0o077, 0)


if __name__ == "__main__":
    unittest.main()
