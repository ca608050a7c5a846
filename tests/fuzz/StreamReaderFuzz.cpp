// Fuzz target for the stream reader. The input becomes one, two or three
// stream files played as one list; the list is opened and read forward
// through every record and through key frames, backward with and without
// looping, and seeked by fraction, second and byte offset with values from
// the input. Every call is bounded. Forward reading never loops: a forward
// wrap pauses before it starts again. The files live in memory.
//
// In the growing mode the last file of the list holds only its first bytes
// at first, as a file a recorder is still writing: it is read to the end,
// grown by a step, read again, and so on until it is whole, then read
// backward. When the files are plain chains of records (no start code
// inside a payload, no frame extension), what is delivered forward and then
// backward must be what a reader of the whole files delivers.
//
// Input: a control block of 18 bytes, then the file bytes.
//   byte 0       bits 0-1: files in the list (0 and 3: three);
//                bit 2: a missing path in front of the list;
//                bit 3: open the first file alone (Open, no list);
//                bit 4: the growing mode
//   bytes 1-2    where the second file starts (cut to the bytes there are)
//   bytes 3-4    where the third file starts, counted from the second
//   bytes 5-8    fraction for SetPosition (float bits)
//   bytes 9-12   second for SeekToSecond; growing: the step (low 16 bits)
//   bytes 13-16  byte offset for SeekToOffset; growing: the last file's
//                first size (modulo its size + 1)
//   byte 17      the request field of every read (4: no missing-frame reports)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/FrameExtension.h"
#include "format/FrameHeader.h"
#include "format/StreamHeader.h"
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

// The growing mode grows the last file in at most this many steps.
constexpr size_t kMaxGrowthSteps = 48;

volatile uint32_t sink;

// A delivered frame: its frame number and length.
using Delivered = std::vector<std::pair<uint32_t, uint32_t>>;

// Reads until a result other than a frame or a missing-frame report, or
// `calls` calls; notes the frames in `delivered` when given. Returns the
// last result.
int32_t ReadPass(jq::CStreamReader& reader, uint16_t request, int calls,
                 Delivered* delivered = nullptr) {
  for (int i = 0; i < calls; ++i) {
    FrameInfo frame{};
    frame.request = request;
    int32_t result = reader.GetNextFrame(&frame);
    if (result == kMissingFrame) continue;
    if (result != 0) return result;
    sink = sink + jq::fuzz::CheckDelivered(frame);
    // The record is delivered whole: its header's length and the payload.
    const jq::FrameHeader header = jq::FrameHeader::DecodeFrom(frame.data);
    if (header.RecordSize() != frame.length) std::abort();
    if (delivered != nullptr) delivered->emplace_back(header.frameNo, frame.length);
  }
  return 0;
}

// True when `bytes` are a stream header (or none) and then records that
// follow each other to the end, none with a start code inside its payload
// or a frame extension: a file whose reading can't depend on where its end
// was when a record was reached.
bool IsPlainChain(const uint8_t* bytes, size_t size) {
  size_t at = 0;
  if (size >= jq::kStreamHeaderSize && jq::StreamHeader::DecodeStream(bytes).IsValid()) {
    at = jq::kStreamHeaderSize;
  }
  while (at < size) {
    if (size - at < jq::kFrameHeaderSize || !jq::HasStartCode(bytes + at)) return false;
    const jq::FrameHeader header = jq::FrameHeader::DecodeFrom(bytes + at);
    if (header.RecordSize() > size - at) return false;
    if (size - at >= jq::kExtendedHeaderSize && jq::HasFrameExtension(bytes + at)) return false;
    const uint8_t* payload = bytes + at + jq::kFrameHeaderSize;
    for (uint32_t i = 0; i + 2 < header.length; ++i) {
      if (jq::HasStartCode(payload + i)) return false;
    }
    at += static_cast<size_t>(header.RecordSize());
  }
  return true;
}

// The growing mode. The list's last file starts with its first `first`
// bytes and grows by `step` bytes after each pass that reached the end.
void GrowingRun(const uint8_t* body, const std::vector<std::pair<size_t, size_t>>& parts,
                const std::vector<std::string>& names, uint16_t request, size_t first,
                size_t step) {
  const std::pair<size_t, size_t> lastPart = parts.back();
  const size_t lastSize = lastPart.second - lastPart.first;
  first = first % (lastSize + 1);
  step = std::max<size_t>({step, 1, (lastSize - first) / kMaxGrowthSteps + 1});

  std::vector<const char*> paths;
  for (const std::string& name : names) paths.push_back(name.c_str());
  const auto count = static_cast<int32_t>(paths.size());
  const std::string& lastName = names.back();

  jq::fuzz::CMemoryFileSystem files;
  for (size_t i = 0; i < parts.size(); ++i) {
    files.Put(names[names.size() - parts.size() + i], body + parts[i].first,
              parts[i].second - parts[i].first);
  }
  size_t held = lastSize;
  // Cuts the last file to `size` bytes of its own, or adds the next `step`.
  auto cut = [&](size_t size) {
    files.OpenStream(lastName, jq::StreamMode::kUpdate)->Truncate(size);
    held = size;
  };
  auto grow = [&]() {
    const size_t more = std::min(step, lastSize - held);
    std::unique_ptr<jq::CStream> out = files.OpenStream(lastName, jq::StreamMode::kUpdate);
    out->Seek(0, jq::SeekFrom::kEnd);
    out->Write(body + lastPart.first + held, more);
    held += more;
  };

  jq::CStreamReader reader(files);
  uint32_t seconds = 0;
  if (parts.size() == 1) {
    // One file, opened while it is short: once it is usable.
    cut(first);
    while (reader.OpenList(paths.data(), count, &seconds) != 0) {
      if (held == lastSize) return;
      grow();
    }
  } else {
    // A list whose end is taken from its whole last file (a short last file
    // may be dropped from the list), which is cut once the list is open.
    if (reader.OpenList(paths.data(), count, &seconds) != 0) return;
    cut(first);
  }
  Delivered growing;
  for (;;) {
    const int32_t result = ReadPass(reader, request, kMaxCallsPerPass, &growing);
    if (result == 0) return;  // not a list read to its end: nothing to compare
    if (held == lastSize) break;
    grow();
  }
  // Whole now: nothing more, however often asked.
  if (ReadPass(reader, request, 4, &growing) == 0) return;

  // Files that are not plain chains may read differently whole: a frame
  // rate or a span that only their whole bytes show.
  bool plain = true;
  for (size_t i = 0; i < parts.size() && plain; ++i) {
    plain = IsPlainChain(body + parts[i].first, parts[i].second - parts[i].first);
  }
  jq::CStreamReader wholeReader(files);
  if (wholeReader.OpenList(paths.data(), count, &seconds) != 0) {
    if (plain) std::abort();
    return;
  }
  Delivered whole;
  if (ReadPass(wholeReader, request, kMaxCallsPerPass, &whole) == 0) return;

  // Backward from the end: the same key frames, down to the start.
  reader.SetReadOrder(0);
  wholeReader.SetReadOrder(0);
  Delivered backward;
  Delivered wholeBackward;
  ReadPass(reader, request, kMaxCallsPerPass, &backward);
  ReadPass(wholeReader, request, kMaxCallsPerPass, &wholeBackward);
  reader.SetLoop(1);
  ReadPass(reader, request, kMaxCallsLooping);

  if (plain && (growing != whole || backward != wholeBackward)) std::abort();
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

  std::vector<std::string> names;
  if ((flags & 4) != 0) names.push_back("missing.264");
  for (size_t i = 0; i < parts.size(); ++i) names.push_back("part" + std::to_string(i) + ".264");
  if ((flags & 16) != 0) {
    GrowingRun(body, parts, names, request, control.U32(13), control.U16(9));
    return 0;
  }

  jq::fuzz::CMemoryFileSystem files;
  for (size_t i = 0; i < parts.size(); ++i) {
    files.Put(names[names.size() - parts.size() + i], body + parts[i].first,
              parts[i].second - parts[i].first);
  }
  std::vector<const char*> paths;
  for (const std::string& name : names) paths.push_back(name.c_str());

  jq::CStreamReader reader(files);
  uint32_t seconds = 0;
  int32_t opened = (flags & 8) != 0 ? reader.Open(paths.front())
                                    : reader.OpenList(paths.data(),
                                                      static_cast<int32_t>(paths.size()), &seconds);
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
