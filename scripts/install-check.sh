#!/usr/bin/env bash
# Installs the library with cmake --install as a host's build finds it, and
# builds two host projects against the installed files only (tests/consumer:
# one through the CMake package, one through pkg-config):
#   1. the shared library into a temporary prefix, which is then moved: the
#      package files may not name where they were installed. The files, the
#      SONAME and its symlinks, the 22 exports, the version check of the CMake
#      package (1.0 is found, 2.0 is not), jqfile when it is built;
#   2. the static library (-DBUILD_SHARED_LIBS=OFF) the same way; its hosts
#      need no shared library of ours.
set -euo pipefail
source "$(dirname "$0")/packages.sh"
source "$(dirname "$0")/consumers.sh"
cd "$(dirname "$0")/.."
bash scripts/deps.sh
command -v pkg-config >/dev/null || install_packages pkg-config

jobs=$(nproc 2>/dev/null || echo 2)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/jq-install-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install-check: $*" >&2; exit 1; }

# Shared: the build that scripts/deb-check.sh and scripts/abi-check.sh use
# too (its prefix /usr is the packages'; here it is overridden).
build=build-install
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJQ_WERROR=ON -DJQ_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
cmake --install "$build" --prefix "$tmp/staged" >/dev/null
mv "$tmp/staged" "$tmp/moved"
prefix=$tmp/moved

so=$(cd "$prefix" && find . -name 'libJQReadWriterSDK.so.*.*.*' -type f | sed 's|^\./||')
[ -n "$so" ] || fail "no libJQReadWriterSDK.so.X.Y.Z installed"
libdir=$(dirname "$so")
version=${so##*.so.}
major=${version%%.*}
[ "$(readlink "$prefix/$libdir/libJQReadWriterSDK.so")" = "libJQReadWriterSDK.so.$major" ] ||
  fail "libJQReadWriterSDK.so is not a link to libJQReadWriterSDK.so.$major"
[ "$(readlink "$prefix/$libdir/libJQReadWriterSDK.so.$major")" = "libJQReadWriterSDK.so.$version" ] ||
  fail "libJQReadWriterSDK.so.$major is not a link to libJQReadWriterSDK.so.$version"
soname=$(readelf -d "$prefix/$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libJQReadWriterSDK.so.$major" ] || fail "SONAME is '$soname'"
cmake -DLIBRARY="$prefix/$so" -P tests/CheckExports.cmake >/dev/null ||
  fail "the installed library exports more or less than the 22 functions"
for file in include/JQReadWriterSDK.h "$libdir/pkgconfig/jqreadwritersdk.pc" \
    "$libdir/cmake/JQReadWriterSDK/JQReadWriterSDKConfig.cmake" \
    "$libdir/cmake/JQReadWriterSDK/JQReadWriterSDKConfigVersion.cmake" \
    "$libdir/cmake/JQReadWriterSDK/JQReadWriterSDKTargets.cmake" \
    share/doc/JQReadWriterSDK/LICENSE share/doc/JQReadWriterSDK/README.md; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
# Relocatable: no package file names the prefix, this tree or the build.
if grep -rlF -e "$tmp" -e "$PWD" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  fail "the package files above name an absolute path"
fi
if [ -f "$build/tools/jqfile/jqfile" ]; then
  [ -x "$prefix/bin/jqfile" ] || fail "jqfile is built but not installed"
  LD_LIBRARY_PATH=$prefix/$libdir "$prefix/bin/jqfile" --version >/dev/null ||
    fail "the installed jqfile does not run"
  echo "install-check: jqfile installed"
else
  echo "install-check: no jqfile in this build; none installed"
fi

echo "== shared library, CMake package"
consumer_cmake "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix"
if consumer_cmake "$tmp/cmake2" -DCMAKE_PREFIX_PATH="$prefix" -DJQ_WANT_VERSION=2.0 2>/dev/null; then
  fail "find_package(JQReadWriterSDK 2.0) accepted version $version"
fi
readelf -d "$tmp/cmake/jq_consumer" | grep -q "NEEDED.*\[libJQReadWriterSDK.so.$major\]" ||
  fail "the CMake consumer does not load libJQReadWriterSDK.so.$major"
echo "== shared library, pkg-config"
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig LD_LIBRARY_PATH=$prefix/$libdir \
  consumer_pkgconfig "$tmp/pc"

# Static.
build=build-install-static
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJQ_WERROR=ON -DJQ_BUILD_TESTS=OFF \
  -DJQ_BUILD_TOOLS=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
cmake --install "$build" --prefix "$tmp/static" >/dev/null
prefix=$tmp/static
archive=$(cd "$prefix" && find . -name libJQReadWriterSDK.a | sed 's|^\./||')
[ -n "$archive" ] || fail "no libJQReadWriterSDK.a installed"
libdir=$(dirname "$archive")
! ls "$prefix/$libdir"/libJQReadWriterSDK.so* >/dev/null 2>&1 || fail "a static build installed a shared library"
echo "== static library, CMake package"
consumer_cmake "$tmp/static-cmake" -DCMAKE_PREFIX_PATH="$prefix"
echo "== static library, pkg-config --static"
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig consumer_pkgconfig "$tmp/static-pc" --static
for exe in "$tmp/static-cmake/jq_consumer" "$tmp/static-pc/jq_consumer"; do
  if readelf -d "$exe" | grep -q 'NEEDED.*libJQReadWriterSDK'; then
    fail "$exe needs the shared library"
  fi
done
echo "install-check: the shared and the static install serve both consumer projects"
