#!/usr/bin/env bash
# scripts/run.sh refuses a command line or a setting it can't use before it
# installs, builds or starts anything, in one line that names run.sh and what
# is wrong (for a misspelt option, the one meant). Every program it would
# start first is a stand-in on PATH that notes its call, and the build
# folders don't exist: a refusal made too late shows as a call or a second
# line. Then the monitor (this build's, the Windows one under Wine) refusing
# what was given to it after --, by its own name.
#   run_options_test.sh SOURCE_DIR BUILD_DIR windows|linux
set -euo pipefail
root="$1" build="$2" os="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/krn-run-options.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/stand-ins" "$work/mine"
for program in cmake ninja dpkg-query apt-get sudo wine wine64 wineboot wineserver node npm adb; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$program" "$work" >"$work/stand-ins/$program"
  chmod +x "$work/stand-ins/$program"
done

# args|environment|the one line said
cases=(
  "--duraton 5||run.sh: unknown option --duraton (did you mean --duration?)"
  "--ubs||run.sh: unknown option --ubs (did you mean --usb?)"
  "-duration 5||run.sh: unknown option -duration (did you mean --duration?)"
  "--durration=5||run.sh: unknown option --durration=5 (did you mean --duration?)"
  "--once||run.sh: unknown option --once: korrin-monitor's own options go after -- (scripts/run.sh -- --once ...; scripts/run.sh --help)"
  "5||run.sh: unexpected argument \"5\" (scripts/run.sh --help)"
  "--duration abc||run.sh: --duration: \"abc\" is not a number"
  "--duration 0||run.sh: --duration: must be above 0, not 0"
  "--usb --duration||run.sh: --duration needs SECONDS"
  "|KRN_DURATION=5s|run.sh: KRN_DURATION: \"5s\" is not a number"
  "|KRN_MONITOR=widnows|run.sh: KRN_MONITOR=widnows: windows or linux"
  "|KRN_DEVICESIM=mac|run.sh: KRN_DEVICESIM=mac: windows or linux"
  "|KRN_SCENARIO=nothing.json|run.sh: KRN_SCENARIO: no file $work/mine/nothing.json"
  "--usb|KRN_ADB_EMULATOR_PORT=5554|run.sh: KRN_ADB_EMULATOR_PORT=5554: an odd port (its console takes the even one below)"
)
for case in "${cases[@]}"; do
  IFS='|' read -r args environment want <<<"$case"
  rm -f "$work/calls"
  status=0
  # shellcheck disable=SC2086  # the arguments and the setting are words
  (cd "$work/mine" && env -u KRN_NO_BUILD PATH="$work/stand-ins:$PATH" KRN_BUILD_LINUX="$work/no-build" \
    KRN_BUILD_WINDOWS="$work/no-build" $environment "$root/scripts/run.sh" $args) >"$work/out" 2>&1 </dev/null ||
    status=$?
  said="$(cat "$work/out")"
  if [ "$status" != 2 ] || [ "$said" != "$want" ] || [ -f "$work/calls" ]; then
    echo "FAIL: run.sh $args ${environment:+($environment)}: status $status (want 2), said:"
    sed 's/^/    /' "$work/out"
    echo "  want: $want"
    if [ -f "$work/calls" ]; then sed 's/^/  ran: /' "$work/calls"; fi
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] || { echo "$failures of ${#cases[@]} cases failed"; exit 1; }

# What the monitor refuses is said by the monitor, and run.sh says whose
# words they were; its status is the monitor's (109: an unknown option).
address="127.$((RANDOM % 250 + 1)).$((RANDOM % 256)).$((RANDOM % 250 + 1))"
if [ "$os" = windows ]; then
  export KRN_BUILD_WINDOWS="$build"
  unset KRN_WINESERVER_STARTED
else
  export KRN_BUILD_LINUX="$build"
fi
status=0
KRN_NO_BUILD=1 KRN_MONITOR="$os" KRN_DEVICESIM="$os" KRN_ADDRESS="$address" "$root/scripts/run.sh" -- --onse \
  >"$work/out" 2>&1 </dev/null || status=$?
cat "$work/out"
[ "$status" = 109 ] || { echo "FAIL: run.sh -- --onse ended with $status, not the monitor's 109"; exit 1; }
grep -q "^korrin-monitor: unknown option --onse (did you mean --once?)" "$work/out" ||
  { echo "FAIL: the monitor did not name itself and the option meant"; exit 1; }
grep -q "^run.sh: korrin-monitor refused what was given to it after -- (--onse)" "$work/out" ||
  { echo "FAIL: run.sh did not say whose words were refused"; exit 1; }
echo PASS
