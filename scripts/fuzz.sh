#!/usr/bin/env bash
# Builds the fuzz targets of the two readers with clang and libFuzzer and runs
# each for the given seconds (default 60) from seeds made from the test
# fixtures. Fails on any crash, sanitizer report, leak, timeout or OOM.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
source "$(dirname "$0")/packages.sh"
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh

need=()
command -v clang >/dev/null || need+=(clang)
command -v clang++ >/dev/null || need+=(clang)
dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
install_packages ${need[@]+"${need[@]}"}

build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJQ_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DJQ_BUILD_FUZZ=ON -DJQ_BUILD_TESTS=OFF -DJQ_BUILD_TOOLS=OFF
cmake --build "$build" -j "$jobs" --target ContainerReaderFuzz StreamReaderFuzz FuzzSeeds

# Fresh seeds every run; what a run adds to the corpus stays in the build
# folder for the next one.
seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/container" "$seeds/stream"
"$build/tests/fuzz/FuzzSeeds" "$seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in container:ContainerReaderFuzz stream:StreamReaderFuzz; do
  kind=${target%%:*}
  program=${target#*:}
  corpus="$build/corpus/$kind"
  artifacts="$build/artifacts/$kind/"
  mkdir -p "$corpus" "$artifacts"
  echo "== $program for $seconds s"
  # Inputs up to 64 KiB: enough for files of many records, damaged headers
  # and indexes, and lists of three files.
  if ! "$build/tests/fuzz/$program" "$corpus" "$seeds/$kind" \
      -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=2048 -detect_leaks=1 -print_final_stats=1 \
      -artifact_prefix="$artifacts"; then
    echo "$program found a fault; the input is in $artifacts" >&2
    status=1
  fi
done
exit $status
