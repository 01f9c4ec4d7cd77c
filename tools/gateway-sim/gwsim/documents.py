"""The XML documents of the aggregate-authentication dialogue.

Replies are written from a document description (a JSON object, see README.md);
every XML document received is parsed with Python's own parser so the log
names its type and elements. A received document that declares a DTD or an
entity is not parsed at all.
"""
import xml.etree.ElementTree as ET

from .checks import ScenarioError, check_keys

DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>\n'

NODE_KEYS = {"name", "attrs", "text", "children"}
DOCUMENT_KEYS = {"type", "client", "version", "attrs", "opaque", "session_id", "session_token", "auth",
                 "config", "children"}
AUTH_KEYS = {"id", "type", "attrs", "title", "message", "banner", "error", "form", "children"}
ERROR_KEYS = {"id", "text", "attrs"}
FORM_KEYS = {"method", "action", "attrs", "fields"}
FIELD_KEYS = {"type", "name", "label", "value", "attrs", "options", "text"}
OPTION_KEYS = {"text", "value", "selected", "attrs"}
CONFIG_KEYS = {"attrs", "server_cert_hash", "base_package_uri", "children", "client_cert_hash"}


def _text(value, where):
    if not isinstance(value, (str, int)) or isinstance(value, bool):
        raise ScenarioError("%s: a text is expected" % where)
    return str(value)


def _attrs(element, attrs, where):
    if attrs is None:
        return
    if not isinstance(attrs, dict):
        raise ScenarioError("%s.attrs: an object is expected" % where)
    for name, value in attrs.items():
        element.set(name, _text(value, "%s.attrs.%s" % (where, name)))


def _add(parent, name, text=None, attrs=None, where=""):
    element = ET.SubElement(parent, name)
    _attrs(element, attrs, where)
    if text is not None:
        element.text = _text(text, where)
    return element


def add_node(parent, node, where):
    """A generic element: {"name", "attrs", "text", "children"}."""
    check_keys(node, NODE_KEYS, where, required={"name"})
    element = _add(parent, _text(node["name"], where + ".name"), node.get("text"), node.get("attrs"), where)
    add_nodes(element, node.get("children"), where)
    return element


def add_nodes(parent, nodes, where):
    if nodes is None:
        return
    if not isinstance(nodes, list):
        raise ScenarioError("%s.children: a list is expected" % where)
    for index, node in enumerate(nodes):
        add_node(parent, node, "%s.children[%d]" % (where, index))


def _add_field(form, field, where):
    check_keys(field, FIELD_KEYS, where, required={"type"})
    kind = _text(field["type"], where + ".type")
    if kind == "select":
        select = _add(form, "select", attrs=field.get("attrs"), where=where)
        for key in ("name", "label"):
            if key in field:
                select.set(key, _text(field[key], where + "." + key))
        for index, option in enumerate(field.get("options") or []):
            _add_option(select, option, "%s.options[%d]" % (where, index))
        return
    element = ET.SubElement(form, "input")
    element.set("type", kind)
    for key in ("name", "label", "value"):
        if key in field:
            element.set(key, _text(field[key], where + "." + key))
    _attrs(element, field.get("attrs"), where)
    if "text" in field:
        element.text = _text(field["text"], where + ".text")


def _add_option(select, option, where):
    if not isinstance(option, dict):
        _add(select, "option", option, where=where)
        return
    check_keys(option, OPTION_KEYS, where, required={"text"})
    element = _add(select, "option", option["text"], option.get("attrs"), where)
    if "value" in option:
        element.set("value", _text(option["value"], where + ".value"))
    if option.get("selected"):
        element.set("selected", "true")


def _add_auth(root, auth, where):
    check_keys(auth, AUTH_KEYS, where)
    element = _add(root, "auth", attrs=auth.get("attrs"), where=where)
    for key in ("id", "type"):
        if key in auth:
            element.set(key, _text(auth[key], where + "." + key))
    for key in ("title", "message", "banner"):
        if key in auth:
            _add(element, key, auth[key], where=where + "." + key)
    if "error" in auth:
        error = auth["error"]
        check_keys(error, ERROR_KEYS, where + ".error")
        item = _add(element, "error", error.get("text", ""), error.get("attrs"), where + ".error")
        if "id" in error:
            item.set("id", _text(error["id"], where + ".error.id"))
    if "form" in auth:
        form_desc = auth["form"]
        check_keys(form_desc, FORM_KEYS, where + ".form")
        form = _add(element, "form", attrs=form_desc.get("attrs"), where=where + ".form")
        form.set("method", _text(form_desc.get("method", "post"), where + ".form.method"))
        form.set("action", _text(form_desc.get("action", "/"), where + ".form.action"))
        for index, field in enumerate(form_desc.get("fields") or []):
            _add_field(form, field, "%s.form.fields[%d]" % (where, index))
    add_nodes(element, auth.get("children"), where)


def _add_config(root, config, where):
    check_keys(config, CONFIG_KEYS, where)
    attrs = config.get("attrs", {"client": "vpn", "type": "private"})
    element = _add(root, "config", attrs=attrs, where=where)
    if "base_package_uri" in config:
        _add(element, "base-package-uri", config["base_package_uri"], where=where + ".base_package_uri")
    if config.get("server_cert_hash") is not None or config.get("client_cert_hash") is not None:
        base = _add(element, "vpn-base-config", where=where)
        if config.get("server_cert_hash") is not None:
            _add(base, "server-cert-hash", config["server_cert_hash"], where=where + ".server_cert_hash")
        if config.get("client_cert_hash") is not None:
            _add(base, "client-cert-hash", config["client_cert_hash"], where=where + ".client_cert_hash")
    add_nodes(element, config.get("children"), where)


def check_document(desc, where):
    """Raises ScenarioError when the description cannot be written."""
    render_document(desc, None, where)


def render_document(desc, request_xml, where="document"):
    """The text of a config-auth reply; request_xml is the parsed request (or None)."""
    if not isinstance(desc, dict):
        raise ScenarioError("%s: an object is expected" % where)
    check_keys(desc, DOCUMENT_KEYS, where, required={"type"})
    root = ET.Element("config-auth")
    root.set("client", _text(desc.get("client", "vpn"), where + ".client"))
    root.set("type", _text(desc["type"], where + ".type"))
    version = desc.get("version", "mirror")
    if version == "mirror":
        version = request_xml.get("aggregate-auth-version") if request_xml is not None else None
    if version is not None:
        root.set("aggregate-auth-version", _text(version, where + ".version"))
    _attrs(root, desc.get("attrs"), where)
    if "opaque" in desc:
        opaque = dict(desc["opaque"])
        opaque.setdefault("attrs", {"is-for": "sg"})
        opaque["name"] = "opaque"
        add_node(root, opaque, where + ".opaque")
    for key, name in (("session_id", "session-id"), ("session_token", "session-token")):
        if key in desc:
            _add(root, name, desc[key], where=where + "." + key)
    if "auth" in desc:
        _add_auth(root, desc["auth"], where + ".auth")
    if "config" in desc:
        _add_config(root, desc["config"], where + ".config")
    add_nodes(root, desc.get("children"), where)
    return DECLARATION + ET.tostring(root, encoding="unicode") + "\n"


class ReceivedXml:
    """A document the client sent, parsed; .error is set when it could not be."""

    def __init__(self, body):
        self.root = None
        self.error = None
        head = body.lstrip()[:1]
        self.present = head == b"<"
        if not self.present:
            return
        if b"<!DOCTYPE" in body or b"<!ENTITY" in body:
            self.error = "document declares a DTD or an entity: not parsed"
            return
        try:
            self.root = ET.fromstring(body)
        except ET.ParseError as error:
            self.error = "not well-formed: %s" % error

    @property
    def doc_type(self):
        if self.root is None or self.root.tag != "config-auth":
            return None
        return self.root.get("type")

    def get(self, attribute):
        return self.root.get(attribute) if self.root is not None else None

    def answers(self):
        """(name, text) of each child of the root's "auth" element, in order."""
        if self.root is None:
            return []
        auth = self.root.find("auth")
        return [] if auth is None else [(child.tag, child.text or "") for child in auth]

    def child_text(self, name):
        if self.root is None:
            return None
        element = self.root.find(name)
        return None if element is None else (element.text or "")

    def paths(self):
        """Every element as (slash path, element), in document order."""
        found = []

        def walk(element, prefix):
            path = prefix + element.tag
            found.append((path, element))
            for child in element:
                walk(child, path + "/")

        if self.root is not None:
            walk(self.root, "")
        return found

    def describe(self):
        """What the log says about the document."""
        if not self.present:
            return None
        if self.error is not None:
            return {"error": self.error}
        elements = []
        for path, element in self.paths():
            item = {"path": path}
            if element.attrib:
                item["attrs"] = dict(element.attrib)
            if element.text is not None and element.text.strip():
                item["text"] = element.text
            elements.append(item)
        return {"root": self.root.tag, "type": self.root.get("type"), "elements": elements}
