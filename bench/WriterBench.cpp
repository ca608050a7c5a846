// Writer throughput: the frame cache alone (queueing and taking small audio
// frames in a large cache, where taking the oldest descriptor must cost the
// same however many are queued), and a whole recording through the writer
// thread to disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "platform/Sync.h"
#include "support/Records.h"
#include "support/TempDir.h"
#include "writer/FrameCache.h"

namespace jq {
namespace {

// Queues `range(0)` audio frames of 44 bytes, then takes them all out.
void BM_CacheFillThenDrainSmallAudio(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  const test::Bytes audio = test::AudioFrame(1, 32);
  CEvent wake;
  CFrameCache cache(wake);
  cache.SetCacheBufferSize(static_cast<int32_t>(frames * audio.size() + 4096));
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t param = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < frames; ++i) {
      cache.InputFrame(audio.data(), static_cast<int32_t>(audio.size()), 5);
    }
    size_t taken = 0;
    while (cache.TakeFrame(&data, &length, &param)) ++taken;
    if (taken != frames) state.SkipWithError("frames were discarded");
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_CacheFillThenDrainSmallAudio)->Arg(10000)->Arg(100000)->Arg(1000000);

// One producer keeps a steady backlog while frames are taken out one by one.
void BM_CacheSteadyInputTake(benchmark::State& state) {
  const test::Bytes video = test::PFrame(1, 3000);
  CEvent wake;
  CFrameCache cache(wake);
  cache.SetCacheBufferSize(64 << 20);
  for (int i = 0; i < 10000; ++i) {
    cache.InputFrame(video.data(), static_cast<int32_t>(video.size()), 2);
  }
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t param = 0;
  for (auto _ : state) {
    cache.InputFrame(video.data(), static_cast<int32_t>(video.size()), 2);
    cache.TakeFrame(&data, &length, &param);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * video.size()));
}
BENCHMARK(BM_CacheSteadyInputTake);

struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;

  static int32_t JQ_CALL Callback(const char*, int32_t status, const WriteInfo*, uintptr_t user) {
    auto* self = reinterpret_cast<Finished*>(user);
    if (status != 2 && status != -2) return 0;
    std::lock_guard<std::mutex> hold(self->mutex);
    self->closed = true;
    self->changed.notify_all();
    return 0;
  }
};

// Records `range(0)` frames of about 5 KB (a key frame every 25, with audio)
// into a container file and waits until it is finalized.
void BM_RecordToDisk(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  std::vector<test::Bytes> records;
  int64_t bytes = 0;
  for (uint32_t n = 0; n < frames; ++n) {
    records.push_back(n % 25 == 0 ? test::KeyFrame(n, 20000) : test::PFrame(n, 4000));
    bytes += static_cast<int64_t>(records.back().size());
    if (n % 2 == 0) {
      records.push_back(test::AudioFrame(n, 320));
      bytes += static_cast<int64_t>(records.back().size());
    }
  }
  test::TempDir dir;
  const std::string path = dir.File("bench.mp6");
  for (auto _ : state) {
    Finished finished;
    JQWriterHandle writer = JQFile_InitWriter();
    JQFile_SetCacheBufferSize(writer, 256 << 20);
    JQFile_RegWriteFileCB(writer, &Finished::Callback, reinterpret_cast<uintptr_t>(&finished));
    JQFile_StartWrite(writer, path.c_str());
    for (const test::Bytes& record : records) {
      JQFile_InputFrame(writer, record.data(), static_cast<int32_t>(record.size()), 2);
    }
    JQFile_StopWrite(writer);
    {
      std::unique_lock<std::mutex> hold(finished.mutex);
      finished.changed.wait_for(hold, std::chrono::minutes(1), [&] { return finished.closed; });
    }
    JQFile_ReleaseWriter(writer);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_RecordToDisk)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace jq
