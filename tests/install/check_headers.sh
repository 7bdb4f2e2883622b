#!/usr/bin/env bash
# Checks the headers of an installed runtime (a `cmake --install` prefix or
# an unpacked SDK): exactly the public set under include/kalto/, every one
# includes the others only as <kalto/...> (standard headers aside), and every
# one compiles on its own with nothing but the prefix's include directory,
# even with a program's own lib/ and api/ headers of the same names first on
# the include path.
#
#   check_headers.sh PREFIX [C++ COMPILER]
#
# Prints nothing on success; one line per fault on standard error, and a
# non-zero exit status.
set -uo pipefail
prefix="${1:?usage: check_headers.sh PREFIX [CXX]}"
cxx="${2:-c++}"
root="$prefix/include/kalto"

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
installed="$(cd "$root" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
if [ "$installed" != "$expected" ]; then
  echo "installed headers differ from the public set:" >&2
  diff <(echo "$expected") <(echo "$installed") >&2
  exit 1
fi

faults=0
# Every include: <kalto/...>, or a standard header (no folder).
bad="$(cd "$root" && grep -nE '^[[:space:]]*#[[:space:]]*include' $installed |
  grep -vE '#[[:space:]]*include[[:space:]]*<(kalto/[a-z_]+/[a-z_]+\.h|[a-z_]+)>' || true)"
if [ -n "$bad" ]; then
  echo "installed headers include paths outside the kalto/ prefix:" >&2
  echo "$bad" >&2
  faults=1
fi

# A program's own headers of the same names, searched first: an installed
# header that reached one of them would stop at its #error.
decoy="$(mktemp -d)"
trap 'rm -rf "$decoy"' EXIT
for h in $installed; do
  mkdir -p "$decoy/$(dirname "$h")"
  echo "#error a program header of the same name, $h, was included" >"$decoy/$h"
done
for h in $installed; do
  if ! out="$(echo "#include <kalto/$h>" |
    "$cxx" -std=c++20 -fsyntax-only -x c++ -I "$decoy" -I "$prefix/include" - 2>&1)"; then
    echo "installed header kalto/$h does not compile on its own: $(grep -m1 'error' <<<"$out")" >&2
    faults=1
  fi
done
exit "$faults"
