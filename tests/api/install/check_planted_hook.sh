#!/usr/bin/env bash
# The exports check of a library built without test seams refuses one that
# holds a hook: a small library with one public class, built once as it should
# be and once with a hidden ...ForTesting function planted in it.
# Usage: check_planted_hook.sh CHECK_EXPORTS_PY
set -euo pipefail
check=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/hvx-planted.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_planted_hook: $*" >&2; exit 1; }

echo "$here/planted/planted.h" >"$work/headers.txt"
build() {
  timeout 120 c++ -std=c++20 -shared -fPIC -fvisibility=hidden -O0 "$@" "$here/planted/planted.cpp" -o "$work/lib.so"
}

build
out=$(python3 "$check" --no-test-hooks "$work/lib.so" "$work/headers.txt") || fail "the clean library was refused: $out"
[[ $out == *"no test hook"* ]] || fail "the clean library's check said '$out'"

build -DPLANT_HOOK
status=0
out=$(python3 "$check" --no-test-hooks "$work/lib.so" "$work/headers.txt") || status=$?
[ "$status" = 1 ] || fail "the planted hook passed (status $status): $out"
[[ $out == *"a test hook in a library built without them: SetValueForTesting(int)"* ]] ||
  fail "the refusal does not name the hook: $out"
# The test build's own check leaves its hooks alone: they are not exported.
python3 "$check" "$work/lib.so" "$work/headers.txt" >/dev/null || fail "the check without --no-test-hooks refused the hidden hook"
echo "check_planted_hook: the planted hook was refused"
