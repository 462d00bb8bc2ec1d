#!/usr/bin/env bash
# The system starts qmrio.sys from the service keys that the configuration
# dialog's OK registers (no image path), after a restart of the prefix:
#   autostart.sh PREFIX PROGRAM SYS
# PROGRAM is autostart_test.exe (with qmr517.dll next to it), SYS qmrio.sys.
# The prefix is a fresh one of its own, ended at the end. The dialog needs an
# X display: without one the script runs itself under xvfb-run.
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 PREFIX PROGRAM SYS" >&2
  exit 2
fi
prefix=$1
program=$2
sys=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${DISPLAY:-}" ]; then
  if command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a "$0" "$@"
  fi
  echo "autostart: no X display and no xvfb-run" >&2
  exit 1
fi

export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
trap '"$here/prefix.sh" cleanup "$prefix" >/dev/null' EXIT

"$here/prefix.sh" setup "$prefix" || exit 1
QMR_WINEPREFIX=$prefix timeout 120 "$here/run-in-prefix.sh" "$program" configure || exit 1
cp "$sys" "$prefix/drive_c/windows/system32/drivers/qmrio.sys"

echo "autostart: restarting the prefix"
wineserver -k 2>/dev/null || true
timeout 60 wineserver -w || true
wineserver -p </dev/null >>"$prefix.server.log" 2>&1 || { echo "autostart: no wineserver" >&2; exit 1; }
timeout 120 wineboot </dev/null >>"$prefix.boot.log" 2>&1 || true
QMR_WINEPREFIX=$prefix timeout 120 "$here/run-in-prefix.sh" "$program" check
