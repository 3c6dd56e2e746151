#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, the library instrumented too) and runs each
# from its committed seeds, then the Atheris target over the Python surface
# (with the package installed for $PYTHON).
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target, 3600 unless given (scripts/test.sh runs 10);
# TDR_FUZZ_RUNS=N ends a target after N executions if that comes first. The
# targets are built in build/sanitize (scripts/sanitize-build.sh), the one
# sanitizer build the C++ tests run from too. Inputs found on the way go to
# build/fuzz/corpus/TARGET (the committed seeds under tests/fuzz/corpus stay
# as they are), crashes to build/fuzz/crashes/, each target's output to
# build/fuzz/TARGET.log. Each target's last line reports its executions
# ("stat::number_of_executed_units").
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
seconds=${1:-3600}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_curves fuzz_durations fuzz_effects fuzz_shader fuzz_desktop fuzz_python)

build=build/fuzz
native=()
for t in "${targets[@]}"; do [ "$t" = fuzz_python ] || native+=("$t"); done
((${#native[@]} == 0)) || bash scripts/sanitize-build.sh "${native[@]}"

mkdir -p "$build/crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Mesa's lavapipe keeps allocations for the life of the process.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/cpp/lsan.supp}
for t in "${targets[@]}"; do
  echo "== $t (${seconds} s)"
  mkdir -p "$build/corpus/$t"
  flags=(-max_total_time="$seconds" ${TDR_FUZZ_RUNS:+-runs="$TDR_FUZZ_RUNS"} -timeout=60 -rss_limit_mb=3072 -print_final_stats=1
         -artifact_prefix="$build/crashes/$t-" "$build/corpus/$t" "tests/fuzz/corpus/$t")
  if [ "$t" = fuzz_desktop ]; then
    # Each desktop's text starts a Pango thread that holds the font map while
    # it sorts fonts; GLib frees that thread's allocation cache only as the
    # thread exits, after the input has returned, so a leak check between
    # inputs can catch it half-way (a 2032-byte "leak" from g_malloc0 on a
    # Pango thread). Leaks are checked when the target ends instead, and by
    # the C++ tests under LeakSanitizer.
    flags+=(-detect_leaks=0)
  fi
  log="$build/$t.log"
  rc=0
  if [ "$t" = fuzz_python ]; then
    # The interpreter is not built with the sanitizers: Atheris finds
    # Python-level failures and crashes of the process.
    ASAN_OPTIONS= "$PYTHON" tests/fuzz/fuzz_python.py "${flags[@]}" >"$log" 2>&1 || rc=$?
  else
    build/sanitize/tests/fuzz/$t "${flags[@]}" >"$log" 2>&1 || rc=$?
  fi
  grep -E "^Done|stat::number_of_executed_units|ERROR|invariant broken|runtime error|Traceback" "$log" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "$t found a failure (its input is in $build/crashes/)" >&2
    exit 1
  fi
done
