#!/usr/bin/env bash
# Tests of the runtime kits, as another project uses them. For every target,
# side by side:
#   - the kit's archive is in SHA256SUMS and unpacks to its layout;
#   - its headers are the public set under include/kalto/, include each
#     other only that way and compile alone with the target's compiler
#     (tests/install/check_headers.sh);
#   - a copy of tests/sdk/app, outside the source tree and with a lib/util.h
#     and an api/ header of its own, builds with the target's cross compiler
#     against the unpacked kit, once with CMake (find_package(kalto),
#     kalto::api) and once with its Makefile (pkg-config);
#   - both programs are of the target's machine and run with kalto_client as
#     their peer (under qemu-user for the ARM targets): status reports
#     arrive, a checkpoint is taken, and the program finishes.
#
#   tests/sdk/run_sdk_tests.sh REPO
#
# REPO holds build/dist (its kalto_client is the peer) and dist/ (written by
# scripts/release). Prints one line per check; exits non-zero when any check
# failed.
set -uo pipefail
repo="$(cd "${1:?usage: run_sdk_tests.sh REPO}" && pwd)"
client="$repo/build/dist/bin/kalto_client"
version="$(sed -n 's/^#define KALTO_VERSION "\(.*\)"$/\1/p' "$repo/build/dist/generated/kalto_version.h")"

# arch:C++ compiler:what file(1) says of its machine:emulator
targets=(
  "x86_64:g++:x86-64:"
  "aarch64:aarch64-linux-gnu-g++:ARM aarch64:qemu-aarch64-static"
  "armhf:arm-linux-gnueabihf-g++:ARM, EABI5:qemu-arm-static"
  "i686:i686-linux-gnu-g++:Intel 80386:"
)

work="$(mktemp -d "${TMPDIR:-/tmp}/kalto_sdk_tests.XXXXXX")"
trap 'rm -rf "$work"' EXIT

pass() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; }

# run_app ARCH WHERE PROGRAM EMULATOR: the program under kalto_client.
run_app() {
  local arch="$1" where="$2" prog="$3" emulator="$4" dir="$work/$1/run-$2"
  mkdir -p "$dir/job"
  local app="$prog"
  if [ -n "$emulator" ]; then
    app="$dir/app.sh"
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$emulator" "$prog" >"$app"
    chmod +x "$app"
  fi
  local out rc=0
  out="$(timeout 120 "$client" --app "$app" --slot "$dir/slot" --project-dir "$dir/proj" \
    --checkpoint-period 1 --progress-interval 0.5 "$dir/job" -- --steps 8 2>&1)" || rc=$?
  if [ "$rc" -ne 0 ] || ! grep -q "application ended: exit status 0: finished" <<<"$out"; then
    fail "$arch $where app: kalto_client exited with $rc: $(tail -n 5 <<<"$out")"
  elif ! grep -qE 'progress [0-9.]+%  cpu [0-9.]+ s' <<<"$out"; then
    fail "$arch $where app: no status report arrived"
  elif ! grep -qE 'checkpoint [1-9][0-9.]* s|checkpoint 0\.[0-9]*[1-9][0-9]* s' <<<"$out" ||
    [ ! -s "$dir/slot/counter_state.txt" ]; then
    fail "$arch $where app: no checkpoint was reported or written"
  elif ! grep -q "kalto_finish_called: written" <<<"$out"; then
    fail "$arch $where app: no finish marker"
  elif ! grep -q "counter's own lib/util.h" "$dir/slot/stderr.txt"; then
    fail "$arch $where app: the program did not get its own lib/util.h"
  else
    pass "$arch app built with $where runs with kalto_client${emulator:+ under qemu}: reports, checkpoint, finish"
  fi
}

check_target() {
  local arch cxx machine emulator
  IFS=: read -r arch cxx machine emulator <<<"$1"
  local name="kalto-sdk-$version-linux-$arch"
  local dir="$work/$arch" sdk="$work/$arch/$name"
  mkdir -p "$dir"

  if ! grep -q " $name.tar.gz\$" "$repo/dist/SHA256SUMS" 2>/dev/null; then
    fail "SHA256SUMS does not cover $name.tar.gz"
    return
  fi
  if ! tar -C "$dir" -xzf "$repo/dist/$name.tar.gz" 2>/dev/null; then
    fail "$name.tar.gz does not unpack"
    return
  fi
  local files
  files="$(cd "$sdk" && find . -type f -not -path './include/*' | LC_ALL=C sort | tr '\n' ' ')"
  local want="./README.md ./lib/cmake/kalto/kaltoConfig.cmake ./lib/cmake/kalto/kaltoConfigVersion.cmake "
  want+="./lib/cmake/kalto/kaltoTargets-release.cmake ./lib/cmake/kalto/kaltoTargets.cmake "
  want+="./lib/libkalto_api.a ./lib/libkalto_lib.a ./lib/pkgconfig/kalto.pc "
  if [ "$(ls -A "$dir")" != "$name" ] || [ "$files" != "$want" ]; then
    fail "$name.tar.gz holds: $(ls -A "$dir") / $files"
    return
  fi
  local err
  if ! err="$("$repo/tests/install/check_headers.sh" "$sdk" "$cxx" 2>&1)"; then
    fail "$arch kit headers: $(head -n 3 <<<"$err" | tr '\n' ' ')"
    return
  fi
  pass "$name.tar.gz: layout, headers under kalto/ that compile alone with $cxx"

  # The other project's tree, away from ours.
  cp -r "$repo/tests/sdk/app" "$dir/src"
  local cross=()
  [ "$arch" = x86_64 ] || cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch")
  local log="$dir/build.log"
  if ! { cmake -S "$dir/src" -B "$dir/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${cross[@]}" \
    -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_EXE_LINKER_FLAGS=-static &&
    cmake --build "$dir/cmake"; } >"$log" 2>&1; then
    fail "$arch: the CMake project does not build against the kit: $(grep -m2 -E 'error|Error' "$log" | tr '\n' ' ')"
    return
  fi
  mkdir -p "$dir/make"
  if ! PKG_CONFIG_PATH="$sdk/lib/pkgconfig" make -s -C "$dir/src" CXX="$cxx" LDFLAGS=-static \
    OUT="$dir/make" >"$log" 2>&1; then
    fail "$arch: the Makefile does not build against the kit: $(grep -m2 error "$log" | tr '\n' ' ')"
    return
  fi
  local prog what ok=1
  for prog in "$dir/cmake/counter" "$dir/make/counter"; do
    what="$(file -b "$prog")"
    case "$what" in
      *"$machine"*) ;;
      *)
        fail "$arch: $prog is not a $machine program: $what"
        ok=0
        ;;
    esac
  done
  [ "$ok" -eq 1 ] || return
  pass "$arch: a project with its own lib/util.h and api/ builds against the kit with CMake and with pkg-config"

  run_app "$arch" CMake "$dir/cmake/counter" "$emulator" &
  run_app "$arch" make "$dir/make/counter" "$emulator" &
  wait
}

for t in "${targets[@]}"; do
  check_target "$t" >"$work/${t%%:*}.result" 2>&1 &
done
wait
failures=0
for t in "${targets[@]}"; do
  cat "$work/${t%%:*}.result"
  failures=$((failures + $(grep -c '^FAIL' "$work/${t%%:*}.result")))
done
if [ "$failures" -ne 0 ]; then
  echo "kit tests: $failures failed"
  exit 1
fi
echo "kit tests: all passed"
