#!/usr/bin/env bash
# Installs the built tree into a staging folder and moves it (an installation
# must work wherever it lies), checks what applications need is there and that
# the installed hvxcli finds the library in its prefix, builds a small
# application against it once through pkg-config and once through
# find_package and runs both, then does the same with the example applications
# as the README shows: examples/state-monitor beside the agent simulator, and
# examples/login through the gateway simulator's login to Connected. The
# installed hvxcli, signed at install time, attaches under the default policy.
# Usage: check_install.sh BUILD_DIR APP_SOURCE_DIR "EXTRA_COMPILER_FLAGS" SANDBOX
set -euo pipefail
build=$(realpath "$1") app=$2 flags=$3 sandbox=$4
repo=$(cd "$(dirname "$0")/../../.." && pwd)
example=$repo/examples/state-monitor
login=$repo/examples/login
work=$(mktemp -d /tmp/hvx-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/stage

fail() { echo "check_install: $*" >&2; exit 1; }
# A run beside the simulators that failed: their logs (kept by run-with-agent
# --logs) go to standard error, each line cut short, the test password masked.
fail_with_logs() {
  local logs=$1 file
  shift
  for file in "$logs"/*; do
    [ -f "$file" ] || continue
    echo "check_install: --- ${file##*/} of the failed run" >&2
    sed 's/s3cret/(password)/g' "$file" | cut -c1-600 | tail -n 400 >&2
  done
  fail "$@"
}

timeout 120 cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$stage"
libdir=$(ls -d "$stage"/lib* | head -n1)
[ -f "$libdir/libhvxtunapi.so.1.0.0" ] || fail "no libhvxtunapi.so.1.0.0 in $libdir"
[ "$(readlink "$libdir/libhvxtunapi.so")" = libhvxtunapi.so.1 ] || fail "libhvxtunapi.so is not the soname link"
soname=$(readelf -d "$libdir/libhvxtunapi.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libhvxtunapi.so.1 ] || fail "soname is '$soname'"
for header in ClientIfc.h api/ClientIfc.h api/ClientIfcBase.h api/ApiTypes.h api/ConnectPromptInfo.h; do
  [ -f "$stage/include/hvx/$header" ] || fail "header include/hvx/$header missing"
done
[ -x "$stage/bin/hvxcli" ] || fail "hvxcli not installed"
[ -f "$libdir/pkgconfig/hvxtunapi.pc" ] || fail "no pkg-config file"
[ -f "$libdir/cmake/hvxtunapi/hvxtunapiConfig.cmake" ] || fail "no CMake package"
runpath=$(readelf -d "$stage/bin/hvxcli" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = "\$ORIGIN/../${libdir##*/}" ] || fail "hvxcli's run path is '$runpath'"
usage=$(env -u LD_LIBRARY_PATH timeout 60 "$sandbox" "$stage/bin/hvxcli" 2>&1 || true)
[[ $usage == "usage: example"* ]] || fail "the installed hvxcli printed '$usage'"
# Applications name the headers <hvx/...>: only include/ goes on their path,
# never include/hvx/ (its api/, config/, ... folders would shadow theirs).
pc_cflags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags hvxtunapi)
read -r -a pc_dirs <<<"$pc_cflags"
[ "${#pc_dirs[@]}" = 1 ] && [[ ${pc_dirs[0]} == -I* ]] &&
  [ "$(realpath "${pc_dirs[0]#-I}")" = "$(realpath "$stage/include")" ] ||
  fail "pkg-config puts '$pc_cflags' on the include path"
# The installed hvxcli carries its own signature and attaches under the
# default local policy, which admits trusted applications only.
[ -f "$stage/bin/hvxcli.sig" ] || fail "no signature beside the installed hvxcli"
out=$(env -u LD_LIBRARY_PATH timeout 120 "$repo/scripts/run-with-agent" --tree "$build" --sim "--state 1" -- \
  "$stage/bin/hvxcli" state) || fail "the installed hvxcli state failed: '$out'"
[[ $out == "Tunnel up"$'\n'"Current State (1): Connected"* ]] || fail "the installed hvxcli state printed '$out'"

expected="application ran: 0 hosts, 5 preferences, type 2, label 'Bytes Sent: '"

# Through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags hvxtunapi)"
read -r -a libs <<<"$(pkg-config --libs hvxtunapi)"
read -r -a extra <<<"$flags"
timeout 120 c++ -std=c++20 "${extra[@]}" "${cflags[@]}" "$app/main.cpp" -o "$work/app-pkgconfig" "${libs[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir hvxtunapi)"
out=$(timeout 60 "$sandbox" "$work/app-pkgconfig")
[ "$out" = "$expected" ] || fail "pkg-config application printed '$out'"

# Through find_package.
timeout 120 cmake -S "$app" -B "$work/app-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
timeout 120 cmake --build "$work/app-cmake" >/dev/null
out=$(timeout 60 "$sandbox" "$work/app-cmake/application")
[ "$out" = "$expected" ] || fail "find_package application printed '$out'"

# The example application, built as the README's install section shows
# (warnings as errors: the installed headers must compile cleanly), and run
# beside the agent simulator, which reports Connected.
timeout 120 c++ -std=c++20 -Wall -Wextra -Werror "${extra[@]}" "${cflags[@]}" \
  "$example/main.cpp" -o "$work/state-monitor" "${libs[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir hvxtunapi)"
timeout 120 cmake -S "$example" -B "$work/state-monitor-build" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_FLAGS="$flags -Wall -Wextra -Werror" >/dev/null
timeout 120 cmake --build "$work/state-monitor-build" >/dev/null
run=0
for program in "$work/state-monitor" "$work/state-monitor-build/state-monitor"; do
  # The default local policy admits only signed applications: sign it with the build tree's identity,
  # whose anchor run-with-agent installs.
  timeout 120 bash "$repo/scripts/codesign" sign "$build/codesign" state-monitor "$program" ||
    fail "could not sign $program"
  logs=$work/logs-$((++run))
  out=$(timeout 120 "$repo/scripts/run-with-agent" --tree "$build" --logs "$logs" --sim "--state 1" -- \
          "$program" 30) || fail_with_logs "$logs" "$program failed: '$out'"
  grep -q '^service ready$' <<<"$out" || fail_with_logs "$logs" "$program heard no service ready: '$out'"
  grep -q '^state 1 ' <<<"$out" || fail_with_logs "$logs" "$program printed no Connected state: '$out'"
done

# The login example, built both ways, logs in through the gateway simulator
# (password on standard input), reaches Connected, shows the statistics and
# disconnects.
timeout 120 c++ -std=c++20 -Wall -Wextra -Werror "${extra[@]}" "${cflags[@]}" \
  "$login/main.cpp" -o "$work/login" "${libs[@]}" -Wl,-rpath,"$(pkg-config --variable=libdir hvxtunapi)"
timeout 120 cmake -S "$login" -B "$work/login-build" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_FLAGS="$flags -Wall -Wextra -Werror" >/dev/null
timeout 120 cmake --build "$work/login-build" >/dev/null
for program in "$work/login" "$work/login-build/login"; do
  timeout 120 bash "$repo/scripts/codesign" sign "$build/codesign" login "$program" || fail "could not sign $program"
  logs=$work/logs-$((++run))
  out=$(printf 's3cret\n' | timeout 240 "$repo/scripts/run-with-agent" --tree "$build" --logs "$logs" \
          --gateway "--user alice:s3cret --groups Staff,Contractors" -- "$program" gw.test alice Staff 120) ||
    fail_with_logs "$logs" "$program failed: '$out'"
  for line in '^prompt: ' '^state 1: ' '^stats Bytes Sent: ' '^state 4: '; do
    grep -q "$line" <<<"$out" || fail_with_logs "$logs" "$program printed no line '$line': '$out'"
  done
  ! grep -q 's3cret' <<<"$out" || fail "$program showed the password: '$out'"
done
echo "check_install: staged library, headers, pkg-config, CMake package, the signed hvxcli and both examples work"
