#!/usr/bin/env bash
# Installs the runtime from a build tree into a scratch prefix, builds
# examples/native-app against the installed package, and runs the result
# standalone in a scratch slot: it must finish with 0 and leave the finish
# marker behind. The installed headers must be exactly the public ones under
# include/kalto/, including each other only that way, and each must compile
# on its own (check_headers.sh); pkg-config must find the installed package;
# the example keeps a global `aid` of its own, which must not clash with the
# runtime's.
#
# Usage: native_app_check.sh BUILD_DIR SOURCE_DIR [extra compiler/linker flags]
set -euo pipefail
build="$1"; src="$2"; flags="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

"$src/tests/install/check_headers.sh" "$work/prefix"
grep -q '^APP_INIT_DATA aid;' "$src/examples/native-app/main.cpp" ||
  { echo "the example no longer defines its own aid" >&2; exit 1; }
pc="$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs kalto)" ||
  { echo "pkg-config does not find the installed kalto.pc" >&2; exit 1; }
case "$pc" in
  *"-I$work/prefix/lib/pkgconfig/../../include "*"-lkalto_api -lkalto_lib"*) ;;
  *) echo "pkg-config gives \"$pc\"" >&2; exit 1 ;;
esac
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
