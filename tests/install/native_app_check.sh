#!/usr/bin/env bash
# Installs the runtime from a build tree into a scratch prefix, builds
# examples/native-app against the installed package, and runs the result
# standalone in a scratch slot: it must finish with 0 and leave the finish
# marker behind.
#
# Usage: native_app_check.sh BUILD_DIR SOURCE_DIR [extra compiler/linker flags]
set -euo pipefail
build="$1"; src="$2"; flags="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/examples/native-app" -B "$work/app" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/app" >/dev/null

mkdir "$work/slot"
cd "$work/slot"
"$work/app/native_app" --steps 2
test -f kalto_finish_called || { echo "no kalto_finish_called after the run" >&2; exit 1; }
grep -q "native_app: done" stderr.txt || { echo "stderr.txt lacks the final line" >&2; exit 1; }
echo "native app built against the installed package and finished"
