#!/usr/bin/env bash
# Installs what the build and the tests need, only when it is missing.
set -euo pipefail
source "$(dirname "$0")/packages.sh"
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v nm >/dev/null || need+=(binutils)
# jqfile's media subcommands (FFmpeg's libraries) and their real-codec tests
# (the ffmpeg and ffprobe programs with the x264 and x265 encoders).
command -v pkg-config >/dev/null || need+=(pkg-config)
for lib in libavformat libavcodec libavutil libswscale; do
  [ -f /usr/include/x86_64-linux-gnu/$lib/version.h ] || [ -f /usr/include/$lib/version.h ] ||
    need+=($lib-dev)
done
command -v ffmpeg >/dev/null || need+=(ffmpeg)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -d /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -d /usr/lib/cmake/GTest ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The jqfile tool: command-line parsing and JSON output.
[ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
command -v python3 >/dev/null || need+=(python3)
# jqfile serve: HTTP through cpp-httplib; its browser test drives Debian's
# chromium through chromedriver with the system Python's selenium.
[ -f /usr/include/httplib.h ] || need+=(libcpp-httplib-dev)
command -v chromium >/dev/null || need+=(chromium)
command -v chromedriver >/dev/null || need+=(chromium-driver)
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import selenium' 2>/dev/null || need+=(python3-selenium)
install_packages ${need[@]+"${need[@]}"}
