#!/usr/bin/env python3
"""Reads gateway-sim's log and prints, for the auth-reply documents the client
sent, their count and then one line per path: the text the path finds in the
document at INDEX (negative counts from the end), "<none>" when it finds
nothing. Paths are ElementTree paths from the config-auth root, e.g.
"auth/username" or "opaque[@is-for='sg']/dialogue".

    auth_reply_xpath.py [--type TYPE] LOG INDEX PATH...

With --type, the documents of that type (such as "init") are read instead.
"""
import json
import sys
import xml.etree.ElementTree as ET


def requests(log_path, doc_type):
    """The logged requests whose body is a config-auth document of doc_type, in order."""
    with open(log_path, encoding="utf-8") as log:
        for line in log:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "request" and (event.get("xml") or {}).get("type") == doc_type:
                yield event


def main(argv):
    doc_type = "auth-reply"
    if len(argv) > 2 and argv[1] == "--type":
        doc_type, argv = argv[2], argv[:1] + argv[3:]
    log_path, index, paths = argv[1], int(argv[2]), argv[3:]
    bodies = [event.get("body", "") for event in requests(log_path, doc_type)]
    print(len(bodies))
    root = ET.fromstring(bodies[index]) if -len(bodies) <= index < len(bodies) else None
    for path in paths:
        found = None if root is None else root.find(path)
        print("<none>" if found is None else (found.text or ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
