#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing:
# CMake and Ninja, the MinGW-w64 cross compiler, Wine, GoogleTest's sources,
# Google Benchmark, clang (fuzzers) and clang-format (the format check), the tools' header-only libraries, tmux;
# pytest and venv (the Python package installed as its README says; it
# builds with its own backend) and Mono (with xbuild and its reference assemblies, for Korrin.csproj)
# for the Python and C# bindings' tests; adb (the simulator
# as an emulator, through the real debug bridge); Chromium and Node for the
# browser pages and their tests; the OpenXR loader, its validation layer and
# its tools (hello_xr) for the OpenXR runtime, with Vulkan, Mesa's software
# device and Vulkan's validation layers (the Vulkan tests run under them), and
# for its OpenGL sessions OpenGL's and X's headers and Mesa's software OpenGL;
# Xvfb, the X server the OpenGL sessions draw in and the Windows rendering tests
# give Wine's Direct3D and Vulkan. The npm packages (three.js for the page, puppeteer-core for its
# test) are installed by CMake into each build folder, from the lock files in
# tools/web and tests/web.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-dev clang-format
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  googletest libbenchmark-dev
  nlohmann-json3-dev libcli11-dev libboost-dev
  chromium
  tmux iproute2 procps zip unzip
  python3-pytest python3-venv mono-mcs mono-runtime mono-xbuild mono-devel
  adb
  libopenxr-dev libopenxr-loader1 openxr-layer-corevalidation libopenxr-utils
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers
  libgl-dev libglx-dev libegl-dev libx11-dev xvfb xauth libgl1-mesa-dri libglx-mesa0
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from another source that carries its own npm.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  echo "installing ${#missing[@]} packages with apt-get (on a fresh machine several minutes): ${missing[*]}"
  $SUDO apt-get update -qq
  # On a terminal apt's own lines show it going; in a log they are noise.
  if [ -t 1 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

