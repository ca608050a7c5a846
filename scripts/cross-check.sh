#!/usr/bin/env bash
# Cross-builds the 32-bit Windows DLL with MinGW and checks its export table:
# exactly the 22 functions under their decorated stdcall names, and no import
# beyond the system's kernel and C runtime.
set -euo pipefail
source "$(dirname "$0")/packages.sh"
cd "$(dirname "$0")/.."
if ! command -v i686-w64-mingw32-g++ >/dev/null; then
  install_packages g++-mingw-w64-i686 binutils-mingw-w64-i686
fi
# lld-link makes the DLL's import library for MSVC hosts.
command -v lld-link >/dev/null || install_packages lld
build=build-mingw
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DJQ_BUILD_TESTS=OFF \
  -DJQ_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

dll=$build/JQReadWriterSDK.dll
found=$(i686-w64-mingw32-objdump -p "$dll" | sed -n '/Ordinal\/Name Pointer/,/^$/p' \
  | awk '/^\t\[/ {print $NF}' | sort)
expected=$(sed -n 's/^  \([^ ]*\) = .*/\1/p' src/api/exports.def | sort)
if [ "$found" != "$expected" ]; then
  echo "export table differs:" >&2
  diff <(echo "$expected") <(echo "$found") >&2 || true
  exit 1
fi
imports=$(i686-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ')
if [ "$imports" != "KERNEL32.dll msvcrt.dll " ]; then
  echo "unexpected imports: $imports" >&2
  exit 1
fi
echo "win32 DLL: the 22 decorated exports; imports $imports"
