#!/usr/bin/env bash
# Cross-builds the unit tests for 32-bit Windows with the i686 MinGW toolchain
# (win32 thread model, as the DLL) and runs them under 32-bit Wine; any test
# failure, or Wine missing, fails the script. Installs what is missing (run as
# root on Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v i686-w64-mingw32-g++ >/dev/null || need+=(g++-mingw-w64-i686 binutils-mingw-w64-i686)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if ! command -v wine >/dev/null ||
   [ "$(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null)" != "install ok installed" ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  need+=(wine wine32:i386)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${need[@]}"; }; then
    echo "wine-test: cannot install ${need[*]}; the Windows tests did not run" >&2
    exit 1
  fi
fi
jobs=$(nproc 2>/dev/null || echo 2)
toolchain=$PWD/cmake/mingw-i686.cmake

# GoogleTest from Debian's source package. Its port layer takes std::mutex
# for granted on Windows, which GCC's win32 thread model does not have: it is
# built without thread safety, and so without its Windows death tests (which
# need the thread-safe handle class); our tests use neither.
gtest=$PWD/build-wine-gtest
if [ ! -f "$gtest/install/lib/libgtest.a" ]; then
  rm -rf "$gtest"
  mkdir -p "$gtest"
  cp -r /usr/src/googletest "$gtest/src"
  port=$gtest/src/googletest/include/gtest/internal/gtest-port.h
  sed -i 's/ || GTEST_OS_WINDOWS_MINGW || / || /' "$port"
  if grep -q 'GTEST_OS_WINDOWS_MINGW ||' "$port"; then
    echo "wine-test: this GoogleTest's death-test switch has changed; adapt the script" >&2
    exit 1
  fi
  cmake -S "$gtest/src" -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON \
    -DCMAKE_CXX_FLAGS=-DGTEST_IS_THREADSAFE=0 -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
  cmake --build "$gtest/build" -j "$jobs"
  cmake --install "$gtest/build" >/dev/null
fi

# Linked statically, the test program needs no MinGW runtime DLL under Wine.
build="build-wine-i686"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DJQ_WERROR=ON -DJQ_BUILD_TOOLS=OFF -DGTest_DIR="$gtest/install/lib/cmake/GTest" \
  -DCMAKE_CXX_FLAGS=-DGTEST_IS_THREADSAFE=0 -DCMAKE_EXE_LINKER_FLAGS=-static \
  -DCMAKE_CROSSCOMPILING_EMULATOR=wine >/dev/null
cmake --build "$build" -j "$jobs" --target jq_tests

# A prefix of our own, so that no earlier Wine setup matters.
export WINEPREFIX=$PWD/$build/wineprefix WINEDEBUG=-all
log=$build/jq_tests.log
status=0
timeout 900 wine "$build/tests/jq_tests.exe" 2>&1 | tee "$log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "wine-test: jq_tests.exe failed under Wine (exit $status)" >&2
  exit 1
fi
if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$log"; then
  echo "wine-test: no test ran under Wine" >&2
  exit 1
fi
echo "win32 tests under Wine: $(grep -E '^\[  PASSED  \]' "$log")"
