#!/usr/bin/env python3
"""Reads gateway-sim's log: one line per document of TYPE the client sent, in
order: the time of the request (seconds), then the text each ElementTree path
finds in it ("<none>" when nothing), tab-separated.

    sso_log.py LOG TYPE PATH...
"""
import sys
import xml.etree.ElementTree as ET

from auth_reply_xpath import requests


def main(argv):
    log_path, doc_type, paths = argv[1], argv[2], argv[3:]
    for event in requests(log_path, doc_type):
        root = ET.fromstring(event.get("body", ""))
        texts = [str(event.get("t"))]
        for path in paths:
            found = root.find(path)
            texts.append("<none>" if found is None else (found.text or ""))
        print("\t".join(texts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
