#!/usr/bin/env bash
# The Khronos OpenXR conformance suite against the runtime of a linux build,
# run as the suite's own run.sh runs it, once for each way an application
# meets the runtime: Vulkan (both bindings), OpenGL (in an X server of its
# own, xvfb-run), headless, OpenXR 1.0 and 1.1, and the input tests that the
# suite drives itself through XR_EXT_conformance_automation. Every Vulkan
# run has Vulkan's validation layer on, and a validation error fails the run
# as a failing case does.
#
#   conformance.sh SUITE BUILD OUT
#     SUITE  the suite as shipped (README.md, run.sh, cts/)
#     BUILD  a linux build folder (src/korrin_openxr.json, bin/korrin-devicesim,
#            bin/libkrn_openxr_vidmode_shim.so)
#     OUT    where the suite is copied and each run's results are kept
#
# Exit 0 when every run passed; 1 when a case failed; 2 when the suite
# could not run at all.
set -u
suite=$1 build=$2 out=$3
manifest=$build/src/korrin_openxr.json
sim=$build/bin/korrin-devicesim
for f in "$suite/run.sh" "$suite/cts/conformance/conformance_cli" "$manifest" "$sim"; do
  [ -e "$f" ] || { echo "conformance: $f is missing"; exit 2; }
done
layer=$(ls /usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json 2>/dev/null)
[ -n "$layer" ] || { echo "conformance: Vulkan's validation layer is missing (vulkan-validationlayers)"; exit 2; }

# A copy of the suite that can be written to. The shared copy may hold its
# library links as small text files naming their target (a link that was
# copied as a file): those become links again.
rm -rf "$out"
mkdir -p "$out"
copy=$out/suite
mkdir -p "$copy"
cp -r "$suite/cts" "$suite/run.sh" "$suite/summarize.py" "$copy/" || { echo "conformance: can't copy $suite"; exit 2; }
chmod -R u+w "$copy"
for f in "$copy"/cts/lib/*; do
  [ -f "$f" ] && [ ! -L "$f" ] && [ "$(stat -c %s "$f")" -lt 256 ] || continue
  target=$(head -c 255 "$f" | tr -d '\n')
  if [ -n "$target" ] && [ "${target#*/}" = "$target" ] && [ -f "$copy/cts/lib/$target" ]; then
    ln -sf "$target" "$f"
  fi
done

# The suite's OpenGL window reads the X server's video modes, which Xvfb
# lacks: the shim answers them (tests/openxr/vidmode_shim.c).
shim=$(cd "$build/bin" 2>/dev/null && pwd)/libkrn_openxr_vidmode_shim.so

# name|prefix|environment|suite arguments; the prefix is a command the run
# is started under.
runs=(
  "vulkan2-1.0||VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation|exclude:[interactive] -G vulkan2 --apiVersion 1.0"
  "headless-1.0|||exclude:[interactive] -E XR_MND_headless --apiVersion 1.0"
  "vulkan2-1.1||VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation|exclude:[interactive] -G vulkan2 --apiVersion 1.1"
  "vulkan-1.0||VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation|exclude:[interactive] -G vulkan --apiVersion 1.0"
  "opengl-1.0|xvfb-run -a|LD_PRELOAD=$shim|exclude:[interactive] -G opengl --apiVersion 1.0"
  "automation||VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation KORRIN_OPENXR_AUTOMATION=1|[actions][interactive]~[no_auto] -G vulkan2 --apiVersion 1.0 -E XR_EXT_conformance_automation"
)
command -v xvfb-run >/dev/null 2>&1 || { echo "conformance: xvfb-run is missing (xvfb)"; exit 2; }
[ -f "$shim" ] || { echo "conformance: $shim is missing (built with the tests)"; exit 2; }

status=0
printf '%-14s %s\n' run result >"$out/summary.txt"
for entry in "${runs[@]}"; do
  IFS='|' read -r name prefix env args <<<"$entry"
  dir=$out/$name
  # The arguments hold no spaces inside one argument, and the tag filter
  # must reach the suite unexpanded.
  read -r -a argv <<<"$args"
  set -f
  $prefix env $env "$copy/run.sh" --runtime "$manifest" --simulator "$sim" --out "$dir" --timeout 600 -- "${argv[@]}" \
    >"$dir.log" 2>&1
  rc=$?
  set +f
  totals=$(tail -n 1 "$dir.log")
  errors=$(cat "$dir/stdout.txt" "$dir/console.txt" 2>/dev/null | grep -c "Validation Error")
  verdict=ok
  if [ $rc -ne 0 ] || [ "$errors" -ne 0 ]; then
    verdict=FAILED
    [ $rc -eq 2 ] && [ $status -eq 0 ] && status=2
    [ $rc -ne 2 ] && status=1
    grep -E "^(FAILED|the suite did not run)" "$dir.log" | cut -c1-400
    [ "$errors" -ne 0 ] && grep -m 5 "Validation Error" "$dir/stdout.txt" "$dir/console.txt" | cut -c1-400
  fi
  line=$(printf '%-14s %s; %s Vulkan validation errors: %s' "$name" "$totals" "$errors" "$verdict")
  echo "conformance: $line"
  echo "$line" >>"$out/summary.txt"
done
echo "conformance: results in $out (summary.txt, one folder per run)"
exit $status
