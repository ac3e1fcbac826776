#!/bin/sh
# Runs a Windows program under Wine for ctest: a private prefix unless one is
# given, no Wine debug chatter, and the exit code of the program.
# Source scripts/wine-env.sh before a test run: it keeps one wineserver up
# with the prefix's services started, which every test process then reuses.
: "${WINEPREFIX:=${HOME:-/tmp}/.wine-korrin}"
export WINEPREFIX
: "${WINEDEBUG:=-all}"
export WINEDEBUG
if command -v wine64 >/dev/null 2>&1; then
    exec wine64 "$@"
elif [ -x /usr/lib/wine/wine64 ]; then
    exec /usr/lib/wine/wine64 "$@"
else
    exec wine "$@"
fi
