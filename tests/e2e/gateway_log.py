#!/usr/bin/env python3
"""Reads gateway-sim's JSON-lines log for the end-to-end tests.

    gateway_log.py body LOG TYPE INDEX   the body of the INDEXth request (negative
                                         counts from the end) whose document is a
                                         config-auth of TYPE; nothing if none
    gateway_log.py connections LOG       "handshakes N", then one line per request:
                                         "conn=C close=yes|no closed=true|false type=T"
                                         (close: the request asked for it; closed:
                                         the reply closed the connection)
"""
import json
import sys


def events(path):
    with open(path, encoding="utf-8") as log:
        for line in log:
            try:
                yield json.loads(line)
            except ValueError:
                continue


def body(path, doc_type, index):
    bodies = [e.get("body", "") for e in events(path)
              if e.get("event") == "request" and (e.get("xml") or {}).get("type") == doc_type]
    if -len(bodies) <= index < len(bodies):
        sys.stdout.write(bodies[index])


def connections(path):
    handshakes = 0
    requests = {}
    order = []
    for e in events(path):
        kind = e.get("event")
        if kind == "connection":
            handshakes += 1
        elif kind == "request":
            close = any(n.lower() == "connection" and v.lower() == "close" for n, v in e.get("headers", []))
            requests[e["seq"]] = {"conn": e["conn"], "close": close, "closed": False,
                                  "type": (e.get("xml") or {}).get("type") or e.get("method")}
            order.append(e["seq"])
        elif kind == "reply" and e.get("seq") in requests:
            requests[e["seq"]]["closed"] = bool(e.get("closed"))
    print("handshakes %d" % handshakes)
    for seq in order:
        r = requests[seq]
        print("conn=%s close=%s closed=%s type=%s" % (r["conn"], "yes" if r["close"] else "no",
                                                       "true" if r["closed"] else "false", r["type"]))


def main(argv):
    if len(argv) == 5 and argv[1] == "body":
        body(argv[2], argv[3], int(argv[4]))
    elif len(argv) == 3 and argv[1] == "connections":
        connections(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
