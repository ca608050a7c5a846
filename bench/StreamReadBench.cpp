// Stream reading: forward through a file of about 16 MiB, a seek into the
// middle, and backward through its key frames.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "stream/StreamReader.h"
#include "support/Records.h"
#include "support/StreamImage.h"
#include "support/TempDir.h"

namespace jq {
namespace {

// A key frame every 25 frames of 40 KB, predicted frames of 8 KB between.
const std::string& StreamPath() {
  static test::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.File("bench.264");
    test::WriteFileBytes(p, test::streams::VideoFrames(0, 1500, 25, 40000, 8000));
    return p;
  }();
  return path;
}

void Open(CStreamReader& reader) {
  const char* paths[] = {StreamPath().c_str()};
  uint32_t seconds = 0;
  if (reader.OpenList(paths, 1, &seconds) != 0) std::abort();
}

void BM_StreamReadForward(benchmark::State& state) {
  CStreamReader reader;
  Open(reader);
  int64_t bytes = 0;
  for (auto _ : state) {
    reader.SeekToOffset(0);
    FrameInfo info;
    std::memset(&info, 0, sizeof info);
    while (reader.GetNextFrame(&info) == 0) bytes += info.length;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamReadForward)->Unit(benchmark::kMillisecond);

void BM_StreamSeekMiddle(benchmark::State& state) {
  CStreamReader reader;
  Open(reader);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.SetPosition(0.5f));
  }
}
BENCHMARK(BM_StreamSeekMiddle)->Unit(benchmark::kMicrosecond);

void BM_StreamReadBackward(benchmark::State& state) {
  CStreamReader reader;
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Open(reader);
    reader.SetLoop(0);
    FrameInfo info;
    std::memset(&info, 0, sizeof info);
    // Forward to the end so that backward reading starts at the last key frame.
    reader.SetReadKeyFrame(1);
    while (reader.GetNextFrame(&info) == 0) {
    }
    reader.SetReadOrder(0);
    state.ResumeTiming();
    while (reader.GetNextFrame(&info) == 0) ++frames;
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_StreamReadBackward)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace jq
