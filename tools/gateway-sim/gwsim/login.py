"""The built-in login dialogue of the aggregate-authentication gateway.

  init                      -> auth-request: the login form (username,
                               password, the group list when groups are set,
                               the group the request selects marked selected)
  auth-reply, answers good  -> complete: session token and id, the success
                               message and banner, the configuration, and the
                               session and configuration cookies
  auth-reply, answers bad   -> auth-request: the form again with an error
  logout document           -> complete, with nothing in it
  GET .../logout            -> 302 to /logout-done, which answers 200
  GET of the local CA's href -> its PKCS #12 file (application/x-pkcs12),
                               the form offering that CA

Each request is answered from itself alone: the dialogue holds no state, so
it does not care which connection a request comes on.
"""
from .checks import ScenarioError, check_keys, check_type

LOGIN_KEYS = {"users", "groups", "group_label", "message", "opaque", "wrong_password", "success_message",
              "banner", "session_token", "session_id", "config_cookie", "server_cert_hash", "base_package_uri",
              "config_children", "local_ca"}
WRONG_KEYS = {"id", "text"}
LOCAL_CA_KEYS = {"href", "pkcs12"}
LOGOUT_DONE = "/logout-done"


class LoginDialogue:
    def __init__(self, desc, server_cert_sha1):
        check_keys(desc, LOGIN_KEYS, "login")
        self.users = desc.get("users", {})
        check_type(self.users, (dict,), "login.users", "an object of user name to password")
        self.groups = desc.get("groups", [])
        check_type(self.groups, (list,), "login.groups", "a list of group names")
        self.group_label = desc.get("group_label", "GROUP:")
        self.message = desc.get("message", "Please enter your username and password.")
        self.opaque = desc.get("opaque", {"children": [{"name": "dialogue", "text": "gateway-sim"}]})
        self.wrong = desc.get("wrong_password", {"id": "51", "text": "Login failed."})
        check_keys(self.wrong, WRONG_KEYS, "login.wrong_password")
        self.success_message = desc.get("success_message", "Login successful.")
        self.banner = desc.get("banner")
        self.session_token = desc.get("session_token", "gwsim-session-token")
        self.session_id = desc.get("session_id", "gwsim-session-id")
        self.config_cookie = desc.get("config_cookie", "bu:/pkg&iu:1")
        self.server_cert_hash = desc.get("server_cert_hash", server_cert_sha1)
        self.base_package_uri = desc.get("base_package_uri")
        self.config_children = desc.get("config_children", [])
        self.local_ca = desc.get("local_ca")
        if self.local_ca is not None:
            check_keys(self.local_ca, LOCAL_CA_KEYS, "login.local_ca")
            for field in sorted(LOCAL_CA_KEYS):
                if not isinstance(self.local_ca.get(field), str) or not self.local_ca[field]:
                    raise ScenarioError("login.local_ca.%s: a text is expected" % field)
            if not self.local_ca["href"].startswith("/"):
                raise ScenarioError("login.local_ca.href: a path starting with / is expected")
        for field in ("group_label", "message", "success_message", "session_token", "session_id"):
            check_type(getattr(self, field), (str,), "login." + field, "a text")

    def form(self, error=None, selected=None):
        fields = [{"type": "text", "name": "username", "label": "Username:"},
                  {"type": "password", "name": "password", "label": "Password:"}]
        if self.groups:
            options = [{"text": group, "selected": True} if group == selected else group for group in self.groups]
            fields.append({"type": "select", "name": "group_list", "label": self.group_label, "options": options})
        auth = {"id": "main", "message": self.message}
        if error is not None:
            auth["error"] = dict(error)
        auth["form"] = {"method": "post", "action": "/", "fields": fields}
        if self.local_ca is not None:
            auth["children"] = [{"name": "ca", "attrs": {"status": "enabled", "href": self.local_ca["href"]}}]
        return {"document": {"type": "auth-request", "opaque": self.opaque, "auth": auth}}

    def complete(self):
        auth = {"id": "success", "message": self.success_message}
        if self.banner is not None:
            auth["banner"] = self.banner
        config = {"server_cert_hash": self.server_cert_hash, "children": self.config_children}
        if self.base_package_uri is not None:
            config["base_package_uri"] = self.base_package_uri
        cookies = ["gatrel=%s; path=/; Secure" % self.session_token]
        if self.config_cookie:
            cookies.append("gatrelc=%s; path=/; Secure" % self.config_cookie)
        return {"document": {"type": "complete", "session_id": self.session_id,
                             "session_token": self.session_token, "auth": auth, "config": config},
                "cookies": cookies}

    def sample_replies(self):
        """Every reply the dialogue can give, for checking them at load time."""
        replies = [("form", self.form()), ("wrong password", self.form(self.wrong)), ("complete", self.complete())]
        if self.local_ca is not None:
            replies.append(("local CA", self.certificate()))
        return replies

    def certificate(self):
        return {"file": self.local_ca["pkcs12"], "content_type": "application/x-pkcs12"}

    def accepts(self, answers):
        if not self.users:
            return True
        names = [text for name, text in answers if name == "username"]
        passwords = [text for name, text in answers if name == "password"]
        if len(names) != 1 or not passwords:
            return False
        return names[0] in self.users and self.users[names[0]] == passwords[0]

    def reply_for(self, request):
        doc_type = request.xml.doc_type
        selected = request.xml.child_text("group-select")
        if request.method == "POST" and doc_type == "init":
            return self.form(selected=selected)
        if request.method == "POST" and doc_type == "auth-reply":
            return self.complete() if self.accepts(request.xml.answers()) else self.form(self.wrong, selected)
        if request.method == "POST" and doc_type == "logout":
            return {"document": {"type": "complete"}}
        if self.local_ca is not None and request.method == "GET" and request.path == self.local_ca["href"]:
            return self.certificate()
        if request.method == "GET" and request.path.endswith("/logout"):
            return {"location": LOGOUT_DONE}
        if request.method == "GET" and request.path == LOGOUT_DONE:
            return {"body": "<html><body>Logged out.</body></html>\n", "content_type": "text/html"}
        return None


def login_from_options(options):
    """The login section that the command-line options describe, or None."""
    desc = {}
    if options.user:
        users = {}
        for item in options.user:
            name, sep, password = item.partition(":")
            if not sep:
                raise ScenarioError("--user: NAME:PASSWORD expected")
            users[name] = password
        desc["users"] = users
    if options.groups:
        desc["groups"] = [group for group in options.groups.split(",") if group]
    for option, key in (("banner", "banner"), ("session_token", "session_token"),
                        ("config_cookie", "config_cookie"), ("base_package_uri", "base_package_uri")):
        value = getattr(options, option)
        if value is not None:
            desc[key] = value
    if not desc and not options.login:
        return None
    return desc
