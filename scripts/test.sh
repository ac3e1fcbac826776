#!/usr/bin/env bash
# Checks the C++ formatting (scripts/format.sh), then builds and runs every
# test: the Windows build under Wine, the Linux build,
# the release archives packed from those two builds (tests/packaging/
# archive_test.sh), and the Linux build under AddressSanitizer/UBSan and
# ThreadSanitizer; then the fuzzers for a bounded time. Installs what it
# needs first.
#   scripts/test.sh                 everything
#   scripts/test.sh windows linux   only these presets (also: format, package, fuzz)
# KORRIN_OPENXR_CTS=DIR runs the Khronos OpenXR conformance suite found in DIR
# against the linux build's runtime at the end of the linux stage
# (tests/openxr/conformance.sh; results in build/linux/conformance/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# A run that was interrupted can leave Wine processes of the prefix hanging
# (a cmd.exe waiting on a wineserver that has gone); start from none.
WINEPREFIX="${WINEPREFIX:-${HOME:-/tmp}/.wine-korrin}" wineserver -k >/dev/null 2>&1 || true
. scripts/x-env.sh
krn_x_up
trap krn_x_down EXIT
. scripts/wine-env.sh
. scripts/build-flags.sh

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(format windows linux package linux-asan linux-tsan fuzz)
fi
jobs=$(nproc)

status=0
for preset in "${presets[@]}"; do
  echo "=== $preset"
  if [ "$preset" = format ]; then
    bash scripts/format.sh || status=1
    continue
  fi
  if [ "$preset" = fuzz ]; then
    bash scripts/fuzz.sh || status=1
    continue
  fi
  if [ "$preset" = package ]; then
    # Packs the windows and linux test builds (built here if they are not).
    for os in windows linux; do
      if [ ! -f "build/$os/CMakeCache.txt" ]; then cmake --preset "$os" "${krn_build_flags[@]}" >/dev/null; fi
    done
    krn_wine_up
    bash tests/packaging/archive_test.sh build/windows build/linux || status=1
    continue
  fi
  # Line tables only (scripts/build-flags.sh). The sanitizer builds leave out
  # the benchmarks, which scripts/bench.sh builds in trees of its own
  # (windows and linux still build them, so that neither goes stale).
  extra=("${krn_build_flags[@]}")
  case "$preset" in linux-asan|linux-tsan) extra+=(-DKRN_BUILD_BENCH=OFF) ;; esac
  cmake --preset "$preset" "${extra[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  test_jobs=$jobs
  if [ "$preset" = windows ]; then
    krn_wine_up
    # Every Wine process of the prefix is served by one single-threaded
    # wineserver: past a few at once they only queue there, and a starved
    # start-up can miss its one-second wait for a first reply.
    if [ "$test_jobs" -gt 6 ]; then test_jobs=6; fi
  fi
  if [ "$preset" = windows ]; then
    # The programs Wine failed to start and the tests started again
    # (cmake/wine-test-run.sh), said after the run.
    export KRN_WINE_RETRY_LOG="$PWD/build/windows/wine-retries.log"
    rm -f "$KRN_WINE_RETRY_LOG"
  fi
  ctest --preset "$preset" -j "$test_jobs" || status=1
  if [ "$preset" = windows ] && [ -s "$KRN_WINE_RETRY_LOG" ]; then
    echo "=== windows: Wine failed to start $(wc -l <"$KRN_WINE_RETRY_LOG") program(s), each started again:"
    cat "$KRN_WINE_RETRY_LOG"
  fi
  if [ "$preset" = linux ]; then
    if [ -n "${KORRIN_OPENXR_CTS:-}" ]; then
      echo "=== linux: the OpenXR conformance suite in $KORRIN_OPENXR_CTS"
      bash tests/openxr/conformance.sh "$KORRIN_OPENXR_CTS" build/linux build/linux/conformance || status=1
    else
      echo "=== linux: the OpenXR conformance suite skipped (give KORRIN_OPENXR_CTS=DIR to run it)"
    fi
  fi
done

wineserver -k >/dev/null 2>&1 || true
exit $status
