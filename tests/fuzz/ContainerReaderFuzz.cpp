// Fuzz target for the container reader. The input becomes a container data
// file, or a data file and its sidecar index file; the file is opened (and so
// repaired when unfinished) and read in every mode, with and without looping,
// and seeked with values from the input. Every call is bounded: a reader
// that would go on for ever, crash, read out of bounds or allocate gigabytes
// shows as a fault.
//
// The files live in memory (every reader reaches files through its
// CFileSystem), and the index bound is 2^14 entries instead of 2^25, so that
// the bound is reached from inputs of a few KiB and an input costs
// microseconds, not the time to build and search millions of fillers.
//
// Input: a control block of 16 bytes, then the file bytes.
//   byte 0       bit 0: the last bytes become the sidecar;
//                bit 1: the data file's name has no "mp6" (and so no sidecar);
//                bit 2: a recorder still writes the file (no write-back)
//   bytes 1-4    length of the sidecar part (cut to the bytes there are)
//   bytes 5-8    percentage for SetPosition (float bits)
//   bytes 9-12   second for SeekToSecond
//   byte 13      how many frames to read between the seeks and turns
//   bytes 14-15  not used (zero)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "container/ContainerReader.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/MemoryFileSystem.h"

namespace {

constexpr size_t kControlSize = 16;
constexpr uint32_t kFuzzIndexBound = 1u << 12;
// Calls per reading pass: more than the entries a seed file holds, few
// enough that a pass over a looping reader stays short.
constexpr int kMaxCallsPerPass = 4096;
// Looping never ends by itself, and a key-frame search over an index of one
// key frame among millions of fillers examines the whole index at every
// call: a few calls show the wrap.
constexpr int kMaxCallsLooping = 4;
constexpr int32_t kEnd = -10;

volatile uint32_t sink;

struct Mode {
  uint32_t order;  // 1 forward, 0 backward
  uint32_t keysOnly;
  uint32_t loop;
};

constexpr Mode kModes[] = {
    {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {0, 0, 1},
};

// Reads until the end (without looping) or `calls` calls; failures other
// than the end are read through a few times, as a host may do.
void ReadPass(jq::CContainerReader& reader, int calls) {
  int failures = 0;
  for (int i = 0; i < calls; ++i) {
    FrameInfo frame{};
    int32_t result = reader.GetNextFrame(&frame);
    if (result == 0) {
      sink = sink + jq::fuzz::CheckDelivered(frame);
      continue;
    }
    // A failure leaves the frame all zero.
    if (frame.data != nullptr || frame.length != 0 || frame.type != 0) std::abort();
    if (result == kEnd || ++failures > 8) return;
  }
}

void SetMode(jq::CContainerReader& reader, const Mode& mode) {
  reader.SetReadOrder(mode.order);
  reader.SetReadKeyFrame(mode.keysOnly);
  reader.SetLoop(mode.loop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const jq::fuzz::CControl control(data, size, kControlSize);
  const uint8_t* body = control.body();
  const size_t bodySize = control.bodySize();

  const uint8_t flags = control.U8(0);
  size_t sidecarSize = (flags & 1) != 0 ? control.U32(1) : 0;
  if (sidecarSize > bodySize) sidecarSize = bodySize;
  const float percent = control.F32(5);
  const uint32_t second = control.U32(9);
  const int readSteps = 1 + control.U8(13) % 16;

  jq::fuzz::CMemoryFileSystem files;
  files.SetNobodyWrites((flags & 4) == 0);
  const bool plainName = (flags & 2) != 0;
  const std::string path = plainName ? "record.dat" : "record.mp6";
  const size_t dataSize = bodySize - sidecarSize;
  files.Put(path, body, dataSize);
  if (sidecarSize > 0 && !plainName) files.Put("record.idx0", body + dataSize, sidecarSize);

  jq::CContainerReader reader(files, kFuzzIndexBound);
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  if (reader.OpenList(paths, 1, &seconds) != 0) return 0;
  uint32_t durationMs = 0;
  uint32_t fileSize = 0;
  uint32_t pal = 0;
  reader.GetFileInfo(&durationMs, &fileSize);
  reader.GetFilePal(&pal);

  // Every mode from the start, and backward from the last entry.
  for (const Mode& mode : kModes) {
    SetMode(reader, mode);
    reader.SetPosition(mode.order != 0 ? 0.0f : 100.0f);
    ReadPass(reader, mode.loop != 0 ? kMaxCallsLooping : kMaxCallsPerPass);
  }

  // Seeks from the input between short reads, turning the order and the
  // mode on the way.
  for (const Mode& mode : kModes) {
    SetMode(reader, mode);
    const int steps = mode.loop != 0 ? std::min(readSteps, kMaxCallsLooping) : readSteps;
    reader.SetPosition(percent);
    ReadPass(reader, steps);
    reader.SeekToSecond(second);
    ReadPass(reader, steps);
    reader.SeekToSecond(seconds);
    ReadPass(reader, steps);
    uint32_t positionMs = 0;
    reader.GetPosition(&positionMs);
  }

  // A second open reads what the first one may have written back.
  reader.Close();
  if (reader.OpenList(paths, 1, &seconds) != 0) return 0;
  ReadPass(reader, kMaxCallsPerPass);
  return 0;
}
