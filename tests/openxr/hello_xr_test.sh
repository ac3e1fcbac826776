#!/bin/sh
# hello_xr (libopenxr-utils), an OpenXR application nobody here wrote, runs
# against the runtime and korrin-devicesim with OpenXR's core validation
# layer on: to FOCUSED, submitting frames for 10 s with no error, and the
# left eye's frame the runtime kept is not blank. On Vulkan (Mesa's software
# device) Vulkan's validation layer is on too, and neither layer finds
# anything; on OpenGL it draws on Mesa's software OpenGL in an X server of
# its own (xvfb-run, with vidmode_shim.c). hello_xr quits on the menu button, which the scenario
# never presses, or at the end of its input, which stays open for 12 s.
#   hello_xr_test.sh BIN_DIR MANIFEST SCENARIO GRAPHICS ADDRESS
# GRAPHICS is hello_xr's -g: Vulkan2 (XR_KHR_vulkan_enable2), Vulkan
# (XR_KHR_vulkan_enable) or OpenGL (XR_KHR_opengl_enable); ADDRESS the
# simulator's loopback address.
set -u
bin="$1" manifest="$2" scenario="$3" graphics="$4" address="$5"
icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
vklayer=/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json
missing=""
command -v hello_xr >/dev/null 2>&1 || missing="hello_xr (libopenxr-utils)"
prefix=""
if [ "$graphics" = OpenGL ]; then
  command -v xvfb-run >/dev/null 2>&1 || missing="an X server (xvfb)"
  [ -e /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so ] || missing="Mesa's software OpenGL (libgl1-mesa-dri)"
  [ -e /usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0 ] || missing="Mesa's GLX (libglx-mesa0)"
  shim="$bin/libkrn_openxr_vidmode_shim.so"
  [ -f "$shim" ] || missing="$shim (built with the tests)"
  # hello_xr's window reads the X server's video modes, which Xvfb lacks:
  # the shim answers them (tests/openxr/vidmode_shim.c).
  prefix="xvfb-run -a env LD_PRELOAD=$shim"
else
  [ -f "$icd" ] || missing="Mesa's software Vulkan (mesa-vulkan-drivers)"
  [ -f "$vklayer" ] || missing="Vulkan's validation layer (vulkan-validationlayers)"
fi
command -v python3 >/dev/null 2>&1 || missing="python3"
if [ -n "$missing" ]; then
  echo "$missing is missing"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
work=$(mktemp -d)
"$bin/korrin-devicesim" -q --listen "$address:8000" --duration 60 "$scenario" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.3
start=$(date +%s)
(sleep 12) | KORRIN_ADDRESS=$address XR_RUNTIME_JSON="$manifest" VK_ICD_FILENAMES="$icd" \
  XR_ENABLE_API_LAYERS=XR_APILAYER_LUNARG_core_validation XR_CORE_VALIDATION_EXPORT_TYPE=text \
  XR_CORE_VALIDATION_FILE_NAME="$work/validation.txt" VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation \
  KORRIN_OPENXR_FRAME_PNG="$work/frame.png" timeout 40 $prefix hello_xr -g "$graphics" > "$work/log" 2>&1
status=$?
end=$(date +%s)
cat "$work/log"
fail() { echo "FAIL: $*"; exit 1; }
[ $status -eq 0 ] || fail "hello_xr exited with $status"
grep -q "XR_SESSION_STATE_FOCUSED" "$work/log" || fail "the session never reached FOCUSED"
if grep -q "\[Error" "$work/log"; then fail "hello_xr reported an error"; fi
if grep -q "VALID_" "$work/validation.txt" 2>/dev/null; then cat "$work/validation.txt"; fail "the validation layer found something"; fi
if [ "$graphics" != OpenGL ]; then
  # hello_xr logs the Vulkan loader's messages, among them the layer's start.
  grep -q 'Inserted device layer "VK_LAYER_KHRONOS_validation"' "$work/log" || fail "Vulkan's validation layer was not loaded"
  # Vulkan's layer writes its findings to standard output, which is the log.
  if grep -q "Validation Error" "$work/log"; then fail "Vulkan's validation layer found something"; fi
fi
[ $((end - start)) -ge 11 ] || fail "hello_xr ended after $((end - start)) s, before its input did"
[ -f "$work/frame.png" ] || fail "no frame was kept"
# The frame is rewritten about once a second while frames come: it was
# written within the last two seconds of the run.
written=$(stat -c %Y "$work/frame.png")
[ $((written - start)) -ge 9 ] || fail "the last frame was kept $((written - start)) s after the start"
python3 - "$work/frame.png" <<'PY' || fail "the kept frame is blank or not a PNG"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
at, idat = 8, b""
while at < len(data):
    n, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + n]
    assert zlib.crc32(data[at + 4:at + 8 + n]) == struct.unpack(">I", data[at + 8 + n:at + 12 + n])[0]
    if kind == b"IHDR":
        width, height = struct.unpack(">II", body[:8])
    if kind == b"IDAT":
        idat += body
    at += 12 + n
raw = zlib.decompress(idat)
stride = width * 4 + 1
colours = set()
for y in range(0, height, 4):
    row = raw[y * stride + 1:(y + 1) * stride]
    colours.update(row[x:x + 3] for x in range(0, width * 4, 16))
print("kept frame: %dx%d, %d colours sampled" % (width, height, len(colours)))
# The clear colour and the scene's cubes at least.
sys.exit(0 if len(colours) >= 3 else 1)
PY
echo PASS
