#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer: the container reader,
# the stream reader, navigation through the reader object, and the writer
# object. Each target first replays its seeds kept in
# tests/fuzz/corpus, then runs for the given seconds (default 60) from them.
# Fails on any crash, sanitizer report, leak, timeout or OOM.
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
targets=(container:ContainerReaderFuzz stream:StreamReaderFuzz navigation:NavigationFuzz
         writer:WriterFuzz)
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJQ_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DJQ_BUILD_FUZZ=ON -DJQ_BUILD_TESTS=OFF -DJQ_BUILD_TOOLS=OFF
cmake --build "$build" -j "$jobs" --target "${targets[@]#*:}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=1)
status=0
for target in "${targets[@]}"; do
  kind=${target%%:*}
  program=$build/tests/fuzz/${target#*:}
  seeds=tests/fuzz/corpus/$kind
  # What a run adds to the corpus stays in the build folder for the next one.
  corpus=$build/corpus/$kind
  artifacts=$build/artifacts/$kind/
  mkdir -p "$corpus" "$artifacts"
  echo "== ${target#*:}: the seeds"
  if ! "$program" "${limits[@]}" -artifact_prefix="$artifacts" "$seeds"/*; then
    echo "${target#*:} fails on a seed; the input is in $artifacts" >&2
    status=1
    continue
  fi
  echo "== ${target#*:} for $seconds s"
  # Inputs up to 64 KiB: enough for files of many records, damaged headers
  # and indexes, lists of three files and long scripts.
  if ! "$program" "$corpus" "$seeds" -max_total_time="$seconds" -max_len=65536 \
      "${limits[@]}" -print_final_stats=1 -artifact_prefix="$artifacts"; then
    echo "${target#*:} found a fault; the input is in $artifacts" >&2
    status=1
  fi
done
exit $status
