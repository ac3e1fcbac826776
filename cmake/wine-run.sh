#!/bin/sh
# Runs a Windows program under Wine for ctest: a private prefix unless one is
# given, no Wine debug chatter, and the exit code of the program.
: "${WINEPREFIX:=${HOME:-/tmp}/.wine-korrin}"
export WINEPREFIX
: "${WINEDEBUG:=-all}"
export WINEDEBUG
if [ ! -d "$WINEPREFIX/drive_c" ]; then
    wineboot -i >/dev/null 2>&1
fi
if command -v wine64 >/dev/null 2>&1; then
    exec wine64 "$@"
elif [ -x /usr/lib/wine/wine64 ]; then
    exec /usr/lib/wine/wine64 "$@"
else
    exec wine "$@"
fi
