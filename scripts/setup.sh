#!/usr/bin/env bash
# Installs what building and testing tandril needs on a fresh machine:
# system packages (as root, through apt) and Python build and test tools,
# and pdoc for the reference page (scripts/docs.sh reads some of its
# internals, hence the pinned major versions).
set -euo pipefail

# shaderc compiles HLSL to SPIR-V; Debian's glslang CMake package names the
# glslangValidator program, which lives in glslang-tools, so configuring fails
# without it. Cairo (and pixman under it, which label drawing also calls),
# Pango and the DejaVu fonts draw the virtual desktop's 2D graphics and text;
# its labels always use DejaVu Sans, whatever else is installed. The virtual
# Direct3D 11 runs on Vulkan through the system loader, on Mesa's CPU device
# (lavapipe) where there is no GPU; tests run with the Khronos validation
# layer.
# The Windows build is cross-compiled with mingw-w64 (with GoogleTest built
# from Debian's googletest sources) and its tests run under Wine, on an Xvfb
# display, with Wine's Direct3D on Mesa's Vulkan drivers. Recommended
# packages come along (apt's default): Wine needs several of them; the cross
# objdump reads the Windows build's import table. Clang 14
# with its runtime libraries builds the libFuzzer targets; Hypothesis runs the
# random fault schedules, Atheris fuzzes the Python surface. mypy and pyright
# (run on Node.js) type-check the examples. osslsigncode checks the signatures
# of the Windows CPython that the Windows build's extension module runs on
# under Wine (scripts/fetch-windows-python.py, into build/cache).
APT_PACKAGES=(
  g++ pkg-config libgtest-dev
  libshaderc-dev glslang-dev glslang-tools spirv-tools
  libcairo2-dev libpixman-1-dev libpango1.0-dev fontconfig fonts-dejavu-core
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64 xvfb libgl1-mesa-dri
  clang libclang-rt-14-dev
  nodejs osslsigncode
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: need root to install: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "cmake>=3.20" ninja "pytest>=7" "loguru>=0.7" "Pillow>=9" "hypothesis>=6.100" \
  "atheris>=2.3" "pdoc>=15,<17" "mypy>=1.10" "pyright>=1.1.400"

# python.org's embeddable Windows CPython of this Python's minor version, for
# the Windows build's extension module (fetched once, checked against its
# pinned hash and signatures). Where none is pinned for this Python, the
# Windows build goes without the module (test-windows.sh says so).
fetched=0
"$PYTHON" "$(dirname "$0")/fetch-windows-python.py" || fetched=$?
if [ "$fetched" -ne 0 ] && [ "$fetched" -ne 3 ]; then
  exit "$fetched"
fi
