#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time on its corpus.
#   scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${KRN_FUZZ_SECONDS:-20}}"
if [ ! -f fuzz/CMakeLists.txt ]; then
  echo "no fuzzers yet"
  exit 0
fi
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "$(nproc)"
status=0
for target in build/linux-fuzz/bin/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$corpus"
  echo "--- $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" 2>&1 | grep -E "stat::number_of_executed_units|ERROR|SUMMARY|Done" || status=1
done
exit $status
