#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a bounded
# time on a scratch copy of its seed corpus (the repository is not modified).
# Exits non-zero when a target cannot be built, crashes, hangs, leaks or trips
# a sanitizer.
#   FUZZ_TIME=seconds   time per target (default 20)
#   FUZZ_TARGETS="a b"  run only these targets (names without fuzz_)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/fuzz
time_per_target=${FUZZ_TIME:-20}
jobs=$(nproc)

cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "fuzz: clang is not installed"
  exit 1
fi

# Every fuzz/<name>_fuzz.cpp is a target fuzz_<name> with a corpus in
# fuzz/corpus/<name>/.
if [ -n "${FUZZ_TARGETS:-}" ]; then
  names=($FUZZ_TARGETS)
else
  names=()
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    names+=("$n")
  done
fi

echo "fuzz: configuring $build"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DQMR_SANITIZE=fuzzer-no-link;address;undefined" \
  -DQMR_BUILD_TESTS=OFF -DQMR_BUILD_BENCHMARKS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; echo "fuzz: configure failed"; exit 1; }

targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
echo "fuzz: building ${targets[*]}"
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}"; then
  echo "fuzz: build failed"
  exit 1
fi

passed=0
failed=0
failures=()
total=${#names[@]}
i=0
for n in "${names[@]}"; do
  i=$((i + 1))
  exe=$build/fuzz/fuzz_$n
  work=$build/run/$n
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$n" ]; then cp -r "fuzz/corpus/$n/." "$work/corpus/"; fi
  log=$work/fuzz.log
  start=$(date +%s.%N)
  if [ -x "$exe" ] &&
    "$exe" -max_total_time="$time_per_target" -timeout=5 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
    status=Passed
    passed=$((passed + 1))
  else
    status="***Failed"
    failed=$((failed + 1))
    failures+=("$n")
  fi
  secs=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$')
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+')
  printf '%3d/%d Test #%d: fuzz_%-20s %s  %s sec  (%s runs, coverage %s)\n' \
    "$i" "$total" "$i" "$n" "$status" "$secs" "${runs:-0}" "${cov:-?}"
  if [ "$status" != Passed ]; then
    [ -x "$exe" ] || echo "    not built: $exe"
    tail -n 30 "$log" | sed 's/^/    | /'
    ls "$work/artifacts" 2>/dev/null | sed 's/^/    artifact: /'
  fi
done

echo
pct=0
[ "$total" -gt 0 ] && pct=$((passed * 100 / total))
echo "$pct% tests passed, $failed tests failed out of $total"
if [ "$failed" -ne 0 ]; then
  echo "The following tests FAILED:"
  for n in "${failures[@]}"; do echo "    fuzz_$n (log: $build/run/$n/fuzz.log)"; done
  exit 1
fi
[ "$total" -gt 0 ]
