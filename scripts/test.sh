#!/usr/bin/env bash
# Builds the library and runs every test.
#   scripts/test.sh            plain build (warnings are errors)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
bash scripts/deps.sh

options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DJQ_WERROR=ON)
case "$kind" in
  plain) options+=(-DJQ_BUILD_BENCH=ON) ;;  # the benchmarks are built, not run
  asan) options+=(-DJQ_ASAN=ON) ;;
  tsan) options+=(-DJQ_TSAN=ON) ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac

build=build-$kind
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" "${options[@]}"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The fault-injection family: a crash, an error once and an error from then
# on at every system call of a recording and of a repair, size limits at the
# file's boundaries, and a recorder killed at 1000 points; fewer under the
# sanitizers. Its last line gives the counts.
case "$kind" in
  plain) family=(--kills 1000) ;;
  *) family=(--kills 100 --stride 10) ;;
esac
"$build/tests/jq_fault_family" "${family[@]}"
