#!/usr/bin/env bash
# The ABI guard. Compares the ABI of the shared library (the 22 functions,
# FrameInfo, WriteInfo, the callback type, the SONAME) with the baseline kept
# in abi/JQReadWriterSDK.abi and fails on any difference.
#   scripts/abi-check.sh            compare with the baseline
#   scripts/abi-check.sh --update   write the baseline from this build (only
#                                   for a deliberate change; see the message)
# Needs abigail-tools (installed when missing, as root on Debian).
set -euo pipefail
source "$(dirname "$0")/packages.sh"
cd "$(dirname "$0")/.."
bash scripts/deps.sh
command -v abidw >/dev/null && command -v abidiff >/dev/null || install_packages abigail-tools

# The build of scripts/install-check.sh: optimized, with the debug
# information abidw reads.
build=build-install
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJQ_WERROR=ON -DJQ_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs" --target JQReadWriterSDK >/dev/null
lib=$(readlink -f "$build/libJQReadWriterSDK.so")
baseline=abi/JQReadWriterSDK.abi

# Only what the public header declares and the exports reach; no location
# and no path of this machine (translation units are named from the
# repository's root).
dump() {
  abidw --exported-interfaces-only --headers-dir include --drop-private-types \
    --no-corpus-path --no-comp-dir-path --no-show-locs "$lib" | sed "s|path='$PWD/|path='|"
}

if [ "${1:-}" = "--update" ]; then
  mkdir -p abi
  dump >"$baseline"
  echo "abi-check: wrote $baseline for $(sed -n "s/.*soname='\([^']*\)'.*/\1/p" "$baseline" | head -1)"
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [--update]" >&2; exit 2; }
[ -f "$baseline" ] || { echo "abi-check: no baseline $baseline (scripts/abi-check.sh --update makes it)" >&2; exit 1; }

current=$build/JQReadWriterSDK.abi
dump >"$current"
status=0
abidiff --no-show-locs "$baseline" "$current" || status=$?
if [ "$status" -eq 0 ]; then
  echo "abi-check: the ABI of $(basename "$lib") matches $baseline"
  exit 0
fi
if [ $((status & 3)) -ne 0 ]; then
  echo "abi-check: abidiff failed (exit $status)" >&2
  exit 1
fi
soname_old=$(sed -n "s/.*soname='\([^']*\)'.*/\1/p" "$baseline" | head -1)
soname_new=$(sed -n "s/.*soname='\([^']*\)'.*/\1/p" "$current" | head -1)
kind="a change"
[ $((status & 8)) -eq 0 ] || kind="an INCOMPATIBLE change"
cat >&2 <<MSG

abi-check: the library's ABI differs from $baseline: $kind (report above).
Hosts built against $soname_old rely on the 22 functions, FrameInfo,
WriteInfo and the callback type exactly as they are.
- Not meant: undo the change.
- Meant, and incompatible (a function removed, an argument or result changed,
  a field of FrameInfo or WriteInfo moved, resized or retyped, the callback
  changed): the SONAME must change with it. Raise the major version in
  project(JQReadWriterSDK VERSION ...) in CMakeLists.txt: the SONAME becomes
  libJQReadWriterSDK.so.<major> and the Debian package libjqreadwritersdk<major>.
  (Now: baseline $soname_old, this build $soname_new.)
- Meant, and compatible (an addition): raise the minor version.
Then record the new ABI deliberately and commit it with the change:
    scripts/abi-check.sh --update && git add $baseline
MSG
if [ $((status & 8)) -ne 0 ] && [ "$soname_old" = "$soname_new" ]; then
  echo "abi-check: incompatible change under the unchanged SONAME $soname_new" >&2
fi
exit 1
