#!/usr/bin/env bash
# The main job: builds what is needed, starts the simulated device
# (korrin-devicesim with its built-in scenario) and runs the live monitor
# against it in network mode -- korrin-monitor.exe through Wine on Linux --
# until Ctrl+C or for a given time; then stops the simulator.
#
#   scripts/run.sh [--usb] [--duration SECONDS] [-- more korrin-monitor options]
#
# --usb: USB mode through the real adb instead of the network: the simulator
# also appears to adb as an emulator (emulator-5554), and the monitor runs
# with --usb (the Windows one through the wrapper adb.exe under Wine).
#
# Environment (all optional):
#   KRN_DURATION=SECONDS  same as --duration
#   KRN_SCENARIO=FILE     a scenario file for the simulator instead of the built-in one
#   KRN_ADDRESS=IP        loopback address the simulator listens on, port 8000 (default 127.0.0.1)
#   KRN_MONITOR=windows|linux    the monitor to run: the Windows build under Wine (default) or the native one
#   KRN_DEVICESIM=linux|windows  the simulator to run: native (default) or the Windows build under Wine
#   KRN_BUILD_WINDOWS=DIR, KRN_BUILD_LINUX=DIR  build directories (default build/windows, build/linux)
#   KRN_NO_BUILD=1        use what is built already: no package check, no build
#   KRN_ADB_EMULATOR_PORT=PORT   with --usb: the emulator's adb port (odd, default 5555);
#                         ANDROID_ADB_SERVER_PORT names the adb server as for adb itself
# Relative paths in these are taken from the folder run.sh is called from.
#
# A wineserver that run.sh starts (scripts/wine-env.sh keeps one warm) is
# ended when run.sh ends: Wine's sockets are made by the wineserver, in its
# own network namespace, so a server left running would break a later Wine
# run from another namespace. A wineserver that was already up is left alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
caller="$PWD"
absolute() { case "$1" in /*|"") printf '%s' "$1" ;; *) printf '%s/%s' "$caller" "$1" ;; esac; }
KRN_SCENARIO="$(absolute "${KRN_SCENARIO:-}")"
if [ -n "${KRN_BUILD_WINDOWS:-}" ]; then KRN_BUILD_WINDOWS="$(absolute "$KRN_BUILD_WINDOWS")"; fi
if [ -n "${KRN_BUILD_LINUX:-}" ]; then KRN_BUILD_LINUX="$(absolute "$KRN_BUILD_LINUX")"; fi
cd "$root"
. scripts/build-flags.sh

duration="${KRN_DURATION:-}"
usb=false
monitor_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="${2:?--duration needs SECONDS}"; shift 2 ;;
    --duration=*) duration="${1#--duration=}"; shift ;;
    --usb) usb=true; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    --) shift; monitor_args+=("$@"); break ;;
    *) monitor_args+=("$1"); shift ;;
  esac
done

address="${KRN_ADDRESS:-127.0.0.1}"
monitor_os="${KRN_MONITOR:-windows}"
devicesim_os="${KRN_DEVICESIM:-linux}"
windows_dir="${KRN_BUILD_WINDOWS:-$root/build/windows}"
linux_dir="${KRN_BUILD_LINUX:-$root/build/linux}"
# Absolute, since the monitor may run in another directory.
case "$windows_dir" in /*) ;; *) windows_dir="$root/$windows_dir" ;; esac
case "$linux_dir" in /*) ;; *) linux_dir="$root/$linux_dir" ;; esac
for os in "$monitor_os" "$devicesim_os"; do
  case "$os" in windows|linux) ;; *) echo "run.sh: unknown OS \"$os\" (windows or linux)" >&2; exit 2 ;; esac
done
uses_wine=false
if [ "$monitor_os" = windows ] || [ "$devicesim_os" = windows ]; then uses_wine=true; fi

# Builds only the targets asked for, in the preset's own directory unless
# another is named.
build() {  # preset dir targets...
  local preset="$1" dir="$2"; shift 2
  echo "--- building $* ($preset)"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake --preset "$preset" -B "$dir" "${krn_build_flags[@]}" >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)" --target "$@"
}

if [ "${KRN_NO_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi
end_wineserver() {
  if $uses_wine && [ "${KRN_WINESERVER_STARTED:-0}" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
}
if $uses_wine; then
  . scripts/wine-env.sh
  trap end_wineserver EXIT
fi
if [ "${KRN_NO_BUILD:-0}" != 1 ]; then
  windows_targets=() linux_targets=()
  if [ "$monitor_os" = windows ]; then windows_targets+=(korrin-monitor); else linux_targets+=(korrin-monitor); fi
  if $usb && [ "$monitor_os" = windows ]; then windows_targets+=(korrin-wine-adb); fi
  if [ "$devicesim_os" = windows ]; then windows_targets+=(korrin-devicesim); else linux_targets+=(korrin-devicesim); fi
  if [ ${#windows_targets[@]} -gt 0 ]; then build windows "$windows_dir" "${windows_targets[@]}"; fi
  if [ ${#linux_targets[@]} -gt 0 ]; then build linux "$linux_dir" "${linux_targets[@]}"; fi
fi

# The command line of each tool, from the chosen build.
if [ "$devicesim_os" = windows ]; then
  devicesim=("$root/cmake/wine-run.sh" "$windows_dir/bin/korrin-devicesim.exe")
else
  devicesim=("$linux_dir/bin/korrin-devicesim")
fi
if [ "$monitor_os" = windows ]; then
  monitor=("$root/cmake/wine-run.sh" "$windows_dir/bin/korrin-monitor.exe")
else
  monitor=("$linux_dir/bin/korrin-monitor")
fi
for program in "${devicesim[-1]}" "${monitor[-1]}"; do
  if [ ! -f "$program" ]; then echo "run.sh: $program is missing (build it, or drop KRN_NO_BUILD)" >&2; exit 1; fi
done

# Is something answering on address:8000?
listening() { (exec 3<>"/dev/tcp/$address/8000") 2>/dev/null; }
if listening; then
  echo "run.sh: something already listens on $address:8000; stop it or set KRN_ADDRESS to another loopback address" >&2
  exit 1
fi

simulator_args=(--listen "$address:8000" --quiet)
if [ -n "${KRN_SCENARIO:-}" ]; then simulator_args+=(--scenario "$KRN_SCENARIO"); fi
# A safety net: the simulator ends by itself a little after the monitor
# would, even if this script is killed outright.
if [ -n "$duration" ]; then simulator_args+=(--duration "$(awk -v d="$duration" 'BEGIN { print d + 30 }')"); fi

emulator_port="${KRN_ADB_EMULATOR_PORT:-5555}"
serial="emulator-$((emulator_port - 1))"
if $usb; then
  command -v adb >/dev/null || { echo "run.sh: --usb needs adb (Debian package adb)" >&2; exit 1; }
  simulator_args+=(--adb-emulator "$emulator_port")
  # A simulator that has just ended may still be listed for a moment; the
  # new one can take its place only once adb has let it go.
  for _ in $(seq 50); do
    adb devices 2>/dev/null | grep -q "^$serial[[:space:]]" || break
    sleep 0.2
  done
fi

simulator_pid=""
stop_simulator() {
  if $usb; then adb forward --remove tcp:5000 >/dev/null 2>&1 || true; fi
  if [ -n "$simulator_pid" ] && kill -0 "$simulator_pid" 2>/dev/null; then
    kill -TERM "$simulator_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$simulator_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$simulator_pid" 2>/dev/null || true
    wait "$simulator_pid" 2>/dev/null || true
  fi
  simulator_pid=""
}
trap 'stop_simulator; end_wineserver' EXIT
# Ctrl+C reaches the monitor too, which ends its session and restores the
# terminal; the script then goes on to stop the simulator.
trap ':' INT TERM

"${devicesim[@]}" "${simulator_args[@]}" &
simulator_pid=$!
for _ in $(seq 200); do
  listening && break
  if ! kill -0 "$simulator_pid" 2>/dev/null; then
    wait "$simulator_pid" || true
    echo "run.sh: korrin-devicesim ended before it listened on $address:8000" >&2
    simulator_pid=""
    exit 1
  fi
  sleep 0.1
done

run_args=(--address "$address")
if $usb; then
  # The adb server (started here if none runs) learns of the emulator from
  # the simulator itself; then only this device is used.
  adb start-server >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    adb devices 2>/dev/null | grep -q "^$serial[[:space:]]*device" && break
    sleep 0.2
  done
  if ! adb devices 2>/dev/null | grep -q "^$serial[[:space:]]*device"; then
    echo "run.sh: adb does not list $serial as a device" >&2
    exit 1
  fi
  export ANDROID_SERIAL="$serial"
  run_args=(--usb)
  if [ "$monitor_os" = windows ]; then
    wine_adb="$windows_dir/bin/wine-adb"
    export WINEPATH="Z:${wine_adb//\//\\}${WINEPATH:+;$WINEPATH}"
  fi
fi
if [ -n "$duration" ]; then run_args+=(--duration "$duration"); fi
status=0
# In USB mode the library writes its device list (and perhaps its log) into
# the current directory: not into the sources.
monitor_dir="$root"
if $usb; then
  monitor_dir="$root/build/run-usb"
  mkdir -p "$monitor_dir"
fi
(cd "$monitor_dir" && exec "${monitor[@]}" "${run_args[@]}" "${monitor_args[@]}") || status=$?
stop_simulator
exit $status
