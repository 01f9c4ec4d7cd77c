"""The listeners: HTTPS for the gateway, plain HTTP for the proxies.

Every accepted connection gets its own thread and a number ("conn") that all
its log lines carry: a gateway connection logs "connection" once its TLS
handshake is done (so counting those lines counts handshakes), then one
"request" and one "reply" line per request (joined by "seq"), then "closed".
"""
import base64
import hashlib
import ipaddress
import itertools
import selectors
import socket
import ssl
import struct
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

from .documents import ReceivedXml
from .scenario import HANG_LIMIT_MS

HANDSHAKE_TIMEOUT = 10
MAX_BODY = 16 * 1024 * 1024
MAX_LOGGED_BODY = 1024 * 1024
MAX_LOGGED_REPLY_TEXT = 64 * 1024
MAX_PROXY_HEAD = 64 * 1024
UPSTREAM_CONNECT_TIMEOUT = 5


def endpoint_text(address):
    host, port = address[0], address[1]
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


def body_fields(body, limit=MAX_LOGGED_BODY):
    """The body as text (or base64 when it is not UTF-8), and its length."""
    fields = {"body_length": len(body)}
    shown = body[:limit]
    try:
        fields["body"] = shown.decode("utf-8")
    except UnicodeDecodeError:
        fields["body_base64"] = base64.b64encode(shown).decode("ascii")
    if len(body) > limit:
        fields["body_truncated"] = True
    return fields


class Request:
    def __init__(self, handler, body):
        ctx = handler.server
        self.conn = ctx.conn
        self.seq = ctx.app.next_seq()
        ctx.requests += 1
        self.number = ctx.requests
        self.listener = ctx.listener
        self.port = ctx.port
        self.listener_text = ctx.listener_text
        self.method = handler.command
        self.target = handler.path
        split = urllib.parse.urlsplit(self.target)
        self.path = split.path or "/"
        self.query = split.query
        self.version = handler.request_version
        self.headers = list(handler.headers.items())
        host = handler.headers.get("Host", "")
        self.host = (urllib.parse.urlsplit("//" + host).hostname or "") if host else ""
        self.cookie_pairs = []
        for name, value in self.headers:
            if name.lower() == "cookie":
                for item in value.split(";"):
                    key, _, text = item.strip().partition("=")
                    if key:
                        self.cookie_pairs.append((key, text))
        self.cookies = {}
        for key, text in self.cookie_pairs:
            self.cookies.setdefault(key, []).append(text)
        self.body = body
        self.client_cert = ctx.client_cert
        if not self.client_cert:
            self.client_cert_state = "none"
        elif self.client_cert in ctx.app.scenario.rejected_client_certs:
            self.client_cert_state = "rejected"
        else:
            self.client_cert_state = "accepted"
        self.xml = ReceivedXml(body)
        self.form = urllib.parse.parse_qs(self.query, keep_blank_values=True)
        content_type = handler.headers.get("Content-Type", "")
        if body and not self.xml.present and content_type.startswith("application/x-www-form-urlencoded"):
            for key, values in urllib.parse.parse_qs(body.decode("utf-8", "replace"),
                                                     keep_blank_values=True).items():
                self.form.setdefault(key, []).extend(values)

    def log_fields(self):
        fields = {"conn": self.conn, "seq": self.seq, "n": self.number, "listener": self.listener_text,
                  "method": self.method, "target": self.target, "path": self.path, "query": self.query,
                  "version": self.version, "headers": [list(pair) for pair in self.headers],
                  "cookies": [list(pair) for pair in self.cookie_pairs]}
        fields.update(body_fields(self.body))
        described = self.xml.describe()
        if described is not None:
            fields["xml"] = described
        if self.form:
            fields["form"] = self.form
        return fields


class ConnContext:
    """What a handler knows of its connection (BaseHTTPRequestHandler calls it "server")."""

    def __init__(self, app, conn, listener, address):
        self.app = app
        self.conn = conn
        self.listener = listener
        self.port = address[1]
        self.listener_text = endpoint_text(address)
        self.requests = 0
        self.client_cert = ""  # SHA-1 text of the certificate the client presented


class GatewayHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "gateway-sim"

    def __init__(self, sock, peer, ctx, idle_timeout):
        self.timeout = idle_timeout
        super().__init__(sock, peer, ctx)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def send_error(self, code, message=None, explain=None):
        self.server.app.log.write("bad-request", conn=self.server.conn, status=code, message=message or "")
        super().send_error(code, message, explain)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size_line = self.rfile.readline(1024)
                try:
                    size = int(size_line.split(b";")[0].strip(), 16)
                except ValueError:
                    self.send_error(400, "bad chunk size")
                    return None
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                if len(body) + size > MAX_BODY:
                    self.send_error(413)
                    return None
                body += self.rfile.read(size)
                self.rfile.readline(1024)
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            self.send_error(400, "bad Content-Length")
            return None
        if length < 0 or length > MAX_BODY:
            self.send_error(413)
            return None
        return self.rfile.read(length) if length else b""

    def serve(self):
        body = self.read_body()
        if body is None:
            return
        app = self.server.app
        request = Request(self, body)
        app.log.write("request", **request.log_fields())
        response = app.respond(request)
        self.deliver(request, response)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = serve

    def deliver(self, request, response):
        app = self.server.app
        log = app.log
        if response.delay_ms and app.stopping.wait(response.delay_ms / 1000.0):
            self.close_connection = True
            return
        base = {"conn": request.conn, "seq": request.seq, "rule": response.label}
        if response.action in ("close", "reset"):
            if response.action == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            log.write("drop", how=response.action, **base)
            self.close_connection = True
            app.scenario.after_reply(response)
            return
        if response.action == "hang":
            log.write("drop", how="hang", **base)
            app.scenario.after_reply(response)
            self.wait_for_peer_close()
            self.close_connection = True
            return
        closing = response.close or self.close_connection or response.action == "truncate"
        headers = list(response.headers)
        if not any(name.lower() == "content-length" for name, _ in headers):
            extra = 100 if response.action == "truncate" else 0
            headers.append(("Content-Length", str(len(response.body) + extra)))
        if closing and not any(name.lower() == "connection" for name, _ in headers):
            headers.append(("Connection", "close"))
        head = "HTTP/1.1 %d %s\r\n" % (response.status, response.reason)
        head += "".join("%s: %s\r\n" % pair for pair in headers) + "\r\n"
        body = b"" if request.method == "HEAD" else response.body
        if response.action == "truncate":
            body = body[:len(body) // 2]
        self.wfile.write(head.encode("latin-1") + body)
        self.wfile.flush()
        self.close_connection = closing
        fields = dict(base, status=response.status, reason=response.reason,
                      headers=[list(pair) for pair in headers], closed=closing)
        content_type = next((v for n, v in headers if n.lower() == "content-type"), "")
        if response.file is None and content_type.startswith("text/"):
            fields.update(body_fields(response.body, MAX_LOGGED_REPLY_TEXT))
        else:
            fields["body_length"] = len(response.body)
            fields["body_sha256"] = hashlib.sha256(response.body).hexdigest()
        if response.file is not None:
            fields["file"] = response.file
        if response.delay_ms:
            fields["delay_ms"] = response.delay_ms
        if response.action == "truncate":
            fields["truncated"] = True
        log.write("reply", **fields)
        app.scenario.after_reply(response)

    def wait_for_peer_close(self):
        waited = 0
        with selectors.DefaultSelector() as selector:
            selector.register(self.connection, selectors.EVENT_READ)
            while waited < HANG_LIMIT_MS and not self.server.app.stopping.is_set():
                if selector.select(0.05):
                    try:
                        if not self.connection.recv(4096):
                            return
                    except (OSError, ssl.SSLError):
                        return
                waited += 50


def no_delay(sock):
    """A reply written in pieces (TLS records, a head then a body) goes out at
    once: under Nagle the last piece waits some 40 ms for the client's delayed
    acknowledgement, a stall no real gateway causes."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class Simulator:
    def __init__(self, log, scenario, ssl_context, idle_timeout, proxy_defaults, proxy_hosts):
        self.log = log
        self.scenario = scenario
        self.ssl_context = ssl_context
        self.idle_timeout = idle_timeout
        self.proxy_defaults = proxy_defaults
        self.proxy_hosts = proxy_hosts
        self.stopping = threading.Event()
        self._ids = itertools.count(1)
        self._seqs = itertools.count(1)
        self._id_lock = threading.Lock()
        self.listeners = []  # (socket, role, index)
        ssl_context.sni_callback = self._remember_sni
        self._sni = {}

    def next_conn(self):
        with self._id_lock:
            return next(self._ids)

    def next_seq(self):
        with self._id_lock:
            return next(self._seqs)

    def _remember_sni(self, sock, name, _context):
        self._sni[id(sock)] = name

    def listen(self, host, port, role):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(64)
        sock.setblocking(False)
        index = sum(1 for _, r, _ in self.listeners if r == role)
        self.listeners.append((sock, role, index))
        return sock.getsockname()[:2]

    def respond(self, request):
        scenario = self.scenario
        reply, label, count = scenario.pick(request)
        if reply is None:
            reply = scenario.static_reply(request)
            label = "files" if reply is not None else "not-found"
        if reply is None:
            reply = {"status": 404, "body": "Not Found\n", "content_type": "text/plain"}
        return scenario.build(reply, request, label, count)

    def run(self, deadline_event=None):
        selector = selectors.DefaultSelector()
        for sock, role, index in self.listeners:
            selector.register(sock, selectors.EVENT_READ, (role, index))
        while not self.stopping.is_set():
            if deadline_event is not None and deadline_event():
                break
            for key, _ in selector.select(0.05):
                role, index = key.data
                try:
                    client, peer = key.fileobj.accept()
                except (BlockingIOError, InterruptedError):
                    continue
                client.setblocking(True)
                no_delay(client)
                target = self.serve_gateway if role == "https" else self.serve_proxy
                address = key.fileobj.getsockname()[:2]
                threading.Thread(target=target, args=(client, peer, index, address), daemon=True).start()
        selector.close()
        for sock, _, _ in self.listeners:
            sock.close()

    def stop(self):
        self.stopping.set()

    # Gateway connections -----------------------------------------------------

    def serve_gateway(self, raw, peer, index, address):
        conn = self.next_conn()
        where = {"conn": conn, "listener": endpoint_text(address), "peer": endpoint_text(peer)}
        raw.settimeout(HANDSHAKE_TIMEOUT)
        try:
            tls = self.ssl_context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.log.write("handshake-failed", error=str(error), **where)
            raw.close()
            return
        peer_der = tls.getpeercert(binary_form=True)
        client_cert = hashlib.sha1(peer_der).hexdigest().upper() if peer_der else ""
        self.log.write("connection", tls=tls.version(), cipher=tls.cipher()[0],
                       sni=self._sni.pop(id(tls), None), alpn=tls.selected_alpn_protocol(),
                       client_cert=client_cert or None, **where)
        ctx = ConnContext(self, conn, index, address)
        ctx.client_cert = client_cert
        reason = "done"
        try:
            GatewayHandler(tls, peer, ctx, self.idle_timeout)
        except (OSError, ssl.SSLError) as error:
            reason = str(error) or type(error).__name__
        finally:
            try:
                tls.close()
            except OSError:
                pass
            self.log.write("closed", conn=conn, requests=ctx.requests, reason=reason)

    # Proxy connections -------------------------------------------------------

    def serve_proxy(self, sock, peer, index, address):
        conn = self.next_conn()
        behaviour = dict(self.proxy_defaults)
        behaviour.update(self.scenario.proxy_behaviour(index))
        where = {"conn": conn, "proxy": endpoint_text(address)}
        self.log.write("proxy-connection", peer=endpoint_text(peer), **where)
        sock.settimeout(self.idle_timeout)
        leftover = b""
        try:
            while not self.stopping.is_set():
                head, leftover = self._read_head(sock, leftover)
                if head is None:
                    break
                lines = head.decode("latin-1").split("\r\n")
                parts = lines[0].split(" ")
                headers = [tuple(s.strip() for s in line.split(":", 1)) for line in lines[1:] if ":" in line]
                method = parts[0]
                target = parts[1] if len(parts) > 1 else ""
                self.log.write("proxy-request", method=method, target=target,
                               headers=[list(pair) for pair in headers], **where)
                if behaviour.get("delay_ms") and self.stopping.wait(behaviour["delay_ms"] / 1000.0):
                    break
                if not self._proxy_answer(sock, method, target, headers, behaviour, where, leftover):
                    break
        except (OSError, ValueError) as error:
            self.log.write("proxy-error", error=str(error), **where)
        finally:
            sock.close()
            self.log.write("proxy-closed", **where)

    @staticmethod
    def _read_head(sock, data):
        while b"\r\n\r\n" not in data:
            if len(data) > MAX_PROXY_HEAD:
                raise ValueError("request head too long")
            chunk = sock.recv(4096)
            if not chunk:
                return None, b""
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        return head, rest

    def _proxy_reply(self, sock, status, reason, headers, where):
        text = "HTTP/1.1 %d %s\r\n" % (status, reason)
        text += "".join("%s: %s\r\n" % pair for pair in headers) + "\r\n"
        # Recorded before it is sent: a client holding the reply finds its
        # record, and replies on different connections keep the order the
        # clients saw them in.
        self.log.write("proxy-reply", status=status, headers=[list(pair) for pair in headers], **where)
        sock.sendall(text.encode("latin-1"))

    def _proxy_answer(self, sock, method, target, headers, behaviour, where, leftover):
        """Answers one proxy request; true when the connection takes another."""
        fail = behaviour.get("fail")
        if fail == "close":
            self.log.write("proxy-drop", **where)
            return False
        if isinstance(fail, int):
            self._proxy_reply(sock, fail, "Refused", [("Content-Length", "0"), ("Connection", "close")], where)
            return False
        if method != "CONNECT":
            self._proxy_reply(sock, 501, "Not Implemented",
                              [("Content-Length", "0"), ("Connection", "close")], where)
            return False
        if behaviour.get("credentials") is not None and not self._authorized(headers, behaviour):
            scheme = behaviour.get("scheme", "Basic")
            challenge = scheme if scheme == "NTLM" else '%s realm="%s"' % (scheme, behaviour.get("realm", ""))
            self._proxy_reply(sock, 407, "Proxy Authentication Required",
                              [("Proxy-Authenticate", challenge), ("Content-Length", "0")], where)
            return True
        upstream = self._open_upstream(target)
        if upstream is None:
            self._proxy_reply(sock, 502, "Bad Gateway", [("Content-Length", "0"), ("Connection", "close")], where)
            return False
        self._proxy_reply(sock, 200, "Connection established", [], where)
        with upstream:
            if leftover:
                upstream.sendall(leftover)
            self._relay(sock, upstream)
        return False

    def _authorized(self, headers, behaviour):
        wanted = base64.b64encode(str(behaviour["credentials"]).encode()).decode()
        for name, value in headers:
            if name.lower() == "proxy-authorization":
                scheme, _, token = value.partition(" ")
                if scheme.lower() == "basic" and token.strip() == wanted:
                    return True
        return False

    def _open_upstream(self, target):
        """Tunnels reach loopback addresses only."""
        host, _, port = target.rpartition(":")
        host = host.strip("[]")
        try:
            port = int(port)
        except ValueError:
            return None
        address = self.proxy_hosts.get(host.lower(), host)
        try:
            if not ipaddress.ip_address(address).is_loopback:
                return None
        except ValueError:
            return None
        try:
            upstream = socket.create_connection((address, port), timeout=UPSTREAM_CONNECT_TIMEOUT)
        except OSError:
            return None
        no_delay(upstream)
        return upstream

    def _relay(self, client, upstream):
        client.settimeout(None)
        upstream.settimeout(None)
        with selectors.DefaultSelector() as selector:
            selector.register(client, selectors.EVENT_READ, upstream)
            selector.register(upstream, selectors.EVENT_READ, client)
            idle = 0.0
            while not self.stopping.is_set() and idle < self.idle_timeout:
                ready = selector.select(0.05)
                if not ready:
                    idle += 0.05
                    continue
                idle = 0.0
                for key, _ in ready:
                    try:
                        data = key.fileobj.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    key.data.sendall(data)

