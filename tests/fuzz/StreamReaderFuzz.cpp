// Fuzz target for the stream reader. The input becomes one, two or three
// stream files played as one list; the list is opened and read forward
// through every record and through key frames, backward with and without
// looping, and seeked by fraction, second and byte offset with values from
// the input. Every call is bounded. Forward reading never loops: a forward
// wrap pauses before it starts again. The files live in memory.
//
// Input: a control block of 18 bytes, then the file bytes.
//   byte 0       bits 0-1: files in the list (0 and 3: three);
//                bit 2: a missing path in front of the list;
//                bit 3: open the first file alone (Open, no list)
//   bytes 1-2    where the second file starts (cut to the bytes there are)
//   bytes 3-4    where the third file starts, counted from the second
//   bytes 5-8    fraction for SetPosition (float bits)
//   bytes 9-12   second for SeekToSecond
//   bytes 13-16  byte offset for SeekToOffset
//   byte 17      the request field of every read (4: no missing-frame reports)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/MemoryFileSystem.h"
#include "stream/StreamReader.h"

namespace {

constexpr size_t kControlSize = 18;
constexpr int kMaxCallsPerPass = 2048;
// A looping pass never ends by itself; a few wraps of a small list are
// enough.
constexpr int kMaxCallsLooping = 64;
constexpr int kSeekReads = 8;
constexpr int32_t kMissingFrame = -6;

volatile uint32_t sink;

// Reads until a result other than a frame or a missing-frame report, or
// `calls` calls.
void ReadPass(jq::CStreamReader& reader, uint16_t request, int calls) {
  for (int i = 0; i < calls; ++i) {
    FrameInfo frame{};
    frame.request = request;
    int32_t result = reader.GetNextFrame(&frame);
    if (result == kMissingFrame) continue;
    if (result != 0) return;
    sink = sink + jq::fuzz::CheckDelivered(frame);
    // The record is delivered whole: its header's length and the payload.
    const uint32_t payload = static_cast<uint32_t>(frame.data[4]) |
                             (static_cast<uint32_t>(frame.data[5]) << 8) |
                             (static_cast<uint32_t>(frame.data[6]) << 16) |
                             (static_cast<uint32_t>(frame.data[7]) << 24);
    if (static_cast<uint64_t>(payload) + 12 != frame.length) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const jq::fuzz::CControl control(data, size, kControlSize);
  const uint8_t* body = control.body();
  const size_t bodySize = control.bodySize();

  const uint8_t flags = control.U8(0);
  const int fileCount = (flags & 3) == 0 ? 3 : (flags & 3);
  const size_t second = std::min<size_t>(control.U16(1), bodySize);
  const size_t third = std::min<size_t>(second + control.U16(3), bodySize);
  const float fraction = control.F32(5);
  const uint32_t seekSecond = control.U32(9);
  const uint32_t offset = control.U32(13);
  const uint16_t request = control.U8(17);

  // The file bytes: [0, second), [second, third), [third, end) for three
  // files, [0, second), [second, end) for two.
  std::vector<std::pair<size_t, size_t>> parts;
  if (fileCount == 1) {
    parts = {{0, bodySize}};
  } else if (fileCount == 2) {
    parts = {{0, second}, {second, bodySize}};
  } else {
    parts = {{0, second}, {second, third}, {third, bodySize}};
  }

  jq::fuzz::CMemoryFileSystem files;
  std::vector<std::string> names;
  if ((flags & 4) != 0) names.push_back("missing.264");
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name = "part" + std::to_string(i) + ".264";
    files.Put(name, body + parts[i].first, parts[i].second - parts[i].first);
    names.push_back(name);
  }
  std::vector<const char*> paths;
  for (const std::string& name : names) paths.push_back(name.c_str());

  jq::CStreamReader reader(files);
  uint32_t seconds = 0;
  int32_t opened = (flags & 8) != 0
                       ? reader.Open(paths.front())
                       : reader.OpenList(paths.data(), static_cast<int32_t>(paths.size()), &seconds);
  if (opened != 0) {
    FrameInfo frame{};
    reader.GetNextFrame(&frame);
    return 0;
  }
  uint32_t durationMs = 0;
  uint32_t fileSize = 0;
  uint32_t pal = 0;
  uint32_t positionMs = 0;
  reader.GetFileInfo(&durationMs, &fileSize);
  reader.GetFilePal(&pal);
  reader.GetFormatWord();

  // Forward through every record, then through key frames from the start.
  ReadPass(reader, request, kMaxCallsPerPass);
  reader.GetPosition(&positionMs);
  reader.SetReadKeyFrame(1);
  reader.SetPosition(0.0f);
  ReadPass(reader, request, kMaxCallsPerPass);
  reader.SetReadKeyFrame(0);

  // Backward from where forward reading ended, then looping backward (no
  // pause backward), bounded by the number of calls.
  reader.SetReadOrder(0);
  ReadPass(reader, request, kMaxCallsPerPass);
  reader.SetLoop(1);
  ReadPass(reader, request, kMaxCallsLooping);
  reader.SetLoop(0);

  // Seeks from the input, each followed by reads in both directions.
  for (uint32_t order : {1u, 0u}) {
    reader.SetReadOrder(order);
    reader.SetPosition(fraction);
    ReadPass(reader, request, kSeekReads);
    reader.SeekToSecond(seekSecond);
    ReadPass(reader, request, kSeekReads);
    reader.SeekToSecond(seconds);
    ReadPass(reader, request, kSeekReads);
    reader.SeekToOffset(offset);
    ReadPass(reader, request, kSeekReads);
    reader.SetReadKeyFrame(1);
    reader.SeekToOffset(offset / 2);
    ReadPass(reader, request, kSeekReads);
    reader.SetReadKeyFrame(0);
    reader.GetPosition(&positionMs);
  }
  reader.Close();
  FrameInfo frame{};
  reader.GetNextFrame(&frame);
  return 0;
}
