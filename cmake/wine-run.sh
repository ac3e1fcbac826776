#!/bin/sh
# Runs a Windows program under Wine for ctest: a private prefix unless one is
# given, no Wine debug chatter, and the exit code of the program.
: "${WINEPREFIX:=${HOME:-/tmp}/.wine-korrin}"
export WINEPREFIX
: "${WINEDEBUG:=-all}"
export WINEDEBUG
if command -v wine64 >/dev/null 2>&1; then
    wine=wine64
elif [ -x /usr/lib/wine/wine64 ]; then
    wine=/usr/lib/wine/wine64
else
    wine=wine
fi
if [ ! -d "$WINEPREFIX/drive_c" ]; then
    wineboot -i >/dev/null 2>&1
fi
# The first Wine process of a new wineserver starts the prefix's services
# (services.exe, winedevice.exe, ...), and they inherit that process's
# standard streams: ctest would then wait on the test's output pipe until
# its time-out. A throw-away command with its streams on /dev/null starts
# them first (and costs almost nothing once they run).
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
exec "$wine" "$@"
