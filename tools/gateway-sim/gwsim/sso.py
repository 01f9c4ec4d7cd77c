"""Single sign-on in front of the login dialogue.

  init                        -> auth-request naming the sign-on URLs: "browser"
                                 (the client opens the login URL in the default
                                 browser, then polls) or "embedded" (an "sso"
                                 input the application answers with the token)
  GET  LOGIN?session=H        -> the identity page for the session hash H
  POST LOGIN session=H&result -> "complete" or "fail": the identity page done
  auth-poll                   -> complete once H's identity page completed (H
                                 recomputed from the poll's "sso-session"),
                                 the form with an error once it failed, else
                                 auth-pending
  auth-reply with sso-token   -> complete when the token is the scenario's
  GET  LOGOUT?session=H       -> the sign-out page; GET FINAL -> 200

Logout documents go to the login dialogue; the request log holds them whole.
"""
import base64
import hashlib
import html
import threading
import urllib.parse

from .checks import ScenarioError, check_keys, check_type

SSO_KEYS = {"form", "message", "hash_algorithm", "login_path", "logout_path", "final_path", "logout_final_path",
            "token_cookie", "error_cookie", "browser_mode", "token"}
FORMS = ("browser", "embedded")
HASHES = ("sha256", "sha384", "sha512")


def session_hash(session_b64, method):
    """The Base64 of the upper-case hexadecimal digest of the decoded session id."""
    session = base64.b64decode(session_b64, validate=True)
    digest = hashlib.new(method, session).hexdigest().upper()
    return base64.b64encode(digest.encode("ascii")).decode("ascii")


class SingleSignOn:
    def __init__(self, desc, login):
        check_keys(desc, SSO_KEYS, "sso")
        self.login = login
        self.form = desc.get("form", "browser")
        if self.form not in FORMS:
            raise ScenarioError("sso.form: one of %s" % ", ".join(FORMS))
        self.message = desc.get("message", "Please complete the authentication process in the web browser.")
        algorithms = desc.get("hash_algorithm", "sha256")
        self.algorithms = algorithms if isinstance(algorithms, list) else [algorithms]
        for algorithm in self.algorithms:
            check_type(algorithm, (str,), "sso.hash_algorithm", "a text or a list of texts")
        self.login_path = desc.get("login_path", "/sso/login")
        self.logout_path = desc.get("logout_path", "/sso/logout")
        self.final_path = desc.get("final_path", "/sso/final")
        self.logout_final_path = desc.get("logout_final_path")
        self.token_cookie = desc.get("token_cookie", "sso-token")
        self.error_cookie = desc.get("error_cookie", "sso-error")
        self.browser_mode = desc.get("browser_mode", "external")
        self.token = desc.get("token", "gwsim-sso-token")
        for key in ("message", "login_path", "logout_path", "final_path", "token_cookie", "error_cookie",
                    "browser_mode", "token"):
            check_type(getattr(self, key), (str,), "sso." + key, "a text")
        self.lock = threading.Lock()
        self.sessions = {}  # session hash (Base64) -> "open", "complete" or "failed"

    @staticmethod
    def url(path, query=""):
        # A path that is a whole URL (another host, or plain http) goes as it is.
        if "://" in path:
            return path + query
        return "https://{host}:{port}" + path + query

    def form_reply(self, error=None):
        children = []
        if self.form == "browser":
            children.append({"name": "sso-login", "text": self.url(self.login_path, "?session={session}")})
            children.append({"name": "sso-logout", "text": self.url(self.logout_path, "?session={session}")})
        else:
            children += [{"name": "sso-v2-login", "text": self.url(self.login_path, "?session={session}")},
                         {"name": "sso-v2-login-final", "text": self.url(self.final_path)},
                         {"name": "sso-v2-logout", "text": self.url(self.logout_path, "?session={session}")},
                         {"name": "sso-v2-token-cookie-name", "text": self.token_cookie},
                         {"name": "sso-v2-error-cookie-name", "text": self.error_cookie},
                         {"name": "sso-v2-browser-mode", "text": self.browser_mode}]
            if self.logout_final_path is not None:
                children.append({"name": "sso-v2-logout-final", "text": self.url(self.logout_final_path)})
        children += [{"name": "sso-hash-algorithm", "text": algorithm} for algorithm in self.algorithms]
        auth = {"id": "main", "message": self.message, "children": children}
        if error is not None:
            auth["error"] = {"id": "13", "text": error}
        if self.form == "embedded":
            # After the URLs: the client reads the form's input with them already known.
            children.append({"name": "form", "attrs": {"method": "post", "action": "/"},
                             "children": [{"name": "input", "attrs": {"type": "sso", "name": "sso-token",
                                                                      "label": "Single Sign-on Token:"}}]})
            if self.login.groups:
                options = [{"name": "option", "text": group} for group in self.login.groups]
                children[-1]["children"].append({"name": "select", "attrs": {"name": "group_list",
                                                                             "label": self.login.group_label},
                                                  "children": options})
        return {"document": {"type": "auth-request", "opaque": self.login.opaque, "auth": auth}}

    def sample_replies(self):
        return [("sso form", self.form_reply()), ("sso failed", self.form_reply("Single sign-on failed."))]

    def poll_reply(self, request):
        answers = dict(request.xml.answers())
        method = answers.get("sso-hash-method", "")
        try:
            if method not in HASHES:
                raise ValueError(method)
            expected = session_hash(answers.get("sso-session", ""), method)
        except ValueError:
            return self.form_reply("Single sign-on session not valid.")
        if answers.get("sso-session-hash") != expected:
            return self.form_reply("Single sign-on session not valid.")
        with self.lock:
            state = self.sessions.get(expected)
        if state == "complete":
            return self.login.complete()
        if state == "failed":
            return self.form_reply("Single sign-on failed.")
        return {"document": {"type": "auth-pending", "opaque": self.login.opaque}}

    @staticmethod
    def raw_session(request):
        """The session hash of the query as sent: Base64 in a URL keeps its "+"."""
        for item in request.query.split("&"):
            name, _, value = item.partition("=")
            if name == "session":
                return urllib.parse.unquote(value)
        return ""

    def identity_page(self, request):
        if request.method == "GET":
            session = self.raw_session(request)
            with self.lock:
                self.sessions.setdefault(session, "open")
            return {"body": "<html><body><form method=\"post\"><input name=\"session\" value=\"%s\"/>"
                            "<input name=\"result\"/></form></body></html>\n" % html.escape(session),
                    "content_type": "text/html"}
        session = (request.form.get("session") or [""])[0]
        result = (request.form.get("result") or [""])[0]
        with self.lock:
            self.sessions[session] = "complete" if result == "complete" else "failed"
        if result == "complete":
            return {"body": "<html><body>Signed in.</body></html>\n", "content_type": "text/html",
                    "cookies": ["%s=%s; path=/; Secure" % (self.token_cookie, self.token)]}
        return {"body": "<html><body>Sign-in failed.</body></html>\n", "content_type": "text/html",
                "cookies": ["%s=failed; path=/; Secure" % self.error_cookie]}

    def reply_for(self, request):
        doc_type = request.xml.doc_type
        if request.method == "POST" and doc_type == "init":
            return self.form_reply()
        if request.method == "POST" and doc_type == "auth-poll":
            return self.poll_reply(request)
        if request.method == "POST" and doc_type == "auth-reply":
            tokens = [text for name, text in request.xml.answers() if name == "sso-token"]
            if tokens:
                return self.login.complete() if tokens == [self.token] else self.form_reply("Single sign-on failed.")
            return None
        if request.path == self.login_path and request.method in ("GET", "POST"):
            return self.identity_page(request)
        if request.method == "GET" and request.path in (self.logout_path, self.final_path, self.logout_final_path):
            return {"body": "<html><body>Done.</body></html>\n", "content_type": "text/html"}
        return None
