# Sourced by scripts/install-check.sh and scripts/deb-check.sh: build the two
# host projects of tests/consumer against an installed JQReadWriterSDK and run
# them (each records a file and plays it back through the library).
#   consumer_cmake WORKDIR [cmake options...]   through find_package
#   consumer_pkgconfig WORKDIR [pkg-config options...]   through pkg-config
# Both fail the calling script on any error. PKG_CONFIG_PATH and
# LD_LIBRARY_PATH are the caller's.
consumer_cmake() {
  local work=$1
  shift
  rm -rf "$work"
  cmake -S tests/consumer -B "$work" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" "$@" >"$work.log" 2>&1 ||
    { cat "$work.log" >&2; echo "consumer (CMake package): configure failed" >&2; return 1; }
  cmake --build "$work" >>"$work.log" 2>&1 ||
    { cat "$work.log" >&2; echo "consumer (CMake package): build failed" >&2; return 1; }
  "$work/jq_consumer" || { echo "consumer (CMake package) failed" >&2; return 1; }
}

consumer_pkgconfig() {
  local work=$1
  shift
  local flags
  flags=$(pkg-config "$@" --cflags --libs jqreadwritersdk) ||
    { echo "consumer (pkg-config): pkg-config knows no jqreadwritersdk" >&2; return 1; }
  mkdir -p "$work"
  # shellcheck disable=SC2086
  cc -std=c11 -O2 -Wall -Wextra -Wpedantic -Werror tests/consumer/consumer.c $flags \
    -o "$work/jq_consumer" || { echo "consumer (pkg-config): build failed" >&2; return 1; }
  "$work/jq_consumer" || { echo "consumer (pkg-config) failed" >&2; return 1; }
}
