#!/usr/bin/env bash
# Runs every test of tandril, after installing what a fresh machine lacks:
# the C++ tests, then again under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, the Python tests (with a short set of random
# fault schedules), each fuzz target for a few seconds from its corpus, the
# type checks of the examples, the reference page and the Windows build
# under Wine. Each stage reports its
# time, and the run ends with a table of them.
# TDR_SANITIZE=thread (or any list of sanitizers) builds the first C++ stage
# with those sanitizers; TDR_FUZZ_SECONDS sets the time per fuzz target
# (10 unless given, 0 skips them); scripts/fuzz.sh runs them for longer.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PYTHON

stages=()
stage_name=
stage_start=
# Starts a stage, ending the one before.
stage() {
  end_stage
  stage_name=$1
  stage_start=$SECONDS
  echo "== $stage_name"
}
end_stage() {
  [ -n "$stage_name" ] || return 0
  local took=$((SECONDS - stage_start))
  echo "== $stage_name ($took s)"
  stages+=("$(printf '%6d s  %s' "$took" "$stage_name")")
  stage_name=
}

stage "Setup"
bash scripts/setup.sh

stage "C++ tests${TDR_SANITIZE:+ under $TDR_SANITIZE}"
build=build/tests${TDR_SANITIZE:+-${TDR_SANITIZE//,/-}}
cmake -S . -B "$build" -G Ninja -DTDR_BUILD_PYTHON=OFF -DTDR_BUILD_TESTS=ON -DTDR_WERROR=ON \
  -DTDR_SANITIZE="${TDR_SANITIZE:-}" >/dev/null
cmake --build "$build"
# Mesa's lavapipe keeps allocations for the life of the process.
export LSAN_OPTIONS="suppressions=$PWD/tests/cpp/lsan.supp"
ctest --test-dir "$build" --output-on-failure -j2

stage "C++ build under ASan+UBSan"
bash scripts/sanitize-build.sh

stage "C++ tests under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j2

stage "Python package"
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=cmake.define.TDR_WERROR=ON .

stage "Python tests"
# Run from the tests folder so that `tandril` is the installed package. The
# random fault schedules run their short profile here;
# TANDRIL_HYPOTHESIS_PROFILE=long runs the long one.
# Whatever draws on Vulkan does so under the Khronos validation layer (ctest
# sets the same for the C++ tests).
TDR_VULKAN_VALIDATION=1 "$PYTHON" -m pytest -q -p no:cacheprovider tests/python

fuzz_seconds=${TDR_FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" -gt 0 ]; then
  stage "Fuzz targets (${fuzz_seconds} s each)"
  bash scripts/fuzz.sh "$fuzz_seconds"
fi

stage "Type checks"
# mypy --strict and pyright on the examples and on a program using every
# public name.
bash scripts/typecheck.sh

stage "Reference page"
# Built from the docstrings and stubs; any warning fails the run.
bash scripts/docs.sh build/reference

stage "Windows build and tests"
# The Windows build, cross-compiled and run under Wine.
TDR_SKIP_SETUP=1 bash scripts/test-windows.sh
end_stage

echo "== Stage times"
printf '%s\n' "${stages[@]}"
echo "$(printf '%6d s' "$SECONDS")  in all"
