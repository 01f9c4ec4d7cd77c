#!/usr/bin/env bash
# scripts/run-with-agent shows the program's own output as it comes, standard
# error included when the program succeeds, and says nothing of its own while
# it waits for the simulator: a program that writes one line to each stream
# gives exactly those lines, run after run (the simulator's output file may
# not exist yet when the wait starts). With --logs the standard error is shown
# and kept as well. --help prints the script's own usage.
# Usage: check_run_with_agent.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/hvx-rwa.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_run_with_agent: $*" >&2; exit 1; }

program='echo "to standard output"; echo "to standard error" >&2'
for run in 1 2 3; do
  out=$(timeout 120 "$repo/scripts/run-with-agent" --tree "$build" -- sh -c "$program" 2>"$work/err") ||
    fail "run $run failed: $(cat "$work/err")"
  [ "$out" = "to standard output" ] || fail "run $run: standard output '$out'"
  [ "$(cat "$work/err")" = "to standard error" ] || fail "run $run: standard error '$(cat "$work/err")'"
done

out=$(timeout 120 "$repo/scripts/run-with-agent" --tree "$build" --logs "$work/logs" -- sh -c "$program" \
  2>"$work/err" </dev/null) || fail "the run with --logs failed: $(cat "$work/err")"
[ "$out" = "to standard output" ] || fail "with --logs: standard output '$out'"
[ "$(cat "$work/err")" = "to standard error" ] || fail "with --logs: standard error '$(cat "$work/err")'"
[ "$(cat "$work/logs/program.err")" = "to standard error" ] || fail "with --logs: program.err holds '$(cat "$work/logs/program.err")'"
# Its own usage, not hvxcli's, and nothing built or started for it.
help=$(timeout 20 "$repo/scripts/run-with-agent" --help) || fail "--help failed"
grep -q '^Usage: scripts/run-with-agent ' <<<"$help" || fail "--help printed '$help'"
echo "check_run_with_agent: the program's output showed, nothing else"
