#!/usr/bin/env bash
# Runs a Windows program under Wine in the test run's own 32-bit prefix:
#   run-in-prefix.sh PROGRAM [ARGS...]
# CMake uses it as the emulator of every Windows program (CTest prefixes it to
# the test's command line). The prefix is never the user's own ~/.wine:
#   - $QMR_WINEPREFIX when set, else
#   - <build>/wineprefix, where <build> is the first directory holding a
#     CMakeCache.txt above the working directory or above PROGRAM.
# A missing prefix is created first (a test run on its own, without the
# wine_prefix fixture of tests/wine). While PROGRAM runs, the script holds a
# shared lock on <prefix>.lock, so the fixture does not recreate the prefix
# under a running program.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi

find_build_dir() {
  local d=$1
  while [ -n "$d" ] && [ "$d" != / ]; do
    if [ -f "$d/CMakeCache.txt" ]; then
      echo "$d"
      return 0
    fi
    d=$(dirname "$d")
  done
  return 1
}

prefix=${QMR_WINEPREFIX:-}
if [ -z "$prefix" ]; then
  program_dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd || true)
  build=$(find_build_dir "$PWD" || find_build_dir "${program_dir:-/}" || true)
  if [ -z "$build" ]; then
    echo "$0: no build directory above $PWD or $1; set QMR_WINEPREFIX" >&2
    exit 2
  fi
  prefix=$build/wineprefix
fi

export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset WINESERVER WINELOADER

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
if [ ! -f "$prefix/system.reg" ]; then
  flock -x 9
  if [ ! -f "$prefix/system.reg" ]; then
    rm -rf "$prefix"
    timeout 120 wineboot -i </dev/null >"$prefix.boot.log" 2>&1 9>&- || true
    timeout 120 wineserver -w 9>&- || true
    if [ ! -f "$prefix/system.reg" ]; then
      echo "$0: creating the Wine prefix $prefix failed (log: $prefix.boot.log)" >&2
      exit 2
    fi
  fi
  flock -u 9
fi
flock -s 9

# The program's exit status is the test's result; Wine passes it through.
# Its output is collected in a file and printed when it ends: Wine processes
# that it may start and that outlive it (services, the desktop) inherit the
# output, and CTest would otherwise wait for them to close CTest's pipe.
out=$(mktemp "${TMPDIR:-/tmp}/qmr-wine-out.XXXXXX")
show_output() {
  cat "$out"
  rm -f "$out"
}
trap 'show_output; exit 143' TERM
trap 'show_output; exit 130' INT
rc=0
wine "$@" >"$out" 2>&1 9>&- &
wait $! || rc=$?
trap - TERM INT
show_output
exit $rc
