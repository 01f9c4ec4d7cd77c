"""The simulator's log: one compact JSON object per line, flushed at once.

Every line has "t" (seconds since start, monotonic) and "event". Values are
logged as received: the log is the test's evidence of what crossed the wire.
"""
import json
import sys
import threading
import time


class EventLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._start = time.monotonic()
        if path is None or path == "-":
            self._out = sys.stdout
            self._owned = False
        else:
            self._out = open(path, "a", encoding="utf-8")
            self._owned = True

    def write(self, event, **fields):
        record = {"t": round(time.monotonic() - self._start, 3), "event": event}
        record.update(fields)
        line = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
        with self._lock:
            self._out.write(line + "\n")
            self._out.flush()

    def close(self):
        with self._lock:
            if self._owned:
                self._out.close()
