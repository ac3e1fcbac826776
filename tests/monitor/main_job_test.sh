#!/usr/bin/env bash
# The main job end to end: scripts/run.sh (without its build step) under
# tmux, the simulator's built-in scenario, the monitor's dashboard. Checks
# that values move, events arrive, Ctrl+C ends it cleanly and the simulator
# is stopped. With "usb", the same through the real adb (run.sh --usb), with
# an adb server and an emulator port of the test's own.
#   main_job_test.sh SOURCE_DIR BUILD_DIR windows|linux [usb]
set -euo pipefail
root="$1" build="$2" os="$3" mode="${4:-network}"
# A missing tool skips the test (77), except under CI, which must have all.
missing_tool() {
  echo "$1 is not installed (scripts/install-deps.sh installs it)"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}
command -v tmux >/dev/null || missing_tool tmux
if [ "$mode" = usb ]; then command -v adb >/dev/null || missing_tool adb; fi

work="$(mktemp -d "${TMPDIR:-/tmp}/krn-main-job.XXXXXX")"
socket="krn-main-job-$$"
# An address of its own, so that this test can run beside others that use
# port 8000.
address="127.$((RANDOM % 250 + 1)).$((RANDOM % 256)).$((RANDOM % 250 + 1))"
adb_port=$((15037 + RANDOM % 63))
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  if [ "$mode" = usb ]; then HOME="$work" adb -P "$adb_port" kill-server >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
unset TMUX

if [ "$os" = windows ]; then build_var=KRN_BUILD_WINDOWS; else build_var=KRN_BUILD_LINUX; fi
usb_setup="" run_args=""
if [ "$mode" = usb ]; then
  usb_setup="export HOME='$work' ANDROID_ADB_SERVER_PORT=$adb_port KRN_ADB_EMULATOR_PORT=$((25555 + 2 * (RANDOM % 200)))"
  run_args=--usb
fi
cat >"$work/job.sh" <<JOB
export KRN_NO_BUILD=1 KRN_MONITOR=$os KRN_DEVICESIM=$os $build_var='$build' KRN_ADDRESS=$address
$usb_setup
'$root/scripts/run.sh' $run_args --duration 200
echo \$? >'$work/status'
JOB
tmux -L "$socket" -f /dev/null new-session -d -x 120 -y 45 "bash '$work/job.sh'"

capture() { tmux -L "$socket" capture-pane -p -t 0 2>/dev/null || true; }
line() {  # text prefix-after prefix: the first line starting with $3 after one starting with $2
  awk -v after="$2" -v prefix="$3" 'index($0, after) == 1 { seen = 1; next } seen && index($0, prefix) == 1 { print; exit }' <<<"$1"
}
fail() {
  echo "FAIL: $*"
  echo "--- last screen"
  capture
  exit 1
}

# The dashboard comes up (Wine's first start can be slow on a loaded machine).
first=""
for _ in $(seq 240); do
  screen="$(capture)"
  if grep -q "state changes" <<<"$screen" && [ -n "$(line "$screen" DEVICE headset)" ]; then first="$screen"; break; fi
  sleep 0.5
done
[ -n "$first" ] || fail "no dashboard within 120 s"

# Then watch it for a while: at least 3 s, and until an event has come.
inputs=()
events=0
last="$first"
for i in $(seq 120); do
  sleep 0.5
  last="$(capture)"
  inputs+=("$(line "$last" INPUTS "controller 0")")
  events="$(sed -n 's/^EVENTS (\([0-9]*\) so far.*/\1/p' <<<"$last")"
  if [ "$i" -ge 6 ] && [ "${events:-0}" -ge 1 ]; then break; fi
done

echo "--- first screen"; echo "$first"
echo "--- later screen"; echo "$last"

[ "${events:-0}" -ge 1 ] || fail "no event shown"
grep -q "new event happen! type = " <<<"$last" || fail "the library's event text is not shown"
rate="$(sed -n 's/.*state changes \([0-9]*\)\/s.*/\1/p' <<<"$last")"
[ "${rate:-0}" -ge 1 ] || fail "no state changes per second: '$rate'"
for device in headset "controller 0" "controller 1"; do
  a="$(line "$first" DEVICE "$device")" b="$(line "$last" DEVICE "$device")"
  [ -n "$b" ] || fail "no line for $device"
  [ "$a" != "$b" ] || fail "$device did not move: $b"
  grep -q " yes " <<<"$b" || fail "$device not shown as connected: $b"
done
models="$(line "$last" INPUTS MODELS)"
grep -q "0: [^-].* 1: [^-]" <<<"$models" || fail "no render model names: $models"
distinct="$(printf '%s\n' "${inputs[@]}" | sort -u | wc -l)"
[ "$distinct" -ge 2 ] || fail "controller inputs never changed"

# Ctrl+C ends the monitor, and the script stops the simulator.
tmux -L "$socket" send-keys -t 0 C-c
for _ in $(seq 120); do
  [ -f "$work/status" ] && break
  sleep 0.5
done
[ -f "$work/status" ] || fail "run.sh did not end within 60 s of Ctrl+C"
status="$(cat "$work/status")"
[ "$status" = 0 ] || fail "run.sh ended with status $status"
if (exec 3<>"/dev/tcp/$address/8000") 2>/dev/null; then fail "the simulator still listens on $address:8000"; fi
echo "PASS"
