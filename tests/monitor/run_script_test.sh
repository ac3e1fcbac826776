#!/usr/bin/env bash
# scripts/run.sh as a user calls it from a folder of their own: a scenario
# named by a relative KRN_SCENARIO is found there, each step is named as it
# starts, and (Windows build) a wineserver that run.sh started is ended when
# it ends.
#   run_script_test.sh SOURCE_DIR BUILD_DIR windows|linux
set -euo pipefail
root="$1" build="$2" os="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/krn-run-script.XXXXXX")"
trap 'rm -rf "$work"' EXIT
address="127.$((RANDOM % 250 + 1)).$((RANDOM % 256)).$((RANDOM % 250 + 1))"

mkdir -p "$work/mine"
cat >"$work/mine/battery.json" <<'JSON'
{"name": "battery 42", "headset": {"battery": 42}}
JSON

export KRN_NO_BUILD=1 KRN_MONITOR="$os" KRN_DEVICESIM="$os" KRN_ADDRESS="$address" KRN_SCENARIO=mine/battery.json
if [ "$os" = windows ]; then
  export KRN_BUILD_WINDOWS="$build"
  # A prefix of its own, with no wineserver yet: run.sh starts one.
  export WINEPREFIX="$work/prefix" KRN_WINE_PERSIST=60
  unset KRN_WINESERVER_STARTED
else
  export KRN_BUILD_LINUX="$build"
fi

status=0
(cd "$work" && "$root/scripts/run.sh" -- --once) >"$work/out" 2>&1 </dev/null || status=$?
cat "$work/out"
[ "$status" = 0 ] || { echo "FAIL: run.sh ended with $status"; exit 1; }
grep -q "42.0%" "$work/out" || { echo "FAIL: the scenario in the caller's folder was not played"; exit 1; }
for step in "starting korrin-devicesim ($os build) on $address:8000 with $work/mine/battery.json" \
  "starting korrin-monitor ($os build) in network mode"; do
  grep -qF "run.sh: $step" "$work/out" || { echo "FAIL: run.sh did not say it was $step"; exit 1; }
done
if grep -q "Ctrl+C" "$work/out"; then echo "FAIL: a frame printed once says how to quit"; exit 1; fi
if [ "$os" = windows ]; then
  # Exit status 1: no wineserver of the prefix was left to end.
  if WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null; then
    echo "FAIL: run.sh left its wineserver running"
    exit 1
  fi
fi
echo PASS
