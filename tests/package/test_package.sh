#!/usr/bin/env bash
# The package for the board, tested as the board would use it.
#
#   tests/package/test_package.sh TARBALL        (scripts/test-package runs it)
#
# - contents: exactly the package's files, owned by root, no directories; the
#   manifests (inside and beside) match every file; the program is the
#   stripped ARM soft-float build the project's checks cover, statically
#   linked (no program interpreter, no shared libraries), and INSTALL and the
#   start script name the oldest kernel its C library takes;
# - on a simulated board, under dash and under BusyBox (its sh and applets):
#   the tarball unpacked into the board's root leaves the board's own files
#   alone; the start script brings the ARM program up under qemu-arm, with no
#   library prefix (no -L, no QEMU_LD_PREFIX), and it
#   answers on the bus; SIGKILL gets it restarted and answering again, status
#   shows one restart; with debug mode on the log file never passes its cap;
#   from a tree without a tag the package is named after the version the
#   program answers;
#   stop leaves no process of the package;
# - a program that exits at once is restarted after growing pauses; missing
#   board files are reported; the console goes through logger where it is;
# - a program that cannot run on the board (one for x86-64, a corrupt file, a
#   cut ELF header, a dynamic one whose loader is missing) is refused by
#   start with the reason and nothing is started; restart with such a
#   program keeps the running one.
# Environment: VANTREL_HOST_BIN  the host build's programs (default build/bin),
#              VANTREL_ARM_BIN   the ARM build's programs (default build-arm/bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
tarball=$(cd "$(dirname "${1:?usage: test_package.sh TARBALL}")" && pwd)/$(basename "$1")
pkgname=$(basename "$tarball" .tar.gz)
hostbin=${VANTREL_HOST_BIN:-$top/build/bin}
armbin=${VANTREL_ARM_BIN:-$top/build-arm/bin}
# The program is static: the emulator gets no library prefix, and none
# from the environment either.
qemu="qemu-arm -cpu pxa250"
unset QEMU_LD_PREFIX
cap=1024      # the log's cap in the board tests, bytes

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-pkgtest-XXXXXX")
cleanup() {
  set +e
  # Whatever a failed scenario left: its package (by the start script), its
  # simulated board, and then any process still started under this test's
  # directory (a board's root in its environment).
  local r p pid d
  for r in "$work"/*/root; do
    [ -f "$r/etc/init.d/vantrel-accy" ] && VANTREL_ROOT=$r sh "$r/etc/init.d/vantrel-accy" stop >/dev/null 2>&1
  done
  for p in "$work"/*/sim.pid; do
    [ -f "$p" ] || continue
    pid=$(cat "$p")
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 30); do
      runs "$pid" || break
      sleep 0.1
    done
  done
  for d in /proc/[0-9]*; do
    if grep -qzE "^VANTREL_ROOT=$work/" "$d/environ" 2>/dev/null; then
      kill -KILL "${d#/proc/}" 2>/dev/null
    fi
  done
  if [ -n "${VANTREL_KEEP_PKGTEST:-}" ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

say() { echo "   [$scenario] $*"; }
fail() {
  echo "FAIL [$scenario]: $*"
  exit 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Polls "$@" every 0.1 s until it succeeds or $1 seconds pass.
wait_until() {
  local limit=$1
  shift
  local t0=$SECONDS
  until "$@"; do
    [ $((SECONDS - t0)) -ge "$limit" ] && return 1
    sleep 0.1
  done
}

# True while process $1 runs (one that has ended but is not reaped yet by
# whoever adopted it does not count).
runs() {
  local st
  st=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  st=${st##*) }
  case $st in Z* | X*) return 1 ;; esac
  return 0
}

gone() { ! runs "$1"; }

# Processes that belong to board root $1 (its path in their environment or
# command line), apart from the pids given after it.
leftovers() {
  local root=$1 d p
  shift
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    case " $* $$ $BASHPID " in *" $p "*) continue ;; esac
    if grep -qzxF "VANTREL_ROOT=$root" "$d/environ" 2>/dev/null || grep -qzF "$root/" "$d/cmdline" 2>/dev/null; then
      echo "$p $(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)"
    fi
  done
}

# --- Contents ---------------------------------------------------------------
contents() {
  scenario=contents
  local listing expected
  listing=$(tar -tvzf "$tarball")
  expected="etc/init.d/vantrel-accy
etc/rc5.d/S99vantrel-accy
home/root/vantrel-accy
usr/lib/vantrel-accy/common.sh
usr/lib/vantrel-accy/supervise
usr/share/doc/vantrel-accy/INSTALL
usr/share/doc/vantrel-accy/MANIFEST"
  [ "$(tar -tzf "$tarball")" = "$expected" ] || fail "unexpected entries:
$(tar -tzf "$tarball")"
  echo "$listing" | awk '$2 != "0/0" { exit 1 }' || fail "an entry not owned by root: $listing"
  echo "$listing" | grep -q '^lrwxrwxrwx .* etc/rc5.d/S99vantrel-accy -> \.\./init\.d/vantrel-accy$' ||
    fail "no boot link: $listing"
  echo "$listing" | grep -q '^-rwxr-xr-x .* etc/init.d/vantrel-accy$' || fail "start script not executable"
  echo "$listing" | grep -q '^-rw-r--r-- .* usr/lib/vantrel-accy/common.sh$' || fail "common.sh not a plain readable file"

  local u=$work/unpacked
  mkdir -p "$u"
  tar -xzf "$tarball" -C "$u"
  local doc=$u/usr/share/doc/vantrel-accy
  cmp -s "$doc/MANIFEST" "$(dirname "$tarball")/$pkgname.MANIFEST" || fail "the manifests inside and beside differ"
  cmp -s "$doc/INSTALL" "$(dirname "$tarball")/$pkgname.INSTALL" || fail "the INSTALL texts inside and beside differ"
  grep -qF "tar -xzf $pkgname.tar.gz -C /" "$doc/INSTALL" || fail "INSTALL does not say how to unpack"
  grep -qF "/etc/init.d/vantrel-accy start" "$doc/INSTALL" || fail "INSTALL does not say how to start"

  # Every file but the manifest itself is listed with its size and sum.
  local listed=0 path size sum rest
  while read -r path size sum rest; do
    case $path in /*) ;; *) continue ;; esac
    listed=$((listed + 1))
    if [ "$size" = "->" ]; then
      [ "$(readlink "$u$path")" = "$sum" ] || fail "$path: link target differs from the manifest"
      continue
    fi
    [ -f "$u$path" ] || fail "$path: listed, not in the tarball"
    [ "$(stat -c %s "$u$path")" = "$size" ] || fail "$path: size differs from the manifest"
    [ "$(sha256sum "$u$path" | cut -d' ' -f1)" = "$sum" ] || fail "$path: SHA-256 differs from the manifest"
  done <"$doc/MANIFEST"
  [ "$listed" -eq 6 ] || fail "the manifest lists $listed paths, not 6"
  # The check the INSTALL text gives for the board.
  (cd "$u" && awk '$1 ~ /^\// && $2 != "->" {print $3 "  ." $1}' "$doc/MANIFEST" | sha256sum -c --quiet) ||
    fail "sha256sum -c on the manifest failed"

  # The program: the ARM soft-float build, stripped, and exactly the build's
  # checked program with its symbols stripped.
  local prog=$u/home/root/vantrel-accy
  local header
  header=$(arm-linux-gnueabi-readelf -h "$prog")
  echo "$header" | grep -q 'Class: *ELF32' || fail "not a 32-bit program"
  echo "$header" | grep -q 'Machine: *ARM' || fail "not an ARM program"
  echo "$header" | grep -q 'soft-float ABI' || fail "not the soft-float ABI: $header"
  arm-linux-gnueabi-readelf -S "$prog" | grep -q '\.symtab' && fail "the program is not stripped"
  # The check tells the C library's HWCAP-guarded functions apart by their
  # symbols: it runs on the build's program, of which the packaged one is the
  # stripped copy.
  cmake -DOBJDUMP=arm-linux-gnueabi-objdump -DREADELF=arm-linux-gnueabi-readelf -DFILE="$armbin/vantrel-accy" \
    -P "$top/cmake/check-softfloat.cmake" >"$work/softfloat.log" 2>&1 || fail "$(cat "$work/softfloat.log")"
  arm-linux-gnueabi-strip -o "$work/stripped" "$armbin/vantrel-accy"
  cmp -s "$work/stripped" "$prog" || fail "the packaged program is not the stripped $armbin/vantrel-accy"

  # Static: no program interpreter, no dynamic section, nothing needed from
  # the board's C library.
  arm-linux-gnueabi-readelf -l "$prog" | grep -q INTERP && fail "the program has a program interpreter"
  arm-linux-gnueabi-readelf -d "$prog" | grep -q 'There is no dynamic section' ||
    fail "the program has a dynamic section: $(arm-linux-gnueabi-readelf -d "$prog" | grep NEEDED)"
  local kind kernel floor
  kind=$(file -b "$prog")
  case $kind in *"statically linked"*) ;; *) fail "file says: $kind" ;; esac
  kernel=$(echo "$kind" | sed -n 's/.*for GNU\/Linux \([0-9][0-9.]*\).*/\1/p')
  [ -n "$kernel" ] || fail "file names no oldest kernel: $kind"
  grep -qF "Linux $kernel or newer" "$doc/INSTALL" || fail "INSTALL does not name Linux $kernel: $(cat "$doc/INSTALL")"
  floor=$(sed -n 's/^kernel_floor_major=\([0-9]*\)$/\1/p; s/^kernel_floor_minor=\([0-9]*\)$/.\1/p' \
    "$u/etc/init.d/vantrel-accy" | tr -d '\n')
  case $kernel in "$floor" | "$floor".*) ;; *) fail "the start script's kernel floor $floor is not $kernel" ;; esac
  say "ok: 6 entries, manifests match, stripped static ARM soft-float program ($(stat -c %s "$prog") bytes)," \
    "Linux $kernel or newer"
}

# --- The board --------------------------------------------------------------
# A board whose serial port exists before the program starts, as on the real
# one: the simulator's device is only a holder of the port.
start_board() {
  local dir=$1
  mkdir -p "$dir/root"
  "$hostbin/vantrel-sim" --root "$dir/root" --quiet --device-cmd "$here/hold-port" >"$dir/sim.out" 2>&1 &
  echo $! >"$dir/sim.pid"
  wait_until 20 grep -q 'ready' "$dir/sim.out" || fail "the simulated board did not come up: $(cat "$dir/sim.out")"
}

stop_board() {
  local dir=$1 pid
  pid=$(cat "$dir/sim.pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$dir/sim.pid"
}

board_sums() {
  (cd "$1" && find etc home bin -type f | LC_ALL=C sort | xargs sha256sum)
}

answers() { "$hostbin/vantrel" --port "$root/host-tty" --timeout 500 status >/dev/null 2>&1; }
answers_new() {  # answers, and through a program other than pid $1
  local p
  p=$(cat "$run/program.pid" 2>/dev/null) || return 1
  [ -n "$p" ] && [ "$p" != "$1" ] && answers
}

on_board() {  # on_board NAME SHELL PATH-for-the-start-script
  scenario=$1
  local shell=$2 dir=$work/$1
  root=$dir/root
  run=$root/var/run/vantrel-accy
  local log=$root/var/log/vantrel-accy.log
  start_board "$dir"
  local simpid holder
  simpid=$(cat "$dir/sim.pid")
  holder=$(cat "$root/run/device.pid")

  local before
  before=$(board_sums "$root")
  tar -xzf "$tarball" -C "$root"
  [ "$(board_sums "$root" | grep -v -e 'home/root/vantrel-accy$' -e 'etc/init.d/vantrel-accy$')" = "$before" ] ||
    fail "unpacking the package changed the board's own files"

  local env=(env PATH="$3" VANTREL_ROOT="$root" VANTREL_EMULATOR="$qemu" VANTREL_SH="$shell" VANTREL_LOG=file
    VANTREL_LOG_MAX="$cap" VANTREL_BACKOFF_MAX=4)
  # shellcheck disable=SC2206 # the shell may be words ("busybox sh")
  local init=("${env[@]}" $shell "$root/etc/init.d/vantrel-accy")
  local out t0
  t0=$(now)
  out=$("${init[@]}" start 2>&1) || fail "start failed: $out"
  case $out in *started*) ;; *) fail "start said: $out" ;; esac
  case $out in *missing*) fail "start reports missing files on a complete board: $out" ;; esac
  wait_until 60 answers || fail "the device does not answer after start; log: $(cat "$log")"
  say "answers $(since "$t0") s after start"
  # Without a tag the package is named after the version the program
  # itself answers (major.minor.build).
  local version firmware
  version=$("$hostbin/vantrel" --port "$root/host-tty" version) || fail "version failed: $version"
  firmware=$(echo "$version" | sed -n 's/^version \([0-9]*\.[0-9]*\) build \([0-9]*\)$/\1.\2/p')
  [ -n "$firmware" ] || fail "version said: $version"
  if ! git -C "$top" describe --tags >/dev/null 2>&1; then
    case $pkgname in
      "vantrel-accy-$firmware-g"*-armel | "vantrel-accy-$firmware-armel") ;;
      *) fail "the package $pkgname, from a tree without a tag, is not named after version $firmware" ;;
    esac
  fi
  out=$("${init[@]}" status) || fail "status after start: $out"
  echo "$out" | grep -q "running (pid [0-9]*) since 20.*; restarts: 0;" || fail "status after start: $out"
  grep -q '^VantrelAccy App: ' "$log" && grep -q '^>Aux_Init' "$log" || fail "the console is not in the log: $(cat "$log")"
  local sup
  sup=$(cat "$run/supervisor.pid")
  out=$("${init[@]}" start 2>&1) || fail "a second start failed: $out"
  [ "$out" = "vantrel-accy: already running (supervisor pid $sup)" ] || fail "a second start said: $out"

  local pid
  pid=$(cat "$run/program.pid")
  grep -qzxF "$root/home/root/vantrel-accy" "/proc/$pid/cmdline" || fail "program.pid does not name the program"
  kill -KILL "$pid"
  t0=$(now)
  wait_until 20 answers_new "$pid" || fail "no answer after the program was killed; log: $(cat "$log")"
  say "answers again $(since "$t0") s after SIGKILL"
  out=$("${init[@]}" status) || fail "status after the restart: $out"
  echo "$out" | grep -q "running (pid [0-9]*) since .*; restarts: 1;" || fail "status after the restart: $out"
  # The current file first: a turn-over between the two reads then cannot
  # hide a line.
  ended() { cat "$log" "$log.1" 2>/dev/null | grep -q "program (pid $pid) ended on signal 9 (KILL)"; }
  wait_until 3 ended || fail "the log does not say how the program ended"

  # Debug mode on, then requests until the log has turned over a few times;
  # the file never passes its cap.
  "$hostbin/vantrel" --port "$root/host-tty" debug on >/dev/null || fail "debug on failed"
  local i size most=0
  for i in $(seq 1 60); do
    "$hostbin/vantrel" --port "$root/host-tty" status >/dev/null || fail "request $i failed"
    size=$(stat -c %s "$log")
    [ "$size" -gt "$most" ] && most=$size
    [ "$size" -le "$cap" ] || fail "the log has $size bytes, more than its cap of $cap"
  done
  [ -f "$log.1" ] || fail "the log never turned over"
  [ "$(stat -c %s "$log.1")" -le "$cap" ] || fail "the previous generation passes the cap"
  [ -e "$log.2" ] && fail "more than one previous generation"
  wait_until 3 grep -q '>  AuxIn_DoCmd: AIS_GETSTATUS' "$log" || fail "recent console lines are not in the log"
  # The program's commands found the board's own stand-ins (its PATH).
  grep -qxF 'rm /mnt/loop/*' "$root/commands.log" || fail "debug mode's house cleaning did not reach the board"
  say "log at most $most of $cap bytes over 60 requests in debug mode, one previous generation"

  local sink
  sup=$(cat "$run/supervisor.pid")
  sink=$(cat "$run/sink.pid")
  pid=$(cat "$run/program.pid")
  t0=$(now)
  out=$("${init[@]}" stop) || fail "stop failed: $out"
  [ "$out" = "vantrel-accy: stopped" ] || fail "stop said: $out"
  say "stopped in $(since "$t0") s"
  for p in "$sup" "$pid" "$sink"; do
    runs "$p" && fail "pid $p still runs after stop: $(cat "/proc/$p/stat")"
  done
  local left
  left=$(leftovers "$root" "$simpid" "$holder")
  [ -z "$left" ] || fail "left running after stop: $left"
  tail -n 1 "$log" | grep -q 'supervisor: .* stopped$' || fail "the log lost its last line: $(tail -n 3 "$log")"
  out=$("${init[@]}" status) && fail "status after stop succeeded: $out"
  [ "$out" = "vantrel-accy: not running" ] || fail "status after stop: $out"
  stop_board "$dir"
  say "ok"
}

# --- A program that exits at once, on an incomplete board --------------------
quick_exit() {
  scenario=quick-exit
  local dir=$work/quick-exit
  root=$dir/root
  run=$root/var/run/vantrel-accy
  local log=$root/var/log/vantrel-accy.log
  mkdir -p "$root"
  tar -xzf "$tarball" -C "$root"
  printf '#!/bin/sh\necho "giving up at once"\nexit 3\n' >"$root/home/root/vantrel-accy"
  local init=(env VANTREL_ROOT="$root" VANTREL_LOG=file VANTREL_BACKOFF_MIN=1 VANTREL_BACKOFF_MAX=4
    dash "$root/etc/init.d/vantrel-accy")
  local out
  out=$("${init[@]}" start 2>&1) || fail "start failed: $out"
  local f
  for f in /dev/ttyS2 /sys/class/gpio/export /mnt/loop /home/root/morlith /etc/init.d/mount_to_local.sh; do
    echo "$out" | grep -qxF "vantrel-accy: missing on this board: $root$f" || fail "start does not report $f: $out"
  done
  wait_until 5 grep -q "missing on this board: $root/home/root/bootswap.sh" "$log" ||
    fail "the log does not report the missing files"

  sleep 9
  local starts pauses
  starts=$(grep -c 'supervisor: .* started ' "$log")
  pauses=$(sed -n 's/.*ended with exit status 3 after [0-9]* s; restarting in \([0-9]*\) s$/\1/p' "$log" | tr '\n' ' ')
  local rc=0
  out=$("${init[@]}" status) || rc=$?
  "${init[@]}" stop >/dev/null
  [ "$starts" -ge 3 ] && [ "$starts" -le 5 ] || fail "$starts starts in 9 s (pauses: $pauses)"
  case $pauses in "1 2 4 "*) ;; *) fail "pauses before the restarts: $pauses" ;; esac
  grep -q '^giving up at once$' "$log" || fail "the program's own output is not in the log"
  # status while the supervisor waits (or, by chance, while the program runs).
  # The run's length is counted in whole seconds of the clock: a run of a
  # few milliseconds across a second's turn shows as 1 s.
  echo "$out" | grep -q -e "not running: ended with exit status 3 after [01] s, to be restarted; restarts: [0-9]" \
    -e "running (pid" || fail "status while restarting: $out (rc $rc)"
  local left
  left=$(leftovers "$root")
  [ -z "$left" ] || fail "left running after stop: $left"
  say "ok: $starts starts in 9 s, pauses $pauses"
}

# --- Syslog through logger, on BusyBox ---------------------------------------
through_logger() {
  scenario="logger"
  local dir=$work/logger
  root=$dir/root
  run=$root/var/run/vantrel-accy
  mkdir -p "$root" "$dir/logbin"
  tar -xzf "$tarball" -C "$root"
  # A program that keeps its command line (no exec), as the real one does.
  printf '#!/bin/sh\necho "console line one"\nwhile :; do sleep 0.2; done\n' >"$root/home/root/vantrel-accy"
  # A logger that records its arguments and what it is given.
  cat >"$dir/logbin/logger" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >"$dir/logger.args"
exec cat >>"$dir/logger.out"
EOF
  chmod +x "$dir/logbin/logger"
  local init=(env PATH="$dir/logbin:$bbpath" VANTREL_ROOT="$root" VANTREL_SH="busybox sh"
    busybox sh "$root/etc/init.d/vantrel-accy")
  local out
  out=$("${init[@]}" start 2>/dev/null) || fail "start failed: $out"
  wait_until 5 grep -q '^console line one$' "$dir/logger.out" 2>/dev/null || fail "nothing reached logger"
  [ "$(cat "$dir/logger.args")" = "-t vantrel-accy" ] || fail "logger was run with: $(cat "$dir/logger.args")"
  [ -e "$root/var/log/vantrel-accy.log" ] && fail "a log file was written although logger exists"
  local sup
  sup=$(cat "$run/supervisor.pid")
  "${init[@]}" restart >/dev/null 2>&1 || fail "restart failed"
  [ "$(cat "$run/supervisor.pid")" != "$sup" ] || fail "restart kept the old supervisor"
  runs "$sup" && fail "the old supervisor runs on after restart"
  wait_until 5 test "$(grep -c '^console line one$' "$dir/logger.out")" = 2 || fail "restart did not start the program anew"
  # A supervisor killed outright leaves its program; the next start ends it.
  local prog
  prog=$(cat "$run/program.pid")
  local killed
  killed=$(cat "$run/supervisor.pid")
  kill -KILL "$killed"
  wait_until 5 gone "$killed" || fail "the supervisor outlived SIGKILL"
  local rc=0
  out=$("${init[@]}" status 2>&1) || rc=$?
  [ $rc -eq 1 ] && echo "$out" | grep -q "running without its supervisor (pid $prog)" ||
    fail "status with the supervisor killed: $out (rc $rc)"
  "${init[@]}" start >/dev/null 2>&1 || fail "start after a killed supervisor failed"
  wait_until 5 test "$(grep -c '^console line one$' "$dir/logger.out")" = 3 || fail "the program was not started again"
  runs "$prog" && fail "the orphaned program runs beside the new one"
  "${init[@]}" stop >/dev/null || fail "stop failed"
  tail -n 1 "$dir/logger.out" | grep -q 'supervisor: .* stopped$' || fail "the last line did not reach logger"
  local left
  left=$(leftovers "$root")
  [ -z "$left" ] || fail "left running after stop: $left"
  say "ok"
}

# --- A log that cannot be written ---------------------------------------------
unwritable_log() {
  scenario=unwritable-log
  local dir=$work/unwritable-log
  root=$dir/root
  mkdir -p "$root"
  tar -xzf "$tarball" -C "$root"
  printf '#!/bin/sh\nwhile :; do echo "a console line"; sleep 0.1; done\n' >"$root/home/root/vantrel-accy"
  local init=(env VANTREL_ROOT="$root" VANTREL_LOG=file VANTREL_LOG_FILE=/proc/vantrel-none/vantrel-accy.log
    dash "$root/etc/init.d/vantrel-accy")
  # Started as boot starts it, through the link.
  env VANTREL_ROOT="$root" VANTREL_LOG=file VANTREL_LOG_FILE=/proc/vantrel-none/vantrel-accy.log \
    dash "$root/etc/rc5.d/S99vantrel-accy" start >/dev/null 2>&1 || fail "start through the boot link failed"
  sleep 2
  local out rc=0
  out=$("${init[@]}" status) || rc=$?
  "${init[@]}" stop >/dev/null
  [ $rc -eq 0 ] && echo "$out" | grep -q "running (pid [0-9]*) since .*; restarts: 0;" ||
    fail "the program does not keep running without a log: $out"
  local left
  left=$(leftovers "$root")
  [ -z "$left" ] || fail "left running after stop: $left"
  say "ok"
}

# --- A program that cannot run on the board -----------------------------------
# start refuses it with the reason and starts nothing (no supervisor that
# would restart it for ever); restart keeps a running program.
refused() {
  scenario=refused
  local dir=$work/refused
  root=$dir/root
  run=$root/var/run/vantrel-accy
  local log=$root/var/log/vantrel-accy.log
  mkdir -p "$root"
  tar -xzf "$tarball" -C "$root"
  local prog=$root/home/root/vantrel-accy
  local init=(env VANTREL_ROOT="$root" VANTREL_LOG=file VANTREL_EMULATOR="$qemu" dash "$root/etc/init.d/vantrel-accy")
  local out rc what
  # The same check with BusyBox's od, sh and uname, as such a board has them.
  cp "$hostbin/vantrel-accy" "$prog"
  rc=0
  out=$(env PATH="$bbpath" VANTREL_ROOT="$root" VANTREL_LOG=file busybox sh "$root/etc/init.d/vantrel-accy" start 2>&1) ||
    rc=$?
  [ $rc -eq 1 ] && echo "$out" | grep -q "refusing to start $prog: it is a program for x86-64, 64-bit" ||
    fail "start under BusyBox with an x86-64 program: exit $rc: $out"
  [ -e "$run/supervisor.pid" ] && fail "a supervisor was started under BusyBox for an x86-64 program"
  # A dynamically linked ARM program (the build's stx-extract) on a board
  # without its loader (no emulator, whose prefix would provide one).
  local loader
  loader=$(arm-linux-gnueabi-readelf -l "$armbin/stx-extract" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')
  if [ -n "$loader" ] && [ ! -e "$loader" ]; then
    cp "$armbin/stx-extract" "$prog"
    rc=0
    out=$(env VANTREL_ROOT="$root" VANTREL_LOG=file dash "$root/etc/init.d/vantrel-accy" start 2>&1) || rc=$?
    [ $rc -eq 1 ] && echo "$out" | grep -qF "linked dynamically and needs the loader $loader, which this board lacks" ||
      fail "start with a dynamic program whose loader is missing: exit $rc: $out"
    [ -e "$run/supervisor.pid" ] && fail "a supervisor was started for a program without its loader"
  fi
  for what in x86-64 corrupt cut; do
    case $what in
      x86-64) cp "$hostbin/vantrel-accy" "$prog" ;;
      corrupt) head -c 4096 /dev/urandom >"$prog" ;;
      cut) head -c 40 "$work/stripped" >"$prog" ;;
    esac
    rc=0
    out=$("${init[@]}" start 2>&1) || rc=$?
    [ $rc -eq 1 ] || fail "start of a $what program: exit $rc: $out"
    case $out in
      *"vantrel-accy: refusing to start $prog: "*"this board needs a 32-bit little-endian ARM EABI5"*) ;;
      *) fail "start of a $what program said: $out" ;;
    esac
    case $what:$out in
      x86-64:*"a program for x86-64, 64-bit"* | corrupt:*"no ELF header"* | cut:*"cut short (40 bytes)"*) ;;
      *) fail "start does not say what is wrong with a $what program: $out" ;;
    esac
    [ -e "$run/supervisor.pid" ] && fail "a supervisor was started for a $what program"
    [ -e "$log" ] && fail "a $what program was run: $(cat "$log")"
    [ -z "$(leftovers "$root")" ] || fail "left running after a refused start: $(leftovers "$root")"
  done
  say "ok: a program for x86-64, a corrupt file, a cut ELF header and a program without its loader are refused"

  # A running program stays when restart is given one that cannot run.
  printf '#!/bin/sh
while :; do sleep 0.2; done
' >"$prog"
  out=$("${init[@]}" start 2>&1) || fail "start of a script program failed: $out"
  local sup
  sup=$(cat "$run/supervisor.pid")
  cp "$hostbin/vantrel-accy" "$prog"
  rc=0
  out=$("${init[@]}" restart 2>&1) || rc=$?
  [ $rc -eq 1 ] && echo "$out" | grep -q "refusing to start" || fail "restart with an x86-64 program: exit $rc: $out"
  [ "$(cat "$run/supervisor.pid")" = "$sup" ] && runs "$sup" || fail "restart stopped the running program: $out"
  "${init[@]}" stop >/dev/null || fail "stop failed"
  local left
  left=$(leftovers "$root")
  [ -z "$left" ] || fail "left running after stop: $left"
  say "ok: restart with such a program keeps the running one"
}

# BusyBox as a board has it: its applets first on PATH (no killall: the
# simulated board brings its own), then the rest of this machine.
bbdir=$work/busybox
mkdir -p "$bbdir"
for a in sh cat date kill mkdir mkfifo mv rm sleep setsid tr grep wc printf id ln readlink sed logger od uname; do
  ln -s "$(command -v busybox)" "$bbdir/$a"
done
bbpath=$bbdir:$PATH

contents
pids=()
names=()
# Each scenario writes its lines to its own file; they run side by side.
(on_board dash dash "$PATH") >"$work/dash.out" 2>&1 &
pids+=($!) names+=(dash)
(on_board busybox "busybox sh" "$bbpath") >"$work/busybox.out" 2>&1 &
pids+=($!) names+=(busybox)
(quick_exit) >"$work/quick-exit.out" 2>&1 &
pids+=($!) names+=(quick-exit)
(through_logger) >"$work/logger.out" 2>&1 &
pids+=($!) names+=(logger)
(unwritable_log) >"$work/unwritable-log.out" 2>&1 &
pids+=($!) names+=(unwritable-log)
(refused) >"$work/refused.out" 2>&1 &
pids+=($!) names+=(refused)
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
  fi
  cat "$work/${names[$i]}.out"
done
[ $status -eq 0 ] && echo "   package tests passed"
exit $status
