#!/bin/sh
# openxr_runtime_list through the loader, with the validation layer on, sees
# the runtime's system and extensions while korrin-devicesim answers.
#   runtime_list_test.sh BIN_DIR MANIFEST SCENARIO
set -u
bin="$1" manifest="$2" scenario="$3"
if ! command -v openxr_runtime_list >/dev/null 2>&1; then
  echo "openxr_runtime_list is missing (libopenxr-utils)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
address=127.23.0.1
"$bin/korrin-devicesim" -q --listen "$address:8000" --duration 30 "$scenario" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null' EXIT
sleep 0.3
out=$(KORRIN_ADDRESS=$address XR_RUNTIME_JSON="$manifest" XR_ENABLE_API_LAYERS=XR_APILAYER_LUNARG_core_validation \
  timeout 30 openxr_runtime_list 2>&1)
status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || { echo "FAIL: openxr_runtime_list exited with $status"; exit 1; }
for want in "systemName: Korrin headset" "XR_MND_headless" "${KRNXR_TIME_EXTENSION:-XR_KHR_convert_timespec_time}" $KRNXR_MORE_EXTENSIONS; do
  printf '%s\n' "$out" | grep -qw -- "$want" || { echo "FAIL: no \"$want\" in the list"; exit 1; }
done
if printf '%s\n' "$out" | grep -q "VALID_"; then echo "FAIL: the validation layer found something"; exit 1; fi
echo "PASS"
