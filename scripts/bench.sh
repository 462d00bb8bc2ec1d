#!/usr/bin/env bash
# Builds the benchmarks (build/bench, RelWithDebInfo, no tests) and runs every
# benchmark binary once; prints each binary's own output and then every ratio
# it reported (counters named ratio, ratio_* or *_ratio, and the lines it
# printed as "ratio <name> <value>"), one per line.
#   BENCH_ARGS="..."   extra arguments for every binary (e.g. --benchmark_filter=...)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/bench
out=$build/results
jobs=$(nproc)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMR_BUILD_TESTS=OFF \
  -DQMR_BUILD_BENCHMARKS=ON >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }

# Every benchmark binary is a target named *_bench.
mapfile -t targets < <(cmake --build "$build" --target help | grep -Eo '[A-Za-z0-9_]+_bench$' | sort -u)
[ ${#targets[@]} -gt 0 ] || { echo "bench: no *_bench targets"; exit 1; }
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build.build.log" 2>&1 ||
  { tail -n 40 "$build.build.log"; exit 1; }

mkdir -p "$out"
summary=()
for t in "${targets[@]}"; do
  exe=$(find "$build/bench" -type f -name "$t" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "bench: $t was not built"; exit 1; }
  echo "=== $t"
  # shellcheck disable=SC2086
  "$exe" --benchmark_out="$out/$t.json" --benchmark_out_format=json ${BENCH_ARGS:-} |
    tee "$out/$t.txt"
  # The ratio counters of every benchmark in the JSON report.
  while IFS= read -r line; do summary+=("$t $line"); done < <(
    awk '/"name":/ { gsub(/[",]/, "", $2); name = $2 }
         /"(ratio|ratio_[^"]*|[^"]*_ratio)":/ { key = $1; gsub(/[":]/, "", key); v = $2; gsub(/,/, "", v);
                                printf "%s %s %s\n", name, key, v }' "$out/$t.json")
  # and the ratios a binary prints itself: "ratio <name> <value>" lines.
  while IFS= read -r line; do summary+=("$t $line"); done < <(grep -E '^ratio ' "$out/$t.txt" || true)
done

echo
echo "=== ratios (binary, benchmark, counter, value)"
for s in "${summary[@]}"; do echo "$s"; done
