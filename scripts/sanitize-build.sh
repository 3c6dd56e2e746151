#!/usr/bin/env bash
# Builds the one sanitizer build: clang with AddressSanitizer (LeakSanitizer
# on) and UndefinedBehaviorSanitizer, and libFuzzer's coverage, over the
# library, the C++ tests and the fuzz targets alike, in build/sanitize.
# -O1 with line tables only keeps it cheap to build and its reports readable.
# scripts/test.sh runs the tests from it, scripts/fuzz.sh the fuzz targets.
#
#   bash scripts/sanitize-build.sh [TARGET...]     # every target unless named
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/sanitize
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -gline-tables-only" -DTDR_BUILD_PYTHON=OFF -DTDR_BUILD_TESTS=ON \
  -DTDR_BUILD_FUZZ=ON -DTDR_WERROR=ON -DTDR_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
if (($#)); then
  cmake --build "$build" --target "$@"
else
  cmake --build "$build"
fi
