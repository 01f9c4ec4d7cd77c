#!/usr/bin/env bash
# The sandbox gives a command an empty private install root and home, keeps
# the tree that holds the command reachable even when that tree lies in the
# home it hides, and leaves nothing behind on the machine.
# Usage: check_sandbox.sh HVX_SANDBOX
set -euo pipefail
sandbox=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/home/tree" "$work/plain"

# Prints what the sandboxed command sees: its own file, the install root, and
# every mount of a stash folder still in place when it runs.
probe='#!/usr/bin/env bash
cat "$(dirname "$0")/marker"
ls -A /opt/veltrane/halvex | wc -l
awk '"'"'$5 ~ /hvx-sandbox\./ { print "stash " $5 }'"'"' /proc/self/mountinfo'
for tree in "$work/home/tree" "$work/plain"; do
  printf '%s\n' "$probe" > "$tree/probe"
  chmod +x "$tree/probe"
  echo "kept $tree" > "$tree/marker"
  out=$(cd "$tree" && HOME="$work/home" TMPDIR="$work/tmp" timeout 60 "$sandbox" ./probe)
  expected="kept $tree
0"
  if [ "$out" != "$expected" ]; then
    echo "unexpected output for $tree:"
    echo "$out"
    exit 1
  fi
  if [ -n "$(ls -A "$work/tmp")" ]; then
    echo "left in the temporary folder:"
    ls -A "$work/tmp"
    exit 1
  fi
done
echo ok
