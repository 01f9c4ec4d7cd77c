#!/usr/bin/env python3
"""Writes a curl config that sends again the first login the client sent to
gateway-sim: its init and its auth-reply POST, same targets, bodies and
headers (Host and Content-Length are curl's own, with the same values).
The same requests also go into plain files for an in-process replay: per
request N, replay-N.url, replay-N.headers (one a line) and replay-N.xml.

    gateway_replay.py LOG HOST:PORT CA_PEM OUT_DIR [OPTION...]  -> OUT_DIR/curl.conf

Each OPTION (a config line, such as a TLS setting) goes into every request.
CA_PEM "-" leaves curl with the machine's CA set.
"""
import json
import os
import sys


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(argv):
    log_path, host, ca, out = argv[1:5]
    options = argv[5:]
    wanted = ["init", "auth-reply"]
    found = {}
    with open(log_path, encoding="utf-8") as log:
        for line in log:
            event = json.loads(line)
            kind = (event.get("xml") or {}).get("type")
            if event.get("event") == "request" and kind in wanted and kind not in found:
                found[kind] = event
    if len(found) != len(wanted):
        sys.stderr.write("gateway_replay: the log has no complete login\n")
        return 1
    name, port = host.rsplit(":", 1)
    config = []
    for index, kind in enumerate(wanted):
        request = found[kind]
        body_path = os.path.join(out, "replay-%d.xml" % index)
        with open(body_path, "w", encoding="utf-8") as body:
            body.write(request["body"])
        kept = [(header, value) for header, value in request["headers"]
                if header.lower() not in ("host", "content-length")]
        with open(os.path.join(out, "replay-%d.url" % index), "w", encoding="utf-8") as url:
            url.write("https://%s%s\n" % (host, request["target"]))
        with open(os.path.join(out, "replay-%d.headers" % index), "w", encoding="utf-8") as headers:
            headers.write("".join("%s: %s\n" % pair for pair in kept))
        if index:
            config.append("next")
        config += ["url = " + quoted("https://%s%s" % (host, request["target"])),
                   "resolve = " + quoted("%s:%s:127.0.0.1" % (name, port)),
                   "http1.1", "silent", "fail", "noproxy = \"*\"",
                   "output = \"/dev/null\"", "request = \"POST\"", "data-binary = " + quoted("@" + body_path)]
        for header, value in kept:
            config.append("header = " + quoted("%s: %s" % (header, value)))
        if ca != "-":
            config.append("cacert = " + quoted(ca))
        config += options
    with open(os.path.join(out, "curl.conf"), "w", encoding="utf-8") as conf:
        conf.write("\n".join(config) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
