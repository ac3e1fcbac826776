#!/usr/bin/env bash
# The release archives as a user gets them: scripts/package.sh packs the given
# builds; each archive is checked against its .sha256 and its SHA256SUMS,
# unpacked in a scratch folder, checked for its parts, and a host is built
# against it (cross-built with MinGW and the archive's toolchain file, run
# under Wine; and natively) and holds a session with the packaged simulator.
#   archive_test.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
windows_build="$(cd "$1" && pwd)" linux_build="$(cd "$2" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/krn-archive-test.XXXXXX")"
simulator_pid=""
cleanup() {
  if [ -n "$simulator_pid" ]; then kill "$simulator_pid" 2>/dev/null || true; wait "$simulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

version="$(sed -n 's/^project(Korrin_Simulator VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || fail "no version in CMakeLists.txt"
bash "$root/scripts/package.sh" --windows-build "$windows_build" --linux-build "$linux_build" --out "$work/dist" >/dev/null
windows_name="korrin-simulator-$version-windows-x64"
linux_name="korrin-simulator-$version-linux-x64"
for archive in "$windows_name.zip" "$linux_name.tar.gz"; do
  [ -f "$work/dist/$archive" ] || fail "no $archive"
  (cd "$work/dist" && sha256sum --quiet -c "$archive.sha256") || fail "$archive does not match its .sha256"
done
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$work/dist/$windows_name.zip" && tar -xzf "$work/dist/$linux_name.tar.gz")

# What both hold.
for name in "$windows_name" "$linux_name"; do
  tree="$work/unpacked/$name"
  (cd "$tree" && sha256sum --quiet -c SHA256SUMS) || fail "$name: files differ from SHA256SUMS"
  for f in LICENSE CHANGELOG.md SHA256SUMS include/Korrin_Simulator.h docs/API.md docs/BUILDING.md \
    lib/cmake/Korrin_Simulator/Korrin_SimulatorConfig.cmake lib/cmake/Korrin_Simulator/Korrin_SimulatorConfigVersion.cmake \
    cmake/mingw-w64-x86_64.cmake; do
    [ -f "$tree/$f" ] || fail "$name: no $f"
  done
  for f in README.md docs/SCENARIO.md docs/RECORDING.md docs/ADB_EMULATOR.md docs/MONITOR.md docs/WEB.md docs/CONTROL.md \
    docs/web-simulator.png docs/scenarios/example.json bindings/python/README.md bindings/csharp/README.md; do
    [ -f "$tree/$f" ] || fail "$name: no $f"
  done
  # The pages are built into the tools: no sources of theirs to ship.
  [ ! -e "$tree/web" ] || fail "$name: ships web/, which nothing reads at run time"
  # Every relative link of every document leads to a file or folder of the
  # archive (anchors aside).
  broken="$(python3 - "$tree" <<'PYTHON'
import os, re, sys
tree = sys.argv[1]
for base, _, names in os.walk(tree):
    for name in names:
        if not name.endswith(".md"):
            continue
        path = os.path.join(base, name)
        fenced = False
        for number, line in enumerate(open(path, encoding="utf-8"), 1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
            if fenced:
                continue
            for target in re.findall(r"\]\(([^)\s]+)\)", line):
                if target.startswith("#") or re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target):
                    continue
                resolved = os.path.normpath(os.path.join(base, target.split("#")[0]))
                if not os.path.exists(resolved) or not resolved.startswith(tree):
                    print("%s:%d: %s" % (os.path.relpath(path, tree), number, target))
PYTHON
)"
  [ -z "$broken" ] || fail "$name: links that lead nowhere in the archive:
$broken"
  grep -q "#define KRN_VERSION_STRING \"$version\"" "$tree/include/Korrin_Simulator.h" || fail "$name: header version"
  grep -q "## $version" "$tree/CHANGELOG.md" || fail "$name: CHANGELOG.md has no entry for $version"
done

# The debug information of FILE lies in FILE.debug, which FILE names.
split_debug_ok() {  # objdump file
  local sections
  sections="$("$1" -h "$2")"
  grep -q "\.gnu_debuglink" <<<"$sections" || fail "$2 has no debug link"
  if grep -q "\.debug_info" <<<"$sections"; then fail "$2 is not stripped"; fi
  "$1" -h "$2.debug" | grep "\.debug_info" >/dev/null || fail "$2.debug holds no debug information"
}

# help_names_archive_paths TREE TOOL HELP: the documents a tool's --help
# names for a release (docs/...) lie in the unpacked archive.
help_names_archive_paths() {
  local named
  named="$(grep -o 'docs/[A-Za-z0-9_./-]*\.md' <<<"$3" | sort -u)"
  [ -n "$named" ] || fail "$2 --help names no document of the release"
  while IFS= read -r f; do
    [ -f "$1/$f" ] || fail "$2 --help names $f, which the archive lacks"
  done <<<"$named"
}

address() { echo "127.$((RANDOM % 250 + 1)).$((RANDOM % 256)).$((RANDOM % 250 + 1))"; }
listening() { (exec 3<>"/dev/tcp/$1/8000") 2>/dev/null; }
start_simulator() {  # address command...
  local at="$1"; shift
  "$@" --listen "$at:8000" --quiet --duration 240 >"$work/simulator.log" 2>&1 &
  simulator_pid=$!
  for _ in $(seq 600); do
    listening "$at" && return 0
    kill -0 "$simulator_pid" 2>/dev/null || { cat "$work/simulator.log"; fail "the packaged simulator ended: $*"; }
    sleep 0.1
  done
  fail "the packaged simulator does not listen on $at:8000"
}
stop_simulator() {
  kill "$simulator_pid" 2>/dev/null || true
  wait "$simulator_pid" 2>/dev/null || true
  simulator_pid=""
}

# --- Windows
tree="$work/unpacked/$windows_name"
for f in bin/Korrin_Simulator.dll bin/Korrin_Simulator.dll.debug bin/korrin-devicesim.exe bin/korrin-monitor.exe \
  lib/libKorrin_Simulator.dll.a lib/Korrin_Simulator.lib bin/korrin_openxr.dll bin/korrin_openxr.json; do
  [ -f "$tree/$f" ] || fail "$windows_name: no $f"
done
split_debug_ok x86_64-w64-mingw32-objdump "$tree/bin/Korrin_Simulator.dll"
wine_run="$tree/cmake/wine-run.sh"
chmod +x "$wine_run"
for tool in korrin-devicesim korrin-monitor; do
  said="$("$wine_run" "$tree/bin/$tool.exe" --version | tr -d '\r')"
  [ "$said" = "$tool $version" ] || fail "$tool.exe --version says \"$said\""
  help_names_archive_paths "$tree" "$tool.exe" "$("$wine_run" "$tree/bin/$tool.exe" --help | tr -d '\r')"
done
cmake -S "$root/tests/packaging/host" -B "$work/host-windows" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$tree" >/dev/null
cmake --build "$work/host-windows" >/dev/null
[ -f "$work/host-windows/Korrin_Simulator.dll" ] || fail "\$<TARGET_RUNTIME_DLLS> did not copy the DLL beside the host"
at="$(address)"
start_simulator "$at" "$wine_run" "$tree/bin/korrin-devicesim.exe"
"$wine_run" "$work/host-windows/host.exe" "$at" || fail "the Windows host's session failed"
stop_simulator

# --- Linux
tree="$work/unpacked/$linux_name"
for f in bin/korrin-devicesim bin/korrin-monitor "lib/libKorrin_Simulator.so.$version" "lib/libKorrin_Simulator.so.$version.debug" \
  lib/libkorrin_openxr.so lib/korrin_openxr.json; do
  [ -f "$tree/$f" ] || fail "$linux_name: no $f"
done
major="${version%%.*}"
[ "$(readlink "$tree/lib/libKorrin_Simulator.so.$major")" = "libKorrin_Simulator.so.$version" ] || fail "soname link"
[ "$(readlink "$tree/lib/libKorrin_Simulator.so")" = "libKorrin_Simulator.so.$major" ] || fail "development link"
readelf -d "$tree/lib/libKorrin_Simulator.so.$version" | grep "SONAME.*\[libKorrin_Simulator.so.$major\]" >/dev/null || fail "soname"
readelf -d "$tree/bin/korrin-monitor" | grep -E "R(UN)?PATH.*\[\\\$ORIGIN/../lib\]" >/dev/null || fail "korrin-monitor has no RPATH \$ORIGIN/../lib"
split_debug_ok objdump "$tree/lib/libKorrin_Simulator.so.$version"
for tool in korrin-devicesim korrin-monitor; do
  said="$(env -u LD_LIBRARY_PATH "$tree/bin/$tool" --version)"
  [ "$said" = "$tool $version" ] || fail "$tool --version says \"$said\""
  help_names_archive_paths "$tree" "$tool" "$(env -u LD_LIBRARY_PATH "$tree/bin/$tool" --help)"
done
cmake -S "$root/tests/packaging/host" -B "$work/host-linux" -G Ninja -DCMAKE_PREFIX_PATH="$tree" >/dev/null
cmake --build "$work/host-linux" >/dev/null
at="$(address)"
start_simulator "$at" "$tree/bin/korrin-devicesim"
env -u LD_LIBRARY_PATH "$work/host-linux/host" "$at" || fail "the Linux host's session failed"
# The unpacked monitor starts where it lies.
snapshot="$(cd "$work" && env -u LD_LIBRARY_PATH "$tree/bin/korrin-monitor" --address "$at" --once --json)" ||
  fail "the unpacked korrin-monitor did not run"
grep -q '"connected"' <<<"$snapshot" || fail "no snapshot from the unpacked korrin-monitor"
# The unpacked OpenXR runtime, through the loader, finds the library beside
# itself and the device (only where the loader and its tools are installed).
if command -v openxr_runtime_list >/dev/null 2>&1; then
  listed="$(env -u LD_LIBRARY_PATH -u KORRIN_LIBRARY KORRIN_ADDRESS="$at" XR_RUNTIME_JSON="$tree/lib/korrin_openxr.json" \
    openxr_runtime_list 2>&1)" || fail "openxr_runtime_list failed on the unpacked runtime: $listed"
  grep -q "systemName: Korrin headset" <<<"$listed" || fail "the unpacked runtime shows no system: $listed"
elif [ "${CI:-}" = true ]; then
  fail "openxr_runtime_list is missing (libopenxr-utils)"
fi
stop_simulator
echo PASS
