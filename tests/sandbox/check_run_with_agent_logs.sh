#!/usr/bin/env bash
# A failed login through scripts/run-with-agent --logs DIR, the README's first
# command with a wrong password: DIR/library.log holds the library's records,
# the cause among them (the gateway's refusal) and the last one the program
# wrote before it ended, one line each with its level, and not the password.
# Usage: check_run_with_agent_logs.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/hvx-rwa-logs.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_run_with_agent_logs: $*" >&2; exit 1; }

status=0
timeout 120 "$repo/scripts/run-with-agent" --tree "$build" --logs "$work/logs" \
  --gateway "--user alice:s3cret --groups Staff,Contractors" connect gw.test alice wrong-Pw0 Staff \
  >"$work/out" 2>"$work/err" </dev/null || status=$?
[ "$status" = 1 ] || fail "exit status $status, not 1: $(cat "$work/out" "$work/err")"
grep -qx 'Notice (Error): Login failed.' "$work/out" || fail "no refusal shown: $(cat "$work/out")"
log=$work/logs/library.log
[ -s "$log" ] || fail "no library.log in the --logs folder: $(ls "$work/logs")"
record='^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]{8} user\.notice com\.veltrane\.halvex\.vpn\[[0-9]+\]: \[hvx_tunapi\] '
grep -Eq "${record}The following error message was received from the secure gateway: Login failed\.$" "$log" ||
  fail "the gateway's refusal is not in library.log:
$(cat "$log")"
tail -1 "$log" | grep -Eq "${record}Dismantled internals of tunapi" || fail "the last record is missing: $(tail -1 "$log")"
# The gateway simulator logs what it was sent; the program and the library do not.
! grep -q 'wrong-Pw0' "$log" "$work/logs/program.err" || fail "the password reached the library's log"
echo "check_run_with_agent_logs: library.log holds the refusal"
