"""The posture module's files and wait page, behind the "prelvik" cookie.

  login form                   -> also carries posturon-token, -ticket,
                                  -base-uri and -wait-uri
  GET /CACHE/prelvik/paths.txt -> FOLDER/paths.txt
  GET BASE/prelvik/install/binaries/        -> FOLDER/inst.sh (the stub is
                                  fetched from the folder's own URL)
  GET BASE/prelvik/install/binaries/.sig    -> FOLDER/inst.sh.sig
  GET BASE/prelvik/install/binaries/NAME    -> FOLDER/NAME
  GET the wait page            -> 302 to / (the scan is accepted)

Without the cookie holding the token these answer 403; a file that is not
there answers 404. GET, HEAD and POST are answered alike.
"""
import os

from .checks import ScenarioError, check_keys, check_type

POSTURE_KEYS = {"token", "ticket", "folder", "base_uri", "wait_uri"}
PATHS_FILE = "/CACHE/prelvik/paths.txt"
BINARIES = "/prelvik/install/binaries/"
DEFAULT_WAIT = "/+VLTRE+/prelvik/wait.html"
STUB = "inst.sh"


class PostureFiles:
    def __init__(self, desc, base_dir):
        check_keys(desc, POSTURE_KEYS, "posture", required=("token", "ticket", "folder"))
        for key in POSTURE_KEYS:
            if key in desc:
                check_type(desc[key], (str,), "posture." + key, "a text")
        self.token = desc["token"]
        self.ticket = desc["ticket"]
        self.folder = os.path.realpath(os.path.join(base_dir, desc["folder"]))
        if not os.path.isdir(self.folder):
            raise ScenarioError("posture.folder: %s is not a folder" % self.folder)
        self.base_uri = desc.get("base_uri", "")
        self.wait_uri = desc.get("wait_uri", DEFAULT_WAIT)

    def add_to_form(self, reply):
        """The login form with the posture demand added."""
        document = reply.get("document")
        if document is None or document.get("type") != "auth-request":
            return reply
        extra = [{"name": "posturon-token", "text": self.token},
                 {"name": "posturon-ticket", "text": self.ticket},
                 {"name": "posturon-base-uri", "text": self.base_uri},
                 {"name": "posturon-wait-uri", "text": self.wait_uri}]
        document = dict(document)
        document["children"] = list(document.get("children", [])) + extra
        changed = dict(reply)
        changed["document"] = document
        return changed

    def _file_for(self, path):
        prefix = self.base_uri_path() + BINARIES
        if path == PATHS_FILE:
            return "paths.txt"
        if path == prefix:
            return STUB
        if path == prefix + ".sig":
            return STUB + ".sig"
        if path.startswith(prefix):
            name = path[len(prefix):]
            if name and "/" not in name and name not in (".", ".."):
                return name
        return None

    def base_uri_path(self):
        # A base given as a whole URL counts by its path.
        base = self.base_uri
        if "://" in base:
            base = "/" + base.split("://", 1)[1].partition("/")[2]
        return base.rstrip("/")

    def reply_for(self, request):
        # The client fetches these with whatever method its exchange is in.
        if request.method not in ("GET", "HEAD", "POST"):
            return None
        name = self._file_for(request.path)
        if name is None and request.path != self.wait_uri:
            return None
        if self.token not in request.cookies.get("prelvik", []):
            return {"status": 403, "body": "no posture token\n"}
        if name is None:
            return {"location": "/"}
        target = os.path.join(self.folder, name)
        if not os.path.isfile(target):
            return {"status": 404, "body": "not found\n"}
        return {"status": 200, "file": target}
