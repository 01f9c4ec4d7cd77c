#!/usr/bin/env bash
# Installs the built tree into a staging folder, checks what applications
# need is there, builds a small application against it once through
# pkg-config and once through find_package, and runs both.
# Usage: check_install.sh BUILD_DIR APP_SOURCE_DIR "EXTRA_COMPILER_FLAGS" SANDBOX
set -euo pipefail
build=$1 app=$2 flags=$3 sandbox=$4
work=$(mktemp -d /tmp/hvx-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/stage

fail() { echo "check_install: $*" >&2; exit 1; }

timeout 120 cmake --install "$build" --prefix "$stage" >/dev/null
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
echo "check_install: staged library, headers, pkg-config and CMake package work"
