#!/usr/bin/env bash
# Makes the release archives from release builds:
#   dist/korrin-simulator-<version>-windows-x64.zip
#   dist/korrin-simulator-<version>-linux-x64.tar.gz
# each with a .sha256 beside it. The version is the project's (CMakeLists.txt).
#
#   scripts/package.sh                       configure and build both releases, then pack them
#   scripts/package.sh --windows-build DIR   pack an existing build tree instead (brought up
#   scripts/package.sh --linux-build DIR       to date first)
#   scripts/package.sh --only windows|linux  one archive only
#   scripts/package.sh --out DIR             write the archives to DIR (default dist/)
#   KRN_JOBS=N                               build with N jobs (default: one per CPU)
#
# Each archive holds bin/ (the tools, and the DLL), lib/ (the import
# libraries; on Linux the shared object and its soname links), the OpenXR
# runtime with its manifest (bin/ on Windows, lib/ on Linux), include/,
# lib/cmake/Korrin_Simulator/, cmake/ (the MinGW toolchain file for
# cross-building a host), docs/ (every user document, links mended for their
# places there), bindings/, README.md, LICENSE, CHANGELOG.md and SHA256SUMS. The DLL and the
# shared object are stripped; their debug information lies beside them in a
# .debug file, which each names by a debug link.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
caller="$PWD"
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$caller" "$1" ;; esac; }

windows_build="" linux_build="" out="$root/dist" only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --windows-build) windows_build="$(absolute "${2:?--windows-build needs DIR}")"; shift 2 ;;
    --linux-build) linux_build="$(absolute "${2:?--linux-build needs DIR}")"; shift 2 ;;
    --out) out="$(absolute "${2:?--out needs DIR}")"; shift 2 ;;
    --only) only="${2:?--only needs windows or linux}"; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "package.sh: unknown argument \"$1\" (see --help)" >&2; exit 2 ;;
  esac
done
case "$only" in ""|windows|linux) ;; *) echo "package.sh: --only windows or --only linux" >&2; exit 2 ;; esac
cd "$root"

# prepare OS DIR: DIR built (everything that it installs); a fresh release
# tree (without tests and benchmarks) when DIR is empty. Prints the tree.
prepare() {
  local os="$1" dir="$2"
  if [ -z "$dir" ]; then
    dir="$root/build/release-$os"
    echo "--- configuring the $os release in $dir" >&2
    cmake --preset "$os" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKRN_BUILD_TESTS=OFF -DKRN_BUILD_BENCH=OFF -DKRN_BUILD_TOOLS=ON >/dev/null
  elif [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "package.sh: $dir is not a configured build tree" >&2
    exit 1
  fi
  echo "--- building the $os release in $dir" >&2
  cmake --build "$dir" -j "${KRN_JOBS:-$(nproc)}" >&2
  printf '%s' "$dir"
}

# The version a build tree was configured with, from its package version file.
version_of() {
  sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/Korrin_SimulatorConfigVersion.cmake"
}

# split_debug OBJCOPY FILE: FILE's debug information goes to FILE.debug beside
# it, FILE keeps only a debug link to it (the file's name and a checksum).
split_debug() {
  local objcopy="$1" file="$2" dir name
  dir="$(dirname "$file")" name="$(basename "$file")"
  (cd "$dir" &&
    "$objcopy" --only-keep-debug "$name" "$name.debug" &&
    "$objcopy" --strip-debug --strip-unneeded --add-gnu-debuglink="$name.debug" "$name" &&
    chmod -x "$name.debug")
}

# The documents and sources that both archives hold, each FROM:TO (a file or
# a folder of the repository, and where it goes in the archive; of a folder,
# what git tracks). The documents' links are rewritten to where their targets
# land, and a link to something not listed here fails the packing: add what
# a document links to this list.
shipped=(
  docs/release/README.md:README.md
  LICENSE:LICENSE
  CHANGELOG.md:CHANGELOG.md
  docs/API.md:docs/API.md
  docs/BUILDING.md:docs/BUILDING.md
  docs/DESIGN.md:docs/DESIGN.md
  docs/WEB.md:docs/WEB.md
  docs/OPENXR.md:docs/OPENXR.md
  docs/CONTROL.md:docs/CONTROL.md
  docs/web-simulator.png:docs/web-simulator.png
  docs/web-monitor.png:docs/web-monitor.png
  tools/devicesim/SCENARIO.md:docs/SCENARIO.md
  tools/devicesim/RECORDING.md:docs/RECORDING.md
  tools/devicesim/ADB_EMULATOR.md:docs/ADB_EMULATOR.md
  tools/devicesim/scenarios:docs/scenarios
  tools/monitor/MONITOR.md:docs/MONITOR.md
  bindings:bindings
  cmake/mingw-w64-x86_64.cmake:cmake/mingw-w64-x86_64.cmake
  cmake/wine-run.sh:cmake/wine-run.sh
  cmake/wine-test-run.sh:cmake/wine-test-run.sh
)
# (The pages' scripts and three.js are built into the tools: nothing of
# tools/web is needed at run time.)

common_files() {
  python3 "$root/scripts/place_docs.py" "$root" "$1" "${shipped[@]}"
}

checksums() {
  local stage="$1"
  (cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
    while IFS= read -r f; do sha256sum "$f"; done >SHA256SUMS)
}

sum_beside() {
  (cd "$(dirname "$1")" && sha256sum "$(basename "$1")" >"$(basename "$1").sha256")
}

work="$(mktemp -d "${TMPDIR:-/tmp}/krn-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
made=()

# pack OS BUILD_DIR: installs the build into the archive's folder, strips it,
# adds the common files and the checksums, writes the archive and its sum.
pack() {
  local os="$1" dir version name stage archive library tool
  dir="$(prepare "$os" "$2")"
  version="$(version_of "$dir")"
  name="korrin-simulator-$version-$os-x64"
  stage="$work/$name"
  echo "--- packing $name" >&2
  cmake --install "$dir" --prefix "$stage" >/dev/null
  if [ "$os" = windows ]; then
    split_debug x86_64-w64-mingw32-objcopy "$stage/bin/Korrin_Simulator.dll"
    find "$stage/bin" -name '*.exe' -exec x86_64-w64-mingw32-strip --strip-all {} +
    x86_64-w64-mingw32-strip --strip-unneeded "$stage/bin/korrin_openxr.dll"
    archive="$out/$name.zip"
  else
    library="$(cd "$stage/lib" && ls libKorrin_Simulator.so.*.*.*)"
    split_debug objcopy "$stage/lib/$library"
    find "$stage/bin" -type f -exec strip --strip-all {} +
    strip --strip-unneeded "$stage/lib/libkorrin_openxr.so"
    archive="$out/$name.tar.gz"
  fi
  common_files "$stage"
  checksums "$stage"
  rm -f "$archive"
  if [ "$os" = windows ]; then
    (cd "$work" && zip -qrX "$archive" "$name")
  else
    tar -C "$work" --owner=0 --group=0 --numeric-owner -czf "$archive" "$name"
  fi
  sum_beside "$archive"
  made+=("$archive")
}

if [ "$only" != linux ]; then pack windows "$windows_build"; fi
if [ "$only" != windows ]; then pack linux "$linux_build"; fi

for archive in "${made[@]}"; do echo "$archive"; done
