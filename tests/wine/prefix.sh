#!/usr/bin/env bash
# The Wine prefix of a test run (the CTest fixture wine_prefix of tests/wine).
#   prefix.sh setup PREFIX     a fresh 32-bit prefix and one persistent
#                              wineserver for it, kept for the whole run
#   prefix.sh cleanup PREFIX   ends that prefix's wineserver and every Wine
#                              process of that prefix (the driver host too)
#   prefix.sh install PREFIX SETUP_EXE SYS
#                              copies the kernel driver SYS into the prefix's
#                              drivers folder and runs SETUP_EXE install there:
#                              settings keys, service QMRIO, started
#   prefix.sh remove PREFIX SETUP_EXE
#                              stops and deletes the service QMRIO
# Only the given prefix is touched: other Wine prefixes on the machine, and
# their wineservers, are left alone. The prefix is kept after the run for
# inspection; the next setup replaces it.
set -euo pipefail

usage() {
  echo "usage: $0 setup|cleanup PREFIX | install PREFIX SETUP_EXE SYS | remove PREFIX SETUP_EXE" >&2
  exit 2
}
[ $# -ge 2 ] || usage
action=$1
prefix=$2
here=$(cd "$(dirname "$0")" && pwd)

export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset WINESERVER WINELOADER

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"

case $action in
setup)
  # Wait for programs of this run that still use an older prefix.
  if ! flock -x -w 120 9; then
    echo "setup: $prefix.lock is held for more than 120 s" >&2
    exit 1
  fi
  # A wineserver left by an earlier run that did not clean up: end it.
  if [ -d "$prefix" ]; then
    wineserver -k 9>&- 2>/dev/null || true
    timeout 30 wineserver -w 9>&- 2>/dev/null || true
  fi
  rm -rf "$prefix"
  echo "setup: creating $prefix"
  start=$(date +%s)
  timeout 120 wineboot -i </dev/null >"$prefix.boot.log" 2>&1 9>&- || true
  # The first service start in a fresh prefix times out unless the boot has
  # fully ended first.
  if ! timeout 120 wineserver -w 9>&-; then
    echo "setup: the boot of $prefix did not end within 120 s" >&2
    exit 1
  fi
  if [ ! -f "$prefix/system.reg" ]; then
    echo "setup: wineboot did not create the prefix (log: $prefix.boot.log)" >&2
    exit 1
  fi
  # One persistent wineserver for the run (it daemonizes; status 2 means a
  # server for this prefix runs already, so wait for it to end and retry).
  # Its output goes to a file: a daemon that held CTest's output pipe open
  # would keep this step from ending.
  for _ in $(seq 1 30); do
    rc=0
    wineserver -p </dev/null >>"$prefix.server.log" 2>&1 9>&- || rc=$?
    if [ $rc -eq 0 ]; then
      # Bring up Wine's services now, with their output in a file, so that
      # no test program starts them with its own output.
      timeout 120 wineboot </dev/null >>"$prefix.boot.log" 2>&1 9>&- || true
      echo "setup: prefix ready after $(($(date +%s) - start)) s, persistent wineserver started"
      exit 0
    fi
    timeout 10 wineserver -w 9>&- || true
  done
  echo "setup: could not start a persistent wineserver for $prefix" >&2
  exit 1
  ;;
cleanup)
  if [ -d "$prefix" ]; then
    wineserver -k 9>&- 2>/dev/null || true
    timeout 30 wineserver -w 9>&- 2>/dev/null || true
  fi
  echo "cleanup: wineserver of $prefix ended"
  ;;
install)
  [ $# -eq 4 ] || usage
  exec 9>&-
  drivers=$prefix/drive_c/windows/system32/drivers
  mkdir -p "$drivers"
  cp "$4" "$drivers/qmrio.sys"
  # Wine's services and the driver host start here and outlive this step:
  # their output goes to a file, not to CTest's pipe.
  rc=0
  QMR_WINEPREFIX=$prefix timeout 120 "$here/run-in-prefix.sh" "$3" install \
    'C:\windows\system32\drivers\qmrio.sys' </dev/null >"$prefix.install.log" 2>&1 || rc=$?
  cat "$prefix.install.log"
  exit $rc
  ;;
remove)
  [ $# -eq 3 ] || usage
  exec 9>&-
  rc=0
  QMR_WINEPREFIX=$prefix timeout 120 "$here/run-in-prefix.sh" "$3" remove \
    </dev/null >"$prefix.remove.log" 2>&1 || rc=$?
  cat "$prefix.remove.log"
  exit $rc
  ;;
*)
  usage
  ;;
esac
