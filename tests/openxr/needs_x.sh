#!/bin/sh
# Runs a Windows test program that needs an X server: Wine's Direct3D and
# Vulkan reach Mesa's software renderers only through one, and Wine's
# desktop takes its display from the environment the wineserver's services
# were started in, so one started here for the program alone would not be
# used. scripts/test.sh starts Xvfb before Wine (scripts/x-env.sh); by hand,
# run the whole ctest under `xvfb-run -a` with no wineserver of the prefix
# running yet. Without a display the test is skipped, and fails under CI.
# needs_x.sh program [arguments...]
if [ -z "${DISPLAY:-}" ]; then
  if command -v Xvfb >/dev/null 2>&1; then
    echo "no X server (DISPLAY is unset): run the Windows tests under xvfb-run -a, as scripts/test.sh does"
  else
    echo "Xvfb is missing (Debian's xvfb): scripts/install-deps.sh installs it"
  fi
  [ "$CI" = true ] && exit 1
  exit 77
fi
exec "$@"
