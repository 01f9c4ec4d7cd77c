#!/bin/sh
# A legacy posture stub for tests: its arguments, one a line, go to the file
# named by HVX_QDK_STUB_RECORD; then it sleeps HVX_QDK_STUB_SLEEP seconds and
# exits with HVX_QDK_STUB_EXIT (default 0).
for argument in "$@"; do
  printf '%s\n' "$argument" >>"${HVX_QDK_STUB_RECORD:-/dev/null}"
done
sleep "${HVX_QDK_STUB_SLEEP:-0}"
exit "${HVX_QDK_STUB_EXIT:-0}"
