#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the native suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, the fuzz targets for a bounded time, and the Windows build
# (qmr517.dll, qmrio.sys and the Windows test programs) under Wine.
# Installs what is missing first. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/setup.sh all || { echo "setup failed"; exit 1; }

passed=0
failed=0
failures=()
log_dir=$root/build/logs
mkdir -p "$log_dir"

# stage NAME COMMAND...: runs a stage, keeps its log, counts the tests ctest reports.
stage() {
  local name=$1; shift
  echo "=== $name"
  local log=$log_dir/$name.log
  if "$@" >"$log" 2>&1; then
    echo "    ok"
  else
    echo "    FAILED (log: $log)"
    tail -n 40 "$log" | sed 's/^/    | /'
    failures+=("$name")
  fi
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    echo "    $line"
    local total fail
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  fi
}

build() { cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"; }

stage native-build build native
stage native-tests ctest --preset native -j "$jobs"
stage asan-build build asan
stage asan-tests ctest --preset asan -j "$jobs"
stage tsan-build build tsan
stage tsan-tests ctest --preset tsan -j "$jobs" -L threads
if [ -x scripts/fuzz.sh ]; then
  stage fuzz scripts/fuzz.sh
fi
stage win32-build build win32
stage win32-tests xvfb-run -a ctest --preset win32

echo
if [ ${#failures[@]} -ne 0 ]; then
  echo "failed stages: ${failures[*]}"
  [ "$failed" -eq 0 ] && failed=${#failures[@]}
fi
echo "$passed passed, $failed failed"
[ ${#failures[@]} -eq 0 ]
