#!/usr/bin/env bash
# Builds the benchmarks for the `linux` and `windows` presets, runs them (the
# Windows build under Wine) and prints one table of every figure against its
# baseline or limit, with the machine it was taken on.
#   scripts/bench.sh                  full run (about two minutes per build)
#   scripts/bench.sh --quick          shorter windows (under a minute per build)
#   scripts/bench.sh --out FILE       also write the report to FILE
#   KRN_BENCH_BUILD_ROOT=DIR          build in DIR/linux and DIR/windows
#                                     instead of build/bench-<preset>
# The benchmark builds are trees of their own, configured without the tests,
# so that they neither disturb nor depend on the test builds. They have the
# tools: the prediction benchmark plays a scenario in the linux build's
# korrin-devicesim (natively for both builds) and evaluates its truth with
# the simulator's own scenario code.
# A timing never fails it: the exit status is 0 unless a build failed or a
# benchmark program crashed or hung.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=""
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode="--quick" ;;
    --smoke) mode="--smoke" ;;  # every path once, for sanitizer builds
    --out) shift; out="${1:?--out needs a file}" ;;
    *) echo "usage: scripts/bench.sh [--quick] [--out FILE]" >&2; exit 2 ;;
  esac
  shift
done

root="${KRN_BENCH_BUILD_ROOT:-}"
work="$(mktemp -d)"
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
status=0

# At most 8 compile jobs: the machine is shared.
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8

build_dir() {
  if [ -n "$root" ]; then echo "$root/$1"; else echo "build/bench-$1"; fi
}

build() {
  local preset="$1" dir
  dir="$(build_dir "$preset")"
  echo "=== building $preset in $dir" >&2
  local targets=(krn_bench krn_openxr_bench krn_prediction_bench)
  [ "$preset" = linux ] && targets+=(korrin-devicesim)
  cmake --preset "$preset" -B "$dir" -DKRN_BUILD_TESTS=OFF -DKRN_BUILD_TOOLS=ON -DKRN_BUILD_BENCH=ON >/dev/null &&
    cmake --build "$dir" --target "${targets[@]}" -j "$jobs" >&2
}

# run PRESET COMMAND...: the program's ROW/INFO lines go to $work/PRESET.
run() {
  local preset="$1"; shift
  echo "=== running $preset" >&2
  timeout 1200 "$@" $mode >>"$work/$preset.out"
  local rc=$? program
  program="$(basename "$1")"
  [ "$program" = wine-run.sh ] && program="$(basename "$2")"
  if [ $rc -ne 0 ]; then
    echo "$program ($preset) ended with status $rc" >&2
    status=1
  fi
}

# run_prediction PRESET COMMAND...: the prediction benchmark against the
# linux build's korrin-devicesim, started here on a loopback address of its
# own (the library always asks port 8000) and stopped when it is done.
run_prediction() {
  local preset="$1"; shift
  local sim scenario="$PWD/bench/prediction_scenario.json" ip
  sim="$(build_dir linux)/bin/korrin-devicesim"
  if [ ! -x "$sim" ]; then
    echo "no $sim (the linux build failed): the prediction benchmark of $preset does not run" >&2
    status=1
    return
  fi
  ip="127.$((RANDOM % 200 + 30)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
  "$sim" -q --listen "$ip:8000" --control "$ip:8001" "$scenario" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  # It prints the control API's address once it serves.
  for _ in $(seq 100); do
    grep -q 'control API at' "$work/sim.log" && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  # Wine's Z: drive is the Linux root.
  [ "$preset" = windows ] && scenario="Z:$scenario"
  run "$preset" "$@" --device "$ip" --control 8001 --scenario "$scenario"
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
}

for preset in linux windows; do
  if ! build "$preset"; then
    echo "build of $preset failed" >&2
    status=1
    continue
  fi
  dir="$(build_dir "$preset")"
  if [ "$preset" = windows ]; then
    . scripts/wine-env.sh
    run windows cmake/wine-run.sh "$dir/bin/krn_bench.exe"
    run windows cmake/wine-run.sh "$dir/bin/krn_openxr_bench.exe"
    run_prediction windows cmake/wine-run.sh "$dir/bin/krn_prediction_bench.exe"
  else
    run linux "$dir/bin/krn_bench"
    run linux "$dir/bin/krn_openxr_bench"
    run_prediction linux "$dir/bin/krn_prediction_bench"
  fi
done

report() {
  local cpu wine
  cpu="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
  wine="$(wine --version 2>/dev/null || echo 'not found')"
  echo "## Benchmarks"
  echo
  echo "Taken $(date -u '+%Y-%m-%d %H:%M UTC') with \`scripts/bench.sh${mode:+ $mode}\`:"
  local machine="a physical machine"
  grep -qw hypervisor /proc/cpuinfo && machine="a virtual machine"
  echo "$(nproc) logical CPUs, ${cpu}, $(uname -sr), ${machine};"
  echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "The \`windows\` build runs under Wine (${wine}) on the same machine, not on Windows."
  echo
  echo "| build | # | figure | value | baseline or limit | ratio | goal | met |"
  echo "|---|---|---|---|---|---|---|---|"
  # Both builds print the same rows in the same order: pair them up by
  # figure, then by position, linux first.
  for preset in linux windows; do
    [ -f "$work/$preset.out" ] || continue
    awk -F'\t' -v build="$preset" '$1 == "ROW" { n++; print $2 "\t" n "\t" build "\t" $0 }' "$work/$preset.out"
  done | sort -t$'\t' -k1,1n -k2,2n -k3,3 |
    awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $3, $5, $6, $7, $8, $9, $10, $11 }'
  echo
  echo "Notes:"
  echo
  for preset in linux windows; do
    [ -f "$work/$preset.out" ] || continue
    awk -F'\t' -v build="$preset" '
      $1 == "INFO" { print "- " build ": " $2 ": " $3 }
      $1 == "ROW" && $9 != "" { print "- " build ", " $3 ": " $9 }' "$work/$preset.out"
  done
}

if [ -n "$out" ]; then
  report | tee "$out"
else
  report
fi
exit $status
