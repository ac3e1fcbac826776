# Sourced by the scripts: a private Wine prefix and one wineserver that stays
# up for the whole run, with the prefix's services already started.
#
# Why the services matter: the first Wine process of a new wineserver starts
# services.exe, winedevice.exe and the rest, and they inherit that process's
# standard streams. When that process is a ctest test, ctest waits on the
# test's output pipe until its time-out, although the test has passed. So the
# server is started here, once, and a throw-away command with its streams on
# /dev/null starts the services before any test runs.
export WINEPREFIX="${WINEPREFIX:-${HOME:-/tmp}/.wine-korrin}"
export WINEDEBUG="${WINEDEBUG:--all}"

krn_wine_loader() {
  if command -v wine64 >/dev/null 2>&1; then echo wine64
  elif [ -x /usr/lib/wine/wine64 ]; then echo /usr/lib/wine/wine64
  else echo wine; fi
}

# Starts the wineserver (persistent for KRN_WINE_PERSIST seconds after its
# last client, 600 by default) and the services. Safe to call again.
# KRN_WINESERVER_STARTED=1 afterwards when this call started the server
# (making the prefix starts one too), not when one was already up.
KRN_WINESERVER_STARTED="${KRN_WINESERVER_STARTED:-0}"
krn_wine_up() {
  if [ ! -d "$WINEPREFIX/drive_c" ]; then
    echo "making Wine prefix $WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1 || true
    KRN_WINESERVER_STARTED=1
  fi
  # Exit status 0: it started; 2: a server of this prefix already runs.
  if wineserver "-p${KRN_WINE_PERSIST:-600}" </dev/null >/dev/null 2>&1; then KRN_WINESERVER_STARTED=1; fi
  "$(krn_wine_loader)" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

krn_wine_up
