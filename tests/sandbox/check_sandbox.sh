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

# A command that does not exist fails like in a shell.
status=0
(cd "$work/plain" && timeout 60 "$sandbox" ./no-such-command 2>/dev/null) || status=$?
if [ "$status" != 127 ]; then
  echo "a missing command ended with $status, not 127"
  exit 1
fi

# The sandbox's mounts stay in it even where the machine shares mounts: here
# a throwaway namespace whose mounts are all shared (among its own only)
# stands for the machine.
as_root=()
[ "$(id -u)" = 0 ] || as_root=(--user --map-root-user)
leaked=$(cd "$work/plain" && HOME="$work/home" TMPDIR="$work/tmp" timeout 60 \
  unshare "${as_root[@]}" --mount --propagation private bash -c \
  'mount --make-rshared / && "$1" true && awk '"'"'$0 ~ / - tmpfs hvx-/'"'"' /proc/self/mountinfo' check "$sandbox")
if [ -n "$leaked" ]; then
  echo "the sandbox's mounts reached the machine:"
  echo "$leaked"
  exit 1
fi

# Without root a user namespace maps the caller to root.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  chmod 711 "$work"
  chown nobody "$work/home"
  out=$(cd / && HOME="$work/home" timeout 60 setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$sandbox" sh -c 'id -u; ls -A /opt/veltrane/halvex | wc -l')
  if [ "$out" != "$(printf '0\n0')" ]; then
    echo "unexpected output without root: $out"
    exit 1
  fi
fi
echo ok
