# Sourced by the scripts: a private Wine prefix and a wineserver that stays up
# between the many short test processes (each then starts in well under 0.1 s).
export WINEPREFIX="${WINEPREFIX:-${HOME:-/tmp}/.wine-korrin}"
export WINEDEBUG="${WINEDEBUG:--all}"
if [ ! -d "$WINEPREFIX/drive_c" ]; then
  echo "making Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
wineserver -p60 >/dev/null 2>&1 || true
