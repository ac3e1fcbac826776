#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz) and runs each for a bounded
# time on its corpus fuzz/corpus/<name>/; prints the executions per target and
# fails when a target finds a crash or an oracle mismatch.
#   scripts/fuzz.sh [seconds per target]      (default: $KRN_FUZZ_SECONDS or 20)
# The corpus in the repository is only read: what a run adds goes to a scratch
# directory, and so do crash inputs, whose paths are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${KRN_FUZZ_SECONDS:-20}}"

cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "$(nproc)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/krn-fuzz.XXXXXX")
status=0
for target in build/linux-fuzz/bin/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="fuzz/corpus/${name#fuzz_}"
  found="$scratch/${name#fuzz_}"
  mkdir -p "$found"
  log="$scratch/$name.log"
  echo "--- $name for ${seconds}s, corpus $corpus"
  rc=0
  "$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 -artifact_prefix="$scratch/$name-" \
    "$found" "$corpus" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "FAILED: $name exited with $rc after ${runs:-?} executions"
    grep -E "oracle|ERROR|SUMMARY|Test unit written" "$log" || tail -n 20 "$log"
  else
    echo "$name: ${runs:-?} executions, $(find "$found" -type f | wc -l) new inputs"
  fi
done

if [ "$status" -eq 0 ]; then rm -rf "$scratch"; else echo "logs and crash inputs kept in $scratch"; fi
exit $status
