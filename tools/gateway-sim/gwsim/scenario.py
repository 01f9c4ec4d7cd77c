"""Scenarios: the rules that decide what the simulated gateway answers.

A scenario is one JSON object (README.md describes every key). Requests are
offered to the scenario's routes in order, then to the built-in login
dialogue, then to the static file tree; what none of them answers gets 404.
"""
import http
import mimetypes
import os
import re
import threading

from . import documents
from .login import LoginDialogue
from .sso import SingleSignOn
from .posture import PostureFiles
from .checks import ScenarioError, check_keys, check_type

TOP_KEYS = {"name", "routes", "replies", "defaults", "files", "login", "proxies", "tls", "server_certificate",
            "client_certificate", "sso", "posture"}
RULE_KEYS = {"name", "when", "reply", "replies", "times"}
WHEN_KEYS = {"method", "path", "path_prefix", "path_suffix", "path_regex", "host", "listener", "doc_type",
             "answers", "elements", "header", "cookie", "form", "body_contains", "state", "client_cert"}
REPLY_KEYS = {"use", "status", "reason", "headers", "raw_headers", "product_header", "content_type", "body",
              "document", "file", "cookies", "location", "delay_ms", "action", "close", "set_state"}
DEFAULTS_KEYS = {"headers", "product_header", "delay_ms"}
PROXY_KEYS = {"realm", "scheme", "credentials", "fail", "delay_ms", "hosts"}
TLS_KEYS = {"min_version", "max_version", "weak_keys"}
SERVER_CERT_KEYS = {"cert", "key"}
CLIENT_CERT_KEYS = {"ca", "reject"}
TLS_VERSIONS = ("TLSv1", "TLSv1_1", "TLSv1_2", "TLSv1_3")
ACTIONS = ("close", "reset", "hang", "truncate")
PRODUCT_HEADERS = ("x-aggregate-auth", "x-corvane-version")
PLACEHOLDER = re.compile(r"\{(port|host|count|conn|seq|listener)\}")
HANG_LIMIT_MS = 120000


def substitute(text, values):
    """Replaces the known {name} placeholders only; other braces stay."""
    return PLACEHOLDER.sub(lambda match: str(values.get(match.group(1), match.group(0))), text)


def _header_pairs(value, where, bare_cr=False):
    """Headers as a list of [name, value] (duplicates kept) or an object;
    with bare_cr a value may hold a CR (a malformed header a client must
    not pass on), never an LF or NUL, which would end the header block."""
    if value is None:
        return []
    if isinstance(value, dict):
        pairs = list(value.items())
    elif isinstance(value, list):
        pairs = []
        for index, pair in enumerate(value):
            if not (isinstance(pair, list) and len(pair) == 2):
                raise ScenarioError("%s[%d]: a [name, value] pair is expected" % (where, index))
            pairs.append(tuple(pair))
    else:
        raise ScenarioError("%s: a list of [name, value] pairs or an object is expected" % where)
    for name, text in pairs:
        check_type(name, (str,), where, "a header name")
        check_type(text, (str, int), where, "a header value")
        refused = "\n\0" if bare_cr else "\r\n\0"
        if any(c in str(name) for c in "\r\n\0") or any(c in str(text) for c in refused):
            raise ScenarioError("%s: header %s holds %s" % (where, name, "LF or NUL" if bare_cr else "CR, LF or NUL"))
    return [(name, str(text)) for name, text in pairs]


def _cookie_lines(value, where):
    if value is None:
        return []
    if isinstance(value, dict):
        return ["%s=%s; path=/; Secure" % (name, text) for name, text in value.items()]
    if isinstance(value, list) and all(isinstance(line, str) for line in value):
        return list(value)
    raise ScenarioError("%s: a list of Set-Cookie texts or an object of name to value is expected" % where)


def _content_type_of(path):
    if path.endswith(".xml"):
        return "text/xml"
    guessed, _ = mimetypes.guess_type(path, strict=True)
    return guessed or "application/octet-stream"


class Response:
    """A reply ready to be written (or an action instead of one)."""

    def __init__(self):
        self.status = 200
        self.reason = "OK"
        self.headers = []
        self.body = b""
        self.delay_ms = 0
        self.action = None
        self.close = False
        self.set_state = None
        self.label = None
        self.file = None


class Rule:
    def __init__(self, desc, index, scenario):
        where = "routes[%d]" % index
        check_keys(desc, RULE_KEYS, where)
        self.label = desc.get("name", "route-%d" % index)
        self.when = desc.get("when", {})
        check_keys(self.when, WHEN_KEYS, where + ".when")
        if ("reply" in desc) == ("replies" in desc):
            raise ScenarioError("%s: give exactly one of reply and replies" % where)
        self.replies = [desc["reply"]] if "reply" in desc else desc["replies"]
        if not isinstance(self.replies, list) or not self.replies:
            raise ScenarioError("%s.replies: a non-empty list is expected" % where)
        for number, reply in enumerate(self.replies):
            scenario.check_reply(reply, "%s.replies[%d]" % (where, number))
        self.times = desc.get("times")
        if self.times is not None:
            check_type(self.times, (int,), where + ".times", "a count")
        self.regex = re.compile(self.when["path_regex"]) if "path_regex" in self.when else None
        self.count = 0

    def matches(self, request, state):
        if self.times is not None and self.count >= self.times:
            return False
        when = self.when
        method = when.get("method")
        if method is not None and request.method not in (method if isinstance(method, list) else [method]):
            return False
        if "path" in when and request.path != when["path"]:
            return False
        if "path_prefix" in when and not request.path.startswith(when["path_prefix"]):
            return False
        if "path_suffix" in when and not request.path.endswith(when["path_suffix"]):
            return False
        if self.regex is not None and not self.regex.fullmatch(request.path):
            return False
        if "host" in when and request.host.lower() != str(when["host"]).lower():
            return False
        if "listener" in when and request.listener != when["listener"]:
            return False
        if "doc_type" in when and request.xml.doc_type != when["doc_type"]:
            return False
        if "state" in when:
            states = when["state"] if isinstance(when["state"], list) else [when["state"]]
            if state not in states:
                return False
        if "client_cert" in when:
            wanted = when["client_cert"] if isinstance(when["client_cert"], list) else [when["client_cert"]]
            if request.client_cert_state not in wanted and request.client_cert not in wanted:
                return False
        if "body_contains" in when and when["body_contains"].encode() not in request.body:
            return False
        if "answers" in when and not _values_match(when["answers"], _multi(request.xml.answers())):
            return False
        if "elements" in when:
            paths = [path for path, _ in request.xml.paths()]
            for wanted in when["elements"]:
                if not any(path == wanted or path.rsplit("/", 1)[-1] == wanted for path in paths):
                    return False
        if "header" in when:
            headers = _multi((name.lower(), value) for name, value in request.headers)
            if not _values_match({k.lower(): v for k, v in when["header"].items()}, headers):
                return False
        if "cookie" in when and not _values_match(when["cookie"], request.cookies):
            return False
        if "form" in when and not _values_match(when["form"], request.form):
            return False
        return True

    def take(self):
        self.count += 1
        return self.replies[min(self.count, len(self.replies)) - 1], self.count


def _multi(pairs):
    found = {}
    for name, value in pairs:
        found.setdefault(name, []).append(value)
    return found


def _values_match(wanted, found):
    """wanted: name -> text (some value equals it), true (present) or false (absent)."""
    for name, value in wanted.items():
        values = found.get(name, [])
        if value is True:
            ok = bool(values)
        elif value is False:
            ok = not values
        else:
            ok = str(value) in values
        if not ok:
            return False
    return True


# --- Server certificate per scenario -------------------------------------------


def server_certificate(data, base_dir):
    """The scenario's own certificate (chain) and key as paths, or None."""
    chosen = data.get("server_certificate")
    if chosen is None:
        return None
    check_keys(chosen, SERVER_CERT_KEYS, "server_certificate")
    paths = []
    for key in ("cert", "key"):
        if not isinstance(chosen.get(key), str) or not chosen[key]:
            raise ScenarioError("server_certificate.%s: a file path" % key)
        path = os.path.join(base_dir, chosen[key])
        if not os.path.isfile(path):
            raise ScenarioError("server_certificate.%s: no file %s" % (key, path))
        paths.append(path)
    return tuple(paths)


def client_certificate(data, base_dir):
    """The TLS-layer client-certificate request: (CA file, SHA-1 texts to reject), or None."""
    chosen = data.get("client_certificate")
    if chosen is None:
        return None
    check_keys(chosen, CLIENT_CERT_KEYS, "client_certificate")
    if not isinstance(chosen.get("ca"), str) or not chosen["ca"]:
        raise ScenarioError("client_certificate.ca: a file path")
    path = os.path.join(base_dir, chosen["ca"])
    if not os.path.isfile(path):
        raise ScenarioError("client_certificate.ca: no file %s" % path)
    reject = chosen.get("reject", [])
    check_type(reject, (list,), "client_certificate.reject", "a list of SHA-1 texts")
    return path, {str(text).upper().replace(":", "") for text in reject}


class Scenario:
    def __init__(self, data, base_dir, server_cert_sha1=""):
        check_keys(data, TOP_KEYS, "scenario")
        self.base_dir = base_dir
        self.name = data.get("name", "")
        self.lock = threading.Lock()
        self.state = "start"
        self.named = data.get("replies", {})
        check_type(self.named, (dict,), "replies", "an object of named replies")
        self.defaults = data.get("defaults", {})
        check_keys(self.defaults, DEFAULTS_KEYS, "defaults")
        self.default_headers = _header_pairs(self.defaults.get("headers"), "defaults.headers")
        for name, reply in self.named.items():
            self.check_reply(reply, "replies.%s" % name)
        self.files_root = None
        if data.get("files") is not None:
            self.files_root = os.path.realpath(os.path.join(base_dir, data["files"]))
            if not os.path.isdir(self.files_root):
                raise ScenarioError("files: %s is not a folder" % self.files_root)
        routes = data.get("routes", [])
        check_type(routes, (list,), "routes", "a list")
        self.rules = [Rule(desc, index, self) for index, desc in enumerate(routes)]
        self.login = None
        if data.get("login") is not None:
            self.login = LoginDialogue(data["login"], server_cert_sha1)
            for label, reply in self.login.sample_replies():
                self.check_reply(reply, "login (%s)" % label)
        # Single sign-on answers before the login dialogue, whose complete reply it gives.
        self.sso = None
        if data.get("sso") is not None:
            if self.login is None:
                self.login = LoginDialogue({}, server_cert_sha1)
            self.sso = SingleSignOn(data["sso"], self.login)
            for label, reply in self.sso.sample_replies():
                self.check_reply(reply, "sso (%s)" % label)
        self.posture = None
        if data.get("posture") is not None:
            self.posture = PostureFiles(data["posture"], base_dir)
        self.proxies = data.get("proxies", [])
        check_type(self.proxies, (list,), "proxies", "a list")
        for index, proxy in enumerate(self.proxies):
            check_keys(proxy, PROXY_KEYS, "proxies[%d]" % index)
        requested = client_certificate(data, base_dir)
        self.client_ca, self.rejected_client_certs = requested if requested is not None else (None, set())
        self.tls = data.get("tls", {})
        check_keys(self.tls, TLS_KEYS, "tls")
        for key, value in self.tls.items():
            if key == "weak_keys":
                check_type(value, (bool,), "tls.weak_keys", "true or false")
            elif value not in TLS_VERSIONS:
                raise ScenarioError("tls.%s: one of %s" % (key, ", ".join(TLS_VERSIONS)))

    def proxy_behaviour(self, index):
        if not self.proxies:
            return {}
        return self.proxies[min(index, len(self.proxies) - 1)]

    # Replies ---------------------------------------------------------------

    def resolve(self, reply, where, seen=()):
        """A reply with its "use" chain folded in (named replies may use others)."""
        if isinstance(reply, str):
            reply = {"use": reply}
        if not isinstance(reply, dict):
            raise ScenarioError("%s: a reply object or the name of a reply is expected" % where)
        check_keys(reply, REPLY_KEYS, where)
        if "use" not in reply:
            return dict(reply)
        name = reply["use"]
        if name not in self.named:
            raise ScenarioError("%s: no reply named %s" % (where, name))
        if name in seen:
            raise ScenarioError("%s: replies use each other in a circle (%s)" % (where, name))
        merged = self.resolve(self.named[name], "replies.%s" % name, seen + (name,))
        merged.update({key: value for key, value in reply.items() if key != "use"})
        return merged

    def check_reply(self, reply, where):
        desc = self.resolve(reply, where)
        bodies = [key for key in ("body", "document", "file") if key in desc]
        if len(bodies) > 1:
            raise ScenarioError("%s: give at most one of body, document and file" % where)
        if "status" in desc:
            check_type(desc["status"], (int,), where + ".status", "a status number")
        if desc.get("action") is not None and desc["action"] not in ACTIONS:
            raise ScenarioError("%s.action: one of %s" % (where, ", ".join(ACTIONS)))
        _header_pairs(desc.get("headers"), where + ".headers")
        _header_pairs(desc.get("raw_headers"), where + ".raw_headers", bare_cr=True)
        _cookie_lines(desc.get("cookies"), where + ".cookies")
        if "document" in desc:
            documents.check_document(desc["document"], where + ".document")
        if "file" in desc and not os.path.isfile(os.path.join(self.base_dir, desc["file"])):
            raise ScenarioError("%s.file: %s is not a file" % (where, desc["file"]))
        if "delay_ms" in desc:
            check_type(desc["delay_ms"], (int,), where + ".delay_ms", "a number of milliseconds")

    def pick(self, request):
        """The reply for a request and where it came from, or (None, None, 0)."""
        with self.lock:
            for rule in self.rules:
                if rule.matches(request, self.state):
                    reply, count = rule.take()
                    return reply, rule.label, count
        if self.sso is not None:
            reply = self.sso.reply_for(request)
            if reply is not None:
                return reply, "sso", 1
        if self.posture is not None:
            reply = self.posture.reply_for(request)
            if reply is not None:
                return reply, "posture", 1
        if self.login is not None:
            reply = self.login.reply_for(request)
            if reply is not None:
                if self.posture is not None:
                    reply = self.posture.add_to_form(reply)
                return reply, "login", 1
        return None, None, 0

    def static_reply(self, request):
        """A file of the static tree for GET and HEAD, or None."""
        if self.files_root is None or request.method not in ("GET", "HEAD"):
            return None
        parts = [part for part in request.path.split("/") if part]
        if any(part in (".", "..") for part in parts):
            return None
        target = os.path.realpath(os.path.join(self.files_root, *parts))
        if target != self.files_root and not target.startswith(self.files_root + os.sep):
            return None
        if os.path.isdir(target):
            listing = "".join("<a href=\"%s\">%s</a>\n" % (name, name) for name in sorted(os.listdir(target)))
            return {"status": 200, "body": "<html><body>\n%s</body></html>\n" % listing,
                    "content_type": "text/html"}
        if os.path.isfile(target):
            return {"status": 200, "file": target}
        return None

    def build(self, reply, request, label, count):
        desc = self.resolve(reply, label or "reply")
        values = {"port": request.port, "host": request.host, "count": count, "conn": request.conn,
                  "seq": request.seq, "listener": request.listener}
        response = Response()
        response.label = label
        response.status = desc.get("status", 302 if "location" in desc else 200)
        try:
            phrase = http.HTTPStatus(response.status).phrase
        except ValueError:
            phrase = "Unknown"
        response.reason = desc.get("reason", phrase)
        response.delay_ms = desc.get("delay_ms", self.defaults.get("delay_ms", 0))
        response.action = desc.get("action")
        response.close = bool(desc.get("close", False))
        response.set_state = desc.get("set_state")
        content_type = None
        if "document" in desc:
            text = documents.render_document(desc["document"], request.xml.root)
            response.body = substitute(text, values).encode()
            content_type = "text/xml"
        elif "body" in desc:
            text = str(desc["body"])
            response.body = substitute(text, values).encode()
            content_type = "text/xml" if text.lstrip().startswith("<") else "text/plain"
        elif "file" in desc:
            path = os.path.join(self.base_dir, desc["file"])
            with open(path, "rb") as source:
                response.body = source.read()
            response.file = desc["file"]
            content_type = _content_type_of(path)
        content_type = desc.get("content_type", content_type)
        headers = list(self.default_headers) + _header_pairs(desc.get("headers"), "headers")
        headers += _header_pairs(desc.get("raw_headers"), "raw_headers", bare_cr=True)
        headers += [("Set-Cookie", line) for line in _cookie_lines(desc.get("cookies"), "cookies")]
        if "location" in desc:
            headers.append(("Location", str(desc["location"])))
        if content_type is not None:
            headers.append(("Content-Type", content_type))
        product = desc.get("product_header", self.defaults.get("product_header", True))
        if product and not any(name.lower() in PRODUCT_HEADERS for name, _ in headers):
            headers.append(("X-Aggregate-Auth", "1"))
        response.headers = [(name, substitute(value, values)) for name, value in headers]
        return response

    def after_reply(self, response):
        if response.set_state is not None:
            with self.lock:
                self.state = response.set_state
