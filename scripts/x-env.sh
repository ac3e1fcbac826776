# Sourced by scripts/test.sh before scripts/wine-env.sh: an X server (Xvfb)
# for the Windows tests that render. Wine's Direct3D (wined3d) and Vulkan
# reach Mesa's software renderers only through one, and Wine's desktop takes
# its display from the process that starts the prefix's services, so the
# server comes first. Nothing when DISPLAY is set already or Xvfb is
# missing (the tests that need it say so). krn_x_down ends the server
# started here.
KRN_XVFB_PID=""
krn_x_up() {
  if [ -n "${DISPLAY:-}" ] || ! command -v Xvfb >/dev/null 2>&1; then return 0; fi
  local number
  number="$(mktemp)"
  # -displayfd: the server picks a free display and writes its number.
  Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$number" >/dev/null 2>&1 &
  KRN_XVFB_PID=$!
  for _ in $(seq 100); do
    [ -s "$number" ] && break
    sleep 0.1
  done
  if [ -s "$number" ]; then export DISPLAY=":$(cat "$number")"; fi
  rm -f "$number"
}
krn_x_down() {
  if [ -n "$KRN_XVFB_PID" ]; then kill "$KRN_XVFB_PID" 2>/dev/null || true; fi
  KRN_XVFB_PID=""
}
