# common.sh - what the start script (/etc/init.d/vantrel-accy) and the
# supervisor (/usr/lib/vantrel-accy/supervise) both use. Sourced by both from
# /usr/lib/vantrel-accy/common.sh (under VANTREL_ROOT on a simulated board);
# it only defines functions. POSIX sh: dash, BusyBox sh and bash run it.
# shellcheck shell=sh

# True while process $1 exists and has not ended (a child that ended but is
# not yet reaped counts as ended).
alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  [ -r "/proc/$1/stat" ] || return 0
  st=
  read -r st <"/proc/$1/stat" 2>/dev/null || return 1
  case ${st##*) } in
    Z* | X*) return 1 ;;
  esac
  return 0
}

# A short pause where sleep takes fractions (most do), else one second.
nap() { sleep 0.1 2>/dev/null || sleep 1; }
