#!/usr/bin/env bash
# Builds the library and runs the demo: with no arguments it records a sample
# recording and plays it back; with file arguments it plays those files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-plain -j "$(nproc 2>/dev/null || echo 2)" --target jqdemo >/dev/null
exec build-plain/tools/jqdemo "$@"
