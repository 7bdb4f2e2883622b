#!/usr/bin/env bash
# Installs the runtime from a build tree into a scratch prefix, builds
# examples/native-app against the installed package, and runs the result
# standalone in a scratch slot: it must finish with 0 and leave the finish
# marker behind. The installed headers must be exactly the public ones, and
# each must compile on its own; the example keeps a global `aid` of its own,
# which must not clash with the runtime's.
#
# Usage: native_app_check.sh BUILD_DIR SOURCE_DIR [extra compiler/linker flags]
set -euo pipefail
build="$1"; src="$2"; flags="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

expected="api/app_init_data.h
api/filename.h
api/kalto_api.h
lib/coproc.h
lib/diagnostics.h
lib/error_numbers.h
lib/hostinfo.h
lib/miofile.h
lib/parse.h
lib/prefs.h
lib/proxy_info.h
lib/util.h"
installed="$(cd "$work/prefix/include/kalto" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
if [ "$installed" != "$expected" ]; then
  echo "installed headers differ from the public set:" >&2
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  exit 1
fi
for h in $installed; do
  echo "#include \"$h\"" | c++ -std=c++20 -fsyntax-only -x c++ -I "$work/prefix/include/kalto" - ||
    { echo "installed header $h does not compile on its own" >&2; exit 1; }
done
grep -q '^APP_INIT_DATA aid;' "$src/examples/native-app/main.cpp" ||
  { echo "the example no longer defines its own aid" >&2; exit 1; }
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
