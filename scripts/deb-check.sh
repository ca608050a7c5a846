#!/usr/bin/env bash
# Builds the Debian packages with CPack and installs them as a user does:
#   libjqreadwritersdk<major>  the shared library (and its shlibs file)
#   libjqreadwritersdk-dev     header, CMake package, pkg-config file
#   jqfile                     the tool, when it is built
# checks their contents and dependencies (dpkg-shlibdeps), installs them with
# apt-get install ./*.deb, builds and runs both consumer projects against the
# system's install (no paths given), then removes the packages again.
# Needs root (apt-get).
set -euo pipefail
source "$(dirname "$0")/packages.sh"
source "$(dirname "$0")/consumers.sh"
cd "$(dirname "$0")/.."
bash scripts/deps.sh
need=()
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
install_packages ${need[@]+"${need[@]}"}
if [ "$(id -u)" -ne 0 ]; then
  echo "deb-check: installing the packages needs root" >&2
  exit 1
fi

jobs=$(nproc 2>/dev/null || echo 2)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/jq-deb-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "deb-check: $*" >&2; exit 1; }

# The build of scripts/install-check.sh, for the prefix /usr.
build=build-install
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJQ_WERROR=ON -DJQ_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
runtime=libjqreadwritersdk$major
packages=("$runtime" libjqreadwritersdk-dev)
[ -f "$build/tools/jqfile/jqfile" ] && packages+=(jqfile) ||
  echo "deb-check: no jqfile in this build; no jqfile package"
debs=()
for package in "${packages[@]}"; do
  deb=$build/packages/${package}_${version}_${arch}.deb
  [ -f "$deb" ] || fail "no $(basename "$deb")"
  debs+=("./$deb")
done
[ "$(ls "$build/packages"/*.deb | wc -l)" -eq ${#packages[@]} ] || fail "unexpected packages: $(ls "$build/packages")"

# Contents and dependencies.
field() { dpkg-deb -f "$1" "$2"; }
has() { dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "./$2" || fail "$(basename "$1") lacks /$2"; }
lacks() { ! dpkg-deb -c "$1" | awk '{print $6}' | grep -q "$2" || fail "$(basename "$1") holds $2"; }
deb=${debs[0]}
has "$deb" "usr/lib/$multiarch/libJQReadWriterSDK.so.$version"
has "$deb" "usr/lib/$multiarch/libJQReadWriterSDK.so.$major"
has "$deb" usr/share/doc/JQReadWriterSDK/LICENSE
lacks "$deb" 'include/\|\.so$\|cmake/\|pkgconfig/'
field "$deb" Depends | grep -q 'libc6 (>=' || fail "$runtime: no libc6 dependency from dpkg-shlibdeps"
field "$deb" Depends | grep -q 'libstdc++6 (>=' || fail "$runtime: no libstdc++6 dependency from dpkg-shlibdeps"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -qx "libJQReadWriterSDK $major $runtime (>= $version)" ||
  fail "$runtime: its shlibs file does not name libJQReadWriterSDK $major"
deb=${debs[1]}
has "$deb" usr/include/JQReadWriterSDK.h
has "$deb" "usr/lib/$multiarch/libJQReadWriterSDK.so"
has "$deb" "usr/lib/$multiarch/cmake/JQReadWriterSDK/JQReadWriterSDKConfig.cmake"
has "$deb" "usr/lib/$multiarch/pkgconfig/jqreadwritersdk.pc"
[ "$(field "$deb" Depends)" = "$runtime (= $version)" ] || fail "libjqreadwritersdk-dev: Depends: $(field "$deb" Depends)"
if [ ${#debs[@]} -gt 2 ]; then
  deb=${debs[2]}
  has "$deb" usr/bin/jqfile
  field "$deb" Depends | grep -q "$runtime (>= $version)" || fail "jqfile: no dependency on $runtime"
  field "$deb" Depends | grep -q 'libc6 (>=' || fail "jqfile: no libc6 dependency from dpkg-shlibdeps"
fi
for deb in "${debs[@]}"; do
  echo "$(field "$deb" Package): Depends: $(field "$deb" Depends)"
done

# Installed as a user installs them; removed again whatever happens next.
trap 'apt-get purge -y -q -o DPkg::Lock::Timeout=600 "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --reinstall --no-install-recommends -o DPkg::Lock::Timeout=600 "${debs[@]}" \
  >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get install of ${debs[*]} failed"; }
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $version" ] ||
    fail "$package is not installed"
done

echo "== installed packages, CMake package"
consumer_cmake "$tmp/cmake"
echo "== installed packages, pkg-config"
consumer_pkgconfig "$tmp/pc"
for exe in "$tmp/cmake/jq_consumer" "$tmp/pc/jq_consumer"; do
  ldd "$exe" | grep -Eq "libJQReadWriterSDK\.so\.$major => (/usr)?/lib/$multiarch/libJQReadWriterSDK\.so\.$major" ||
    fail "$exe does not load the installed library"
done
if [[ " ${packages[*]} " == *" jqfile "* ]]; then
  jqfile --version >/dev/null || fail "the installed jqfile does not run"
fi
echo "deb-check: ${packages[*]} install with apt-get and serve both consumer projects"
