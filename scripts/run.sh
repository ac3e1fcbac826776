#!/usr/bin/env bash
# The main job: builds what is needed, starts the simulated device
# (korrin-devicesim with its built-in scenario) and runs the live monitor
# against it in network mode -- korrin-monitor.exe through Wine on Linux --
# until Ctrl+C or for a given time; then stops the simulator.
#
#   scripts/run.sh [--usb] [--duration SECONDS] [-- more korrin-monitor options]
#
# Options and settings are checked before anything is installed, built or
# started; korrin-monitor's own options (--once, --origin N, ...) go after --.
# Each step is named as it starts; a first run installs packages, configures
# and builds (Ninja's progress on a terminal), which takes minutes.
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

# What this script says as it goes: each step as it starts, so that a first
# run (packages, two configures and builds, a new Wine prefix) is never
# silent for minutes.
step() { echo "run.sh: $*"; }
# A command line or a setting this script refuses: said before anything is
# installed, built or started, by this script, not minutes later by whichever
# program the word reaches.
refuse() {
  echo "run.sh: $*" >&2
  exit 2
}

# The option of this script's own that $1 most likely misspells, or nothing:
# chosen as the tools choose theirs (tools/common/option_names.cpp), which
# are not built yet when this runs: dashes aside, one edit (a letter left
# out, added or changed, two neighbours swapped) for a name of three or four
# letters, two for longer ones.
nearest_option() {
  awk -v given="$1" '
    function bare(s) { sub(/^-+/, "", s); sub(/=.*/, "", s); return s }
    function distance(a, b,   i, j, d, m) {
      for (i = 0; i <= length(a); i++) d[i, 0] = i
      for (j = 0; j <= length(b); j++) d[0, j] = j
      for (i = 1; i <= length(a); i++) {
        for (j = 1; j <= length(b); j++) {
          m = d[i - 1, j - 1] + (substr(a, i, 1) != substr(b, j, 1))
          if (d[i - 1, j] + 1 < m) m = d[i - 1, j] + 1
          if (d[i, j - 1] + 1 < m) m = d[i, j - 1] + 1
          if (i > 1 && j > 1 && substr(a, i, 1) == substr(b, j - 1, 1) && substr(a, i - 1, 1) == substr(b, j, 1) &&
              d[i - 2, j - 2] + 1 < m) m = d[i - 2, j - 2] + 1
          d[i, j] = m
        }
      }
      return d[length(a), length(b)]
    }
    BEGIN {
      name = bare(given)
      limit = length(name) <= 2 ? 0 : length(name) <= 4 ? 1 : 2
      n = split("--usb --duration --help", known, " ")
      for (k = 1; k <= n; k++) {
        d = distance(name, bare(known[k]))
        if (d <= limit && (best == "" || d < best_distance)) { best = known[k]; best_distance = d }
      }
      print best
    }'
}

# A number of seconds above 0, as the monitor takes for --duration, refused
# in the tools' words.
check_duration() {  # what value
  [[ "$2" =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ ]] || refuse "$1: \"$2\" is not a number"
  awk -v d="$2" 'BEGIN { exit !(d > 0) }' || refuse "$1: must be above 0, not $2"
}

duration="${KRN_DURATION:-}"
if [ -n "$duration" ]; then check_duration KRN_DURATION "$duration"; fi
usb=false
monitor_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --duration)
      [ $# -ge 2 ] || refuse "--duration needs SECONDS"
      check_duration --duration "$2"
      duration="$2"
      shift 2
      ;;
    --duration=*) check_duration --duration "${1#--duration=}"; duration="${1#--duration=}"; shift ;;
    --usb) usb=true; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    --) shift; monitor_args+=("$@"); break ;;
    -?*)
      nearest="$(nearest_option "$1")"
      if [ -n "$nearest" ]; then refuse "unknown option $1 (did you mean $nearest?)"; fi
      refuse "unknown option $1: korrin-monitor's own options go after -- (scripts/run.sh -- $1 ...; scripts/run.sh --help)"
      ;;
    *) refuse "unexpected argument \"$1\" (scripts/run.sh --help)" ;;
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
for setting in "KRN_MONITOR=$monitor_os" "KRN_DEVICESIM=$devicesim_os"; do
  case "${setting#*=}" in windows|linux) ;; *) refuse "$setting: windows or linux" ;; esac
done
if [ -n "$KRN_SCENARIO" ] && [ ! -f "$KRN_SCENARIO" ]; then refuse "KRN_SCENARIO: no file $KRN_SCENARIO"; fi
if [ -n "${KRN_ADB_EMULATOR_PORT:-}" ] && ! [[ "$KRN_ADB_EMULATOR_PORT" =~ ^[0-9]*[13579]$ ]]; then
  refuse "KRN_ADB_EMULATOR_PORT=$KRN_ADB_EMULATOR_PORT: an odd port (its console takes the even one below)"
fi
uses_wine=false
if [ "$monitor_os" = windows ] || [ "$devicesim_os" = windows ]; then uses_wine=true; fi

# Builds only the targets asked for, in the preset's own directory unless
# another is named, with the cache options scripts/test.sh gives too. On a
# terminal Ninja's own status line counts the steps ([12/140 8%]); otherwise
# it prints one line per step.
build() {  # preset dir targets...
  local preset="$1" dir="$2"; shift 2
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    step "configuring ${dir#"$root"/} (preset $preset; once per build folder, with three.js from npm)"
    cmake --preset "$preset" -B "$dir" "${krn_build_flags[@]}"
  fi
  if [ ! -f "$dir/.ninja_log" ]; then
    step "building $* for $preset in ${dir#"$root"/}: the first build compiles the library and the tools," \
      "about a minute with several idle cores, ten or more on a busy machine; later runs rebuild only what changed"
  else
    step "building $* for $preset in ${dir#"$root"/} (what changed)"
  fi
  NINJA_STATUS="${NINJA_STATUS:-[%f/%t %p] }" cmake --build "$dir" -j "$(nproc)" --target "$@"
}

if [ "${KRN_NO_BUILD:-0}" != 1 ]; then
  step "checking the packages it needs (scripts/install-deps.sh; installing them takes minutes on a fresh machine)"
  bash scripts/install-deps.sh
fi
end_wineserver() {
  if $uses_wine && [ "${KRN_WINESERVER_STARTED:-0}" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
}
if $uses_wine; then
  step "starting Wine's server for ${WINEPREFIX:-${HOME:-/tmp}/.wine-korrin} (a new prefix takes a minute or so)"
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

scenario_name="its built-in scenario"
if [ -n "${KRN_SCENARIO:-}" ]; then scenario_name="$KRN_SCENARIO"; fi
step "starting korrin-devicesim ($devicesim_os build) on $address:8000 with $scenario_name"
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
  step "waiting until adb lists the simulator as $serial"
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
how="in network mode"
if $usb; then how="in USB mode through adb"; fi
if [ "$monitor_os" = windows ]; then how="$how, under Wine"; fi
step "starting korrin-monitor ($monitor_os build) $how"
(cd "$monitor_dir" && exec "${monitor[@]}" "${run_args[@]}" "${monitor_args[@]}") || status=$?
# 100 and above: the monitor refused its command line (it says what, by
# its own name); the words after -- are this script's caller's.
if [ "$status" -ge 100 ] && [ "$status" -lt 128 ] && [ ${#monitor_args[@]} -gt 0 ]; then
  echo "run.sh: korrin-monitor refused what was given to it after -- (${monitor_args[*]})" >&2
fi
stop_simulator
exit $status
