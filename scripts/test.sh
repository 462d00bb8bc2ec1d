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

# The ThreadSanitizer tree builds only the programs of the tests labelled
# `threads` (their add_test lines name them once the tree is configured); no
# such test is an error.
build_threaded() {
  cmake --preset tsan || return 1
  local known programs=() name line
  known=$(cmake --build --preset tsan --target help | sed -nE 's/^[.][.][.] ([^ ]+).*/\1/p')
  while IFS= read -r name; do
    line=$(grep -rhF --include=CTestTestfile.cmake "add_test([=[$name]=] \"" build/tsan | head -n 1)
    name=$(basename "$(sed -E 's/^add_test\(\[=\[[^]]*\]=\] "([^"]*)".*/\1/' <<<"$line")")
    grep -qx "$name" <<<"$known" && programs+=("$name")
  done < <(ctest --preset tsan -N -L threads | sed -nE 's/^ *Test +#[0-9]+: (.+)$/\1/p')
  if [ ${#programs[@]} -eq 0 ]; then
    echo "no test is labelled threads"
    return 1
  fi
  echo "building ${programs[*]}"
  cmake --build --preset tsan -j "$jobs" --target "${programs[@]}"
}

stage native-build build native
stage native-tests ctest --preset native -j "$jobs"
stage asan-build build asan
stage asan-tests ctest --preset asan -j "$jobs"
stage tsan-build build_threaded
stage tsan-tests ctest --preset tsan -j "$jobs" -L threads --no-tests=error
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
