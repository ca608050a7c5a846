#!/usr/bin/env bash
# Builds the 32-bit Windows kit with MinGW and CPack (one zip: the DLL, its
# import libraries for MinGW and MSVC, the .def, the header, jqfile.exe when
# it is built), checks what the zip holds, and runs hosts under Wine against
# the unpacked kit:
#   - a C host compiled by MinGW with the header and linked against each
#     import library in turn (libJQReadWriterSDK.dll.a, JQReadWriterSDK.lib);
#   - a host compiled for the MSVC target (clang) and linked by lld-link
#     against JQReadWriterSDK.lib with /SAFESEH, as that toolchain links;
#   - a host that binds all 22 functions with LoadLibraryA/GetProcAddress by
#     their decorated stdcall names, with no header and no import library.
# Each records a file, plays it back and checks the 24-byte FrameInfo layout.
# Installs what is missing (run as root on Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v i686-w64-mingw32-gcc >/dev/null || need+=(g++-mingw-w64-i686)
command -v i686-w64-mingw32-dlltool >/dev/null || need+=(binutils-mingw-w64-i686)
command -v lld-link >/dev/null || need+=(lld)
command -v clang >/dev/null || need+=(clang)
if ! command -v wine >/dev/null ||
   [ "$(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null)" != "install ok installed" ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  need+=(wine wine32:i386)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  if ! { apt-get update -q &&
         apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${need[@]}"; }; then
    echo "windows-kit: cannot install ${need[*]}" >&2
    exit 1
  fi
fi

# The same build as scripts/cross-check.sh, so that one build serves both.
build=build-mingw
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DJQ_BUILD_TESTS=OFF \
  -DJQ_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$build/packages/JQReadWriterSDK-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")-win32.zip
[ -f "$zip" ] || { echo "windows-kit: no $zip" >&2; exit 1; }

fail() { echo "windows-kit: $*" >&2; exit 1; }

# What the kit holds.
top=$(basename "$zip" .zip)
listing=$(cmake -E tar tf "$zip")
expected=(bin/JQReadWriterSDK.dll include/JQReadWriterSDK.h lib/libJQReadWriterSDK.dll.a
          lib/JQReadWriterSDK.lib lib/JQReadWriterSDK.def
          lib/cmake/JQReadWriterSDK/JQReadWriterSDKConfig.cmake
          lib/pkgconfig/jqreadwritersdk.pc
          share/doc/JQReadWriterSDK/LICENSE share/doc/JQReadWriterSDK/README.md)
if grep -q '^jqfile:' <(cd "$build" && cmake --build . --target help 2>/dev/null | sed -n 's/^\.\.\. \([^ ]*\).*/\1:/p'); then
  expected+=(bin/jqfile.exe)
else
  echo "windows-kit: no jqfile target in this build; the kit has no jqfile.exe"
fi
for file in "${expected[@]}"; do
  grep -qx "$top/$file" <<<"$listing" || fail "the zip lacks $file"
done

kit=$build/kit-check
rm -rf "$kit"
mkdir -p "$kit"
(cd "$kit" && cmake -E tar xf "../packages/$(basename "$zip")")
kit=$kit/$top

# Relocatable: no text file of the kit names this tree or the build.
if grep -rlIF -e "$PWD" "$kit"; then
  fail "the kit's files above name a path of this machine"
fi

# The .def names the 22 decorated exports; the DLL exports exactly those, and
# both import libraries bind exactly those (__imp__ plus the export name).
names=$(sed -n 's/^  \(_JQFile_[^ ]*\)$/\1/p' "$kit/lib/JQReadWriterSDK.def" | sort)
[ "$(wc -l <<<"$names")" -eq 22 ] || fail "the .def does not name 22 functions"
exports=$(i686-w64-mingw32-objdump -p "$kit/bin/JQReadWriterSDK.dll" |
  sed -n '/Ordinal\/Name Pointer/,/^$/p' | awk '/^\t\[/ {print $NF}' | sort)
[ "$exports" = "$names" ] || fail "the DLL's exports differ from the .def: $(diff <(echo "$names") <(echo "$exports") || true)"
for lib in libJQReadWriterSDK.dll.a JQReadWriterSDK.lib; do
  imports=$(i686-w64-mingw32-nm "$kit/lib/$lib" | awk '$2 == "I" && $3 ~ /^__imp__JQFile_/ {print substr($3, 7)}' | sort)
  [ "$imports" = "$names" ] || fail "$lib does not bind the 22 exports: $(diff <(echo "$names") <(echo "$imports") || true)"
done

# The hosts, next to the DLL as a host's installer puts them.
cc=(i686-w64-mingw32-gcc -std=c11 -O2 -Wall -Wextra -Wpedantic -Werror -static-libgcc)
"${cc[@]}" -I "$kit/include" tests/consumer/consumer.c "$kit/lib/libJQReadWriterSDK.dll.a" \
  -o "$kit/bin/host-mingw.exe"
"${cc[@]}" -I "$kit/include" tests/consumer/consumer.c "$kit/lib/JQReadWriterSDK.lib" \
  -o "$kit/bin/host-msvc-lib.exe"
"${cc[@]}" tests/windows/BindByName.c -o "$kit/bin/host-bind.exe"
clang --target=i686-pc-windows-msvc -std=c11 -O2 -ffreestanding -fno-builtin -Wall -Wextra \
  -Wpedantic -Werror -I "$kit/include" -c tests/windows/MsvcHost.c -o "$kit/host-msvc.obj"
lld-link /nologo /nodefaultlib /entry:HostMain /subsystem:console /machine:x86 /safeseh \
  "$kit/host-msvc.obj" "$kit/lib/JQReadWriterSDK.lib" /out:"$kit/bin/host-msvc.exe" ||
  fail "JQReadWriterSDK.lib does not link as the MSVC toolchain links (/SAFESEH)"
for exe in host-mingw host-msvc-lib host-msvc host-bind; do
  dlls=$(i686-w64-mingw32-objdump -p "$kit/bin/$exe.exe" | awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ')
  case "$exe" in
    host-bind) [[ "$dlls" != *JQReadWriterSDK* ]] || fail "$exe imports the DLL: $dlls" ;;
    *) [[ "$dlls" == *JQReadWriterSDK.dll* ]] || fail "$exe does not import JQReadWriterSDK.dll: $dlls" ;;
  esac
done

# A prefix of our own, so that no earlier Wine setup matters.
export WINEPREFIX=$PWD/$build/wineprefix WINEDEBUG=-all
for exe in host-mingw host-msvc-lib host-msvc host-bind; do
  echo "== $exe.exe under Wine"
  status=0
  (cd "$kit/bin" && timeout 300 wine "./$exe.exe") || status=$?
  case "$exe:$status" in
    host-msvc:0) echo "MSVC-linked host: all checks passed" ;;
    *:0) ;;
    host-msvc:*) fail "host-msvc.exe failed under Wine at line $status of tests/windows/MsvcHost.c" ;;
    *) fail "$exe.exe failed under Wine (exit $status)" ;;
  esac
done
if [ -f "$kit/bin/jqfile.exe" ]; then
  echo "== jqfile.exe --version under Wine"
  (cd "$kit/bin" && timeout 120 wine ./jqfile.exe --version) || fail "jqfile.exe does not start under Wine"
fi
echo "windows-kit: $(basename "$zip") holds the kit; its hosts pass under Wine"
