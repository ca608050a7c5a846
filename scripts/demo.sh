#!/usr/bin/env bash
# Builds the library and the jqfile tool and runs its demo: a synthetic camera
# recorded, a recording process killed halfway, the file it left repaired, the
# files played back and a timeline drawn. Arguments go to "jqfile demo"
# (a folder for the files; default: a new temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-plain -j "$(nproc 2>/dev/null || echo 2)" --target jqfile >/dev/null
exec build-plain/tools/jqfile/jqfile demo "$@"
