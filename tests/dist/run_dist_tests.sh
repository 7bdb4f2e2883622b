#!/usr/bin/env bash
# Tests of the shipped binaries, where they will run:
#   - every target's programs are stripped static binaries of its machine
#     (no interpreter);
#   - --version and --help answer and leave the current directory alone;
#   - a static crashing helper still writes its crash report and exits 193;
#   - the x86-64 wrapper runs a real job inside an empty root (chroot: only
#     the wrapper, a static task and the slot files, no C library at all);
#   - the arm64 and armhf wrappers under qemu-user, and the i686 one on the
#     host itself, run with kalto_client as their peer: status reports,
#     suspend and resume, the output archive, a quit and a restart from the
#     checkpoint (the targets' runs go side by side);
#   - the release archives unpack to their layout and match SHA256SUMS.
#
#   tests/dist/run_dist_tests.sh REPO
#
# REPO holds build/dist and build/dist-{aarch64,armhf,i686} (all targets
# built) and dist/ (written by scripts/release). Prints one line per check;
# exits non-zero when any check failed.
set -uo pipefail
repo="$(cd "${1:?usage: run_dist_tests.sh REPO}" && pwd)"
x86="$repo/build/dist/bin"
# arch:build tree:what file(1) says of its machine:emulator (none: the host
# runs it)
targets=(
  "x86_64:dist:x86-64:"
  "aarch64:dist-aarch64:ARM aarch64:qemu-aarch64-static"
  "armhf:dist-armhf:ARM, EABI5:qemu-arm-static"
  "i686:dist-i686:Intel 80386:"
)

work="$(mktemp -d "${TMPDIR:-/tmp}/kalto_dist_tests.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

pass() { echo "ok    $*"; }
fail() {
  echo "FAIL  $*"
  failures=$((failures + 1))
}
skip() { echo "skip  $*"; }

# target_fields ENTRY: sets arch, bin, machine and emulator from an entry
# of targets.
target_fields() {
  IFS=: read -r arch tree machine emulator <<<"$1"
  bin="$repo/build/$tree/bin"
}

# run_on ARCH PROGRAM ARGS...: runs a program of that target (under qemu
# when the host cannot).
run_on() {
  local a="$1"
  shift
  case "$a" in
    aarch64) qemu-aarch64-static "$@" ;;
    armhf) qemu-arm-static "$@" ;;
    *) "$@" ;;
  esac
}

missing_emulator=""
for t in "${targets[@]}"; do
  target_fields "$t"
  if [ -n "$emulator" ] && ! command -v "$emulator" >/dev/null; then
    fail "$emulator is missing (scripts/bootstrap installs it)"
    missing_emulator="$missing_emulator $arch"
  fi
done
runnable() { [[ " $missing_emulator " != *" $1 "* ]]; }

# ---- what the binaries are ----

for t in "${targets[@]}"; do
  target_fields "$t"
  dir="$bin"
  for prog in kalto_wrapper kalto_client dist_task dist_crash_helper; do
    what="$(file -b "$dir/$prog" 2>&1)"
    case "$what" in
      *"$machine"*"statically linked"*stripped*)
        if readelf -lW "$dir/$prog" | grep -qE '^\s*(INTERP|DYNAMIC)\b'; then
          fail "$arch $prog has a program interpreter or a dynamic section"
        else
          pass "$arch $prog is a stripped static $machine binary"
        fi
        ;;
      *) fail "$arch $prog is not a stripped static $machine binary: $what" ;;
    esac
  done
done

# ---- --version and --help ----

# check_info LABEL EXPECTED_FIRST_LINE COMMAND...: exit 0, the first line as
# expected, and an empty scratch directory stays empty.
check_info() {
  local label="$1" expected="$2"
  shift 2
  local cwd="$work/info"
  rm -rf "$cwd" && mkdir "$cwd"
  local out rc=0
  out="$(cd "$cwd" && "$@" 2>&1)" || rc=$?
  local left
  left="$(ls -A "$cwd")"
  if [ "$rc" -ne 0 ]; then
    fail "$label: exit status $rc: $out"
  elif [ "$(head -n1 <<<"$out")" != "$expected" ]; then
    fail "$label: first line \"$(head -n1 <<<"$out")\", expected \"$expected\""
  elif [ -n "$left" ]; then
    fail "$label: left in the current directory: $left"
  else
    pass "$label"
  fi
}

version="$(sed -n 's/^#define KALTO_VERSION "\(.*\)"$/\1/p' "$repo/build/dist/generated/kalto_version.h")"
usage="usage: kalto_wrapper [--nthreads N] [ARGUMENT...]"
for t in "${targets[@]}"; do
  target_fields "$t"
  runnable "$arch" || continue
  check_info "$arch kalto_wrapper --version" "kalto_wrapper $version (linux-$arch)" run_on "$arch" "$bin/kalto_wrapper" --version
  check_info "$arch kalto_client --version" "kalto_client $version (linux-$arch)" run_on "$arch" "$bin/kalto_client" --version
  check_info "$arch kalto_wrapper --help" "$usage" run_on "$arch" "$bin/kalto_wrapper" --help
done
# Only as the sole argument: otherwise it is an ordinary job argument, and
# the wrapper runs the job (here: there is none, so it fails to parse it).
mkdir "$work/noflag"
rc=0
(cd "$work/noflag" && timeout 30 "$x86/kalto_wrapper" --help extra >/dev/null 2>&1) || rc=$?
if [ "$rc" -ne 0 ] && grep -q "can't parse job file" "$work/noflag/stderr.txt" 2>/dev/null; then
  pass "x86-64 kalto_wrapper --help with other arguments runs the job"
else
  fail "x86-64 kalto_wrapper --help with other arguments: exit $rc, no job-file message"
fi

# ---- the crash report of a static program ----

# check_crash LABEL COMMAND...: the report's parts and exit status 193.
check_crash() {
  local label="$1"
  shift
  local cwd="$work/crash"
  rm -rf "$cwd" && mkdir "$cwd"
  local rc=0
  (cd "$cwd" && "$@" segv >/dev/null 2>&1) || rc=$?
  local report missing=""
  report="$(cat "$cwd/stderr.txt" 2>/dev/null)"
  for part in "SIGSEGV: segmentation violation" "Crashed executable name:" \
    "Registers of the crashing thread" "Loaded images:"; do
    grep -qF "$part" <<<"$report" || missing="$missing \"$part\""
  done
  grep -qE '^\[0x[0-9a-f]+\]' <<<"$report" || missing="$missing \"a stack frame\""
  if [ "$rc" -ne 193 ]; then
    fail "$label: exit status $rc, expected 193"
  elif [ -n "$missing" ]; then
    fail "$label: the report lacks$missing"
  else
    pass "$label"
  fi
}

for t in "${targets[@]}"; do
  target_fields "$t"
  runnable "$arch" || continue
  check_crash "$arch static crash report and 193${emulator:+ (qemu)}" run_on "$arch" "$bin/dist_crash_helper"
done

# ---- a real job in an empty root ----

empty_root_job() {
  local root="$work/root"
  mkdir -p "$root"
  cp "$x86/kalto_wrapper" "$x86/dist_task" "$root/"
  printf 'alpha\nbeta\n' >"$work/words.txt"
  (cd "$work" && zip -q -X "$root/input.zip" words.txt)
  cat >"$root/job.xml" <<'XML'
<job_desc>
<unzip_input><zipfilename>input.zip</zipfilename></unzip_input>
<task><application>/dist_task</application><command_line>copy words.txt out_words.txt</command_line></task>
<task><application>/dist_task</application><command_line>write out_note.txt second</command_line></task>
<zip_output><zipfilename>out.zip</zipfilename><filename>^out_</filename></zip_output>
</job_desc>
XML
  local err rc=0
  # The root is the slot: the wrapper starts in it, as in a slot directory.
  err="$(timeout 60 chroot "$root" /kalto_wrapper 2>&1)" || rc=$?
  if [ "$rc" -ne 0 ] && grep -q "Operation not permitted" <<<"$err"; then
    skip "empty root: chroot is not permitted here"
    return
  fi
  local members
  members="$(unzip -Z1 "$root/out.zip" 2>/dev/null | sort | tr '\n' ' ')"
  if [ "$rc" -ne 0 ]; then
    fail "empty root: the wrapper exited with $rc: $err $(cat "$root/stderr.txt" 2>/dev/null)"
  elif [ "$members" != "out_note.txt out_words.txt " ]; then
    fail "empty root: out.zip holds \"$members\""
  elif [ "$(unzip -p "$root/out.zip" out_words.txt)" != "$(printf 'ALPHA\nBETA')" ]; then
    fail "empty root: out_words.txt is not the processed input"
  elif ! grep -q "called kalto_finish" "$root/stderr.txt"; then
    fail "empty root: no finish in stderr.txt"
  else
    pass "x86-64 wrapper runs a two-task job with archives in an empty root"
  fi
}

if [ "$(id -u)" -ne 0 ]; then
  skip "empty root: chroot needs root (run as root to include it)"
else
  empty_root_job
fi

# ---- every other target's wrapper with kalto_client as its peer ----

# The tasks are host scripts: the kernel runs them natively.
make_qemu_job() {
  local job="$1"
  mkdir -p "$job"
  # tick.sh FILE N: appends a time stamp to FILE N times, 0.2 s apart,
  # writing the fraction done to frac.txt; then writes out_ticks.dat.
  cat >"$job/tick.sh" <<'SH'
#!/bin/sh
i=0
while [ "$i" -lt "$2" ]; do
  i=$((i + 1))
  date +%s.%N >>"$1"
  echo "$i $2" | awk '{ print $1 / $2 }' >frac.txt
  sleep 0.2
done
echo "$2" >out_ticks.dat
SH
  # count.sh N: counts to N, one step every 0.3 s, keeping its count in
  # state.txt (its checkpoint) and resuming from it; notes each start.
  cat >"$job/count.sh" <<'SH'
#!/bin/sh
i=0
[ -f state.txt ] && i=$(cat state.txt)
echo "start $i" >>starts.txt
while [ "$i" -lt "$1" ]; do
  i=$((i + 1))
  sleep 0.3
  echo "$i" >state.tmp && mv state.tmp state.txt
done
echo "$i" >out_count.dat
SH
  chmod +x "$job/tick.sh" "$job/count.sh"
}

# wrapper_script ARCH: a program that starts that target's wrapper (under
# qemu where the host cannot run it), for kalto_client's --app.
wrapper_script() {
  local a="$1" bin="$2" wrap="$work/wrapper-$1.sh"
  case "$a" in
    aarch64) printf '#!/bin/sh\nexec qemu-aarch64-static %s "$@"\n' "$bin/kalto_wrapper" >"$wrap" ;;
    armhf) printf '#!/bin/sh\nexec qemu-arm-static %s "$@"\n' "$bin/kalto_wrapper" >"$wrap" ;;
    *) printf '#!/bin/sh\nexec %s "$@"\n' "$bin/kalto_wrapper" >"$wrap" ;;
  esac
  chmod +x "$wrap"
  echo "$wrap"
}

# peer_run_suspend ARCH WRAPPER: a suspend at 2 s, a resume at 4 s, then to
# the end.
peer_run_suspend() {
  local a="$1" wrap="$2" job="$work/$1-job1" where="$1 wrapper${3:+ $3}"
  make_qemu_job "$job"
  cat >"$job/job.xml" <<'XML'
<job_desc>
<task><application>tick.sh</application><command_line>ticks.txt 20</command_line><fraction_done_filename>frac.txt</fraction_done_filename></task>
<zip_output><zipfilename>result.zip</zipfilename><filename>^out_</filename></zip_output>
</job_desc>
XML
  local slot="$work/$a-slot1" out rc=0
  out="$(timeout 120 "$x86/kalto_client" --app "$wrap" --slot "$slot" --project-dir "$work/$a-proj1" \
    --suspend-at 2 --resume-at 4 --progress-interval 0.5 "$job" 2>&1)" || rc=$?
  local gap ticks
  ticks="$(wc -l <"$slot/ticks.txt" 2>/dev/null || echo 0)"
  gap="$(awk 'NR > 1 { d = $1 - p; if (d > m) m = d } { p = $1 } END { printf "%.1f", m }' "$slot/ticks.txt" 2>/dev/null)"
  if [ "$rc" -ne 0 ] || ! grep -q "application ended: exit status 0: finished" <<<"$out"; then
    fail "$where run 1: kalto_client exited with $rc: $(tail -n 5 <<<"$out")"
  elif ! grep -qE 'progress [0-9.]+%  cpu [0-9.]+ s' <<<"$out"; then
    fail "$where run 1: no status report arrived"
  elif ! grep -q "suspended" <<<"$out" || ! awk -v g="$gap" 'BEGIN { exit !(g >= 1.5) }'; then
    fail "$where run 1: the suspend did not stop the task (largest gap between ticks ${gap:-?} s)"
  elif [ "$ticks" -ne 20 ]; then
    fail "$where run 1: the task did not continue after the resume ($ticks of 20 ticks)"
  elif ! grep -q "output archive result.zip (1 file):" <<<"$out" ||
    [ "$(unzip -p "$slot/result.zip" out_ticks.dat 2>/dev/null)" != "20" ]; then
    fail "$where run 1: result.zip does not hold out_ticks.dat: $(grep -A2 'output archive' <<<"$out")"
  else
    pass "$where: reports, suspend stops the task ($gap s), resume, exit 0, archive"
  fi
}

# peer_run_restart ARCH WRAPPER: a quit in the middle of the second task,
# then a restart in the same slot that skips the first task and resumes the
# second from its checkpoint.
peer_run_restart() {
  local a="$1" wrap="$2" job="$work/$1-job2" where="$1 wrapper${3:+ $3}"
  make_qemu_job "$job"
  cat >"$job/job.xml" <<'XML'
<job_desc>
<task><application>tick.sh</application><command_line>first.txt 2</command_line></task>
<task><application>count.sh</application><command_line>15</command_line><checkpoint_filename>state.txt</checkpoint_filename></task>
<zip_output><zipfilename>result.zip</zipfilename><filename>^out_count</filename></zip_output>
</job_desc>
XML
  local slot="$work/$a-slot2" out rc=0
  out="$(timeout 120 "$x86/kalto_client" --app "$wrap" --slot "$slot" --project-dir "$work/$a-proj2" \
    --quit-at 4 --restart-after-quit --progress-interval 0.5 "$job" 2>&1)" || rc=$?
  local starts first
  starts="$(cat "$slot/starts.txt" 2>/dev/null | tr '\n' ' ')"
  first="$(wc -l <"$slot/first.txt" 2>/dev/null || echo 0)"
  if [ "$rc" -ne 0 ] || ! grep -q "exit status 0: finished" <<<"$out"; then
    fail "$where run 2: kalto_client exited with $rc: $(tail -n 5 <<<"$out")"
  elif ! grep -q "exit status 0: quit on request" <<<"$out"; then
    fail "$where run 2: the wrapper did not quit on request"
  elif [ "$first" -ne 2 ]; then
    fail "$where run 2: the finished first task ran again ($first ticks)"
  elif ! [[ "$starts" =~ ^start\ 0\ start\ ([1-9][0-9]*)\ $ ]]; then
    fail "$where run 2: the second task did not restart from its checkpoint (starts: $starts)"
  elif [ "$(unzip -p "$slot/result.zip" out_count.dat 2>/dev/null)" != "15" ]; then
    fail "$where run 2: result.zip does not hold the finished count"
  else
    pass "$where: quit, restart from the checkpoint ($starts), exit 0"
  fi
}

# The runs only wait on the clock: all of them go at once, each writing its
# lines to a file of its own, shown in order afterwards.
runs=()
for t in "${targets[@]}"; do
  target_fields "$t"
  [ "$arch" = x86_64 ] && continue # the integration tests run it with the client
  runnable "$arch" || continue
  wrap="$(wrapper_script "$arch" "$bin")"
  how="${emulator:+under qemu}"
  for run in suspend restart; do
    (peer_run_$run "$arch" "$wrap" "$how" >"$work/$arch-$run.result") &
    runs+=("$work/$arch-$run.result")
  done
done
wait
for r in "${runs[@]}"; do
  cat "$r"
  failures=$((failures + $(grep -c '^FAIL' "$r")))
done

# ---- the release archives ----

if [ ! -f "$repo/dist/SHA256SUMS" ]; then
  fail "no dist/SHA256SUMS (scripts/release writes it)"
else
  if (cd "$repo/dist" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
    pass "dist/SHA256SUMS matches the archives"
  else
    fail "dist/SHA256SUMS does not match the archives"
  fi
  for t in "${targets[@]}"; do
    target_fields "$t"
    name="kalto-$version-linux-$arch"
    unpack="$work/unpack-$arch"
    built="$bin"
    mkdir -p "$unpack"
    if ! grep -q " $name.tar.gz\$" "$repo/dist/SHA256SUMS"; then
      fail "SHA256SUMS does not cover $name.tar.gz"
    elif ! tar -C "$unpack" -xzf "$repo/dist/$name.tar.gz" 2>/dev/null; then
      fail "$name.tar.gz does not unpack"
    else
      layout="$(cd "$unpack" && find . -type f | sort | tr '\n' ' ')"
      want="./$name/README.md ./$name/bin/kalto_client ./$name/bin/kalto_wrapper ./$name/docs/job-file.md "
      if [ "$layout" != "$want" ] || [ "$(ls -A "$unpack")" != "$name" ]; then
        fail "$name.tar.gz holds: $layout"
      elif ! cmp -s "$unpack/$name/bin/kalto_wrapper" "$built/kalto_wrapper"; then
        fail "$name.tar.gz holds another kalto_wrapper than the build"
      elif [ ! -x "$unpack/$name/bin/kalto_wrapper" ] || [ ! -x "$unpack/$name/bin/kalto_client" ]; then
        fail "$name.tar.gz: the programs are not executable"
      elif grep -Eq '(scripts|examples|build)/' "$unpack/$name/README.md"; then
        # The archive's README may speak only of what the archive holds.
        fail "$name.tar.gz: README.md points at folders the archive does not hold"
      else
        pass "$name.tar.gz unpacks to $name/ with bin/, README.md and docs/job-file.md"
      fi
    fi
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "dist tests: $failures failed"
  exit 1
fi
echo "dist tests: all passed"
