// Container reading: forward delivery from a finalized file, key-frame
// seeking, and the repair scan of an unfinished file.
#include <benchmark/benchmark.h>

#include <string>

#include "container/ContainerReader.h"
#include "support/ContainerImage.h"
#include "support/TempDir.h"

namespace jq {
namespace {

// About 25 fps video with a key frame a second and audio after each frame.
test::ContainerImage Recording(uint32_t frames) {
  test::ContainerImage image;
  for (uint32_t k = 0; k < frames; ++k) {
    if (k % 25 == 0) {
      image.AddKey(k, 40000);
    } else {
      image.AddP(k, 4000);
    }
    image.AddAudio(320);
  }
  return image;
}

int32_t OpenPath(CContainerReader& reader, const std::string& path) {
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  return reader.OpenList(paths, 1, &seconds);
}

void BM_ForwardAllRecords(benchmark::State& state) {
  test::TempDir dir;
  const std::string path = dir.File("bench.mp6");
  test::WriteFileBytes(path, Recording(static_cast<uint32_t>(state.range(0))).Finalized());
  CContainerReader reader;
  if (OpenPath(reader, path) != 0) state.SkipWithError("open failed");
  reader.SetLoop(1);
  uint64_t bytes = 0;
  for (auto _ : state) {
    FrameInfo info;
    if (reader.GetNextFrame(&info) != 0) state.SkipWithError("read failed");
    bytes += info.length;
    benchmark::DoNotOptimize(info.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ForwardAllRecords)->Arg(3000);

void BM_BackwardKeyFrames(benchmark::State& state) {
  test::TempDir dir;
  const std::string path = dir.File("bench.mp6");
  test::WriteFileBytes(path, Recording(static_cast<uint32_t>(state.range(0))).Finalized());
  CContainerReader reader;
  if (OpenPath(reader, path) != 0) state.SkipWithError("open failed");
  reader.SetLoop(1);
  reader.SetReadOrder(0);
  for (auto _ : state) {
    FrameInfo info;
    if (reader.GetNextFrame(&info) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(info.data);
  }
}
BENCHMARK(BM_BackwardKeyFrames)->Arg(3000);

// Open of an unfinished file without a sidecar: the scan of every header.
// The write-back is kept out by a descriptor that holds the file for writing.
void BM_RepairScan(benchmark::State& state) {
  test::TempDir dir;
  const std::string path = dir.File("bench.mp6");
  test::WriteFileBytes(path, Recording(static_cast<uint32_t>(state.range(0))).Unfinished());
  std::FILE* holder = std::fopen(path.c_str(), "r+b");
  CContainerReader reader;
  for (auto _ : state) {
    if (OpenPath(reader, path) != 0) state.SkipWithError("open failed");
    reader.Close();
  }
  if (holder != nullptr) std::fclose(holder);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RepairScan)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace jq
