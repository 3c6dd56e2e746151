#!/usr/bin/env bash
# Runs every test of tandril, C++ and Python (with a short set of random
# fault schedules), after installing what a fresh machine lacks.
# TDR_SANITIZE=address,undefined (or thread) builds the C++ tests with those
# sanitizers; scripts/fuzz.sh runs the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PYTHON

bash scripts/setup.sh

echo "== C++ tests"
build=build/tests${TDR_SANITIZE:+-${TDR_SANITIZE//,/-}}
cmake -S . -B "$build" -G Ninja -DTDR_BUILD_PYTHON=OFF -DTDR_BUILD_TESTS=ON -DTDR_WERROR=ON \
  -DTDR_SANITIZE="${TDR_SANITIZE:-}" >/dev/null
cmake --build "$build"
# Mesa's lavapipe keeps allocations for the life of the process.
LSAN_OPTIONS="suppressions=$PWD/tests/cpp/lsan.supp" ctest --test-dir "$build" --output-on-failure -j2

echo "== Python package"
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=cmake.define.TDR_WERROR=ON .

echo "== Python tests"
# Run from the tests folder so that `tandril` is the installed package. The
# random fault schedules run their short profile here;
# TANDRIL_HYPOTHESIS_PROFILE=long runs the long one.
# Whatever draws on Vulkan does so under the Khronos validation layer (ctest
# sets the same for the C++ tests).
TDR_VULKAN_VALIDATION=1 "$PYTHON" -m pytest -q -p no:cacheprovider tests/python

echo "== Reference page"
# Built from the docstrings and stubs; any warning fails the run.
bash scripts/docs.sh build/reference

# The Windows build, cross-compiled and run under Wine.
TDR_SKIP_SETUP=1 bash scripts/test-windows.sh
