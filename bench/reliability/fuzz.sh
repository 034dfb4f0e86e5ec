#!/usr/bin/env bash
# Runs every libFuzzer target for a while, a few at a time, then merges the new
# inputs that add coverage into the kept corpora (fuzz/*/corpus) and prints one
# line per target: executions, coverage, crashes.
# Usage: bench/reliability/fuzz.sh [seconds per target, default 1200] [targets at once, default 4]
set -uo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-1200}"
parallel="${2:-4}"
cmake --preset fuzz >/dev/null
targets=$(find fuzz -mindepth 2 -maxdepth 2 -name CMakeLists.txt -exec grep -ho 'veyrun_add_fuzzer(\w*' {} + | sed 's/.*(//' | sort)
cmake --build build/fuzz -j "$parallel" --target $targets >/dev/null || exit 1
work=$(mktemp -d)
run() {
  local name=$1 dir binary
  binary=$(find build/fuzz/fuzz -name "$name" -type f -executable | head -1)
  dir=$(dirname "$(grep -rl "veyrun_add_fuzzer($name" fuzz --include=CMakeLists.txt)")
  mkdir -p "$work/$name/new" "$work/$name/crashes"
  # New inputs go to the first folder; the kept corpus is read only.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/crashes/" "$work/$name/new" "$dir/corpus" >"$work/$name/log" 2>&1
  local execs cov crashes
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$work/$name/log" | tail -1 | grep -o '[0-9]*')
  crashes=$(find "$work/$name/crashes" -type f | wc -l)
  # Keep what adds coverage to the corpus, minimized.
  "$binary" -merge=1 "$dir/corpus" "$work/$name/new" >"$work/$name/merge.log" 2>&1
  echo "| $name | $seconds | ${execs:-?} | ${cov:-?} | $crashes |"
}
echo "| target | seconds | executions | coverage (edges) | crashes |"
echo "|---|---|---|---|---|"
for t in $targets; do
  while [ "$(jobs -r | wc -l)" -ge "$parallel" ]; do sleep 5; done
  run "$t" &
done
wait
echo "logs and crash inputs: $work" >&2
