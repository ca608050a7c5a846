#!/usr/bin/env bash
# Builds the measures against the machine's floors (bench/limits) and runs
# them on the disk and on a tmpfs, printing Markdown tables.
#   scripts/bench.sh            full sizes, 7 rounds
#   scripts/bench.sh --tiny     small sizes, one round (CI: the program runs)
#   scripts/bench.sh --only KEY the measures whose key holds KEY (any option
#                               of the program is passed on)
# JQ_BENCH_DISK and JQ_BENCH_TMPFS name the folders (defaults: a folder in
# the build tree, and one under /dev/shm).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

args=(--rounds 7)
if [ "${1:-}" = "--tiny" ]; then
  args=(--tiny --rounds 1)
  shift
fi
args+=("$@")  # e.g. --only seek

build=build-bench
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DJQ_BUILD_BENCH=ON -DJQ_BUILD_TESTS=OFF \
  -DJQ_BUILD_TOOLS=OFF -DJQ_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target jq_limits >/dev/null

disk=${JQ_BENCH_DISK:-$PWD/$build/data}
folders=("disk=$disk")
tmpfs_parent=/dev/shm
if [ -n "${JQ_BENCH_TMPFS:-}" ]; then
  folders+=("tmpfs=$JQ_BENCH_TMPFS")
elif [ -d "$tmpfs_parent" ] && [ -w "$tmpfs_parent" ]; then
  tmpfs=$(mktemp -d "$tmpfs_parent/jq-bench.XXXXXX")
  trap 'rm -rf "$tmpfs"' EXIT
  folders+=("tmpfs=$tmpfs")
fi
mkdir -p "$disk"

echo "## Measures against the machine's floors"
echo
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"\
  "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) memory, $(uname -sr)."
"$build/bench/jq_limits" "${args[@]}" "${folders[@]}"
rm -rf "$disk"
