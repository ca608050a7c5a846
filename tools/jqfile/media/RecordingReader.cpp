/*
 * Turns the library's frame records into typed items. Open probes the paths, hands them to the
 * library handle and sets the clock fields; Next then pulls one record at a time, strips its
 * header and extension, and sorts it into video, audio, placeholder or end. The handle lives as
 * long as the object, and Reopen only closes and opens the files on it. container_ and ntsc_, both
 * set by Open, choose the rate with which FrameIndex turns a time into an index.
 */
#include "media/RecordingReader.h"

#include <cmath>
#include <fstream>

#include "media/MediaError.h"

namespace jqfile::media {

namespace {

constexpr uint8_t kKeyFrame = 14;
constexpr uint8_t kAudioFrame = 13;
constexpr size_t kFrameHeaderSize = 12;
constexpr size_t kExtensionSize = 32;

uint32_t Le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A payload that starts with a frame extension (both marker words in place).
bool HasExtension(const uint8_t *payload, size_t size) {
  // The size test has to come first: it keeps both four-byte reads inside the payload.
  return size >= kExtensionSize && Le32(payload) == 0x06070809U &&
         Le32(payload + 28) == 0x0A0B0C0DU;
}

}  // namespace

bool LooksLikeContainer(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t head[24] = {};
  // A file shorter than 24 bytes fails this read and so counts as no container.
  if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return false;
  return head[0] == 'J' && head[1] == 'Q' && head[2] == 'D' && head[3] == 'V' &&
         Le32(head + 16) == 0xA0B0C0D0U && Le32(head + 20) >= 0x2001U;
}

RecordingReader::RecordingReader(std::vector<std::string> paths) : paths_(std::move(paths)) {
  if (paths_.empty()) throw MediaError("no input file", kExitUnreadable);
  name_ = paths_.front();
  if (paths_.size() > 1) name_ += " (+" + std::to_string(paths_.size() - 1) + " more)";
  reader_ = JQFile_InitReader();
  if (reader_ == nullptr) throw MediaError("out of memory");
  // When a constructor throws, the destructor does not run, so the handle must be released here.
  try {
    Open();
  } catch (...) {
    JQFile_ReleaseReader(reader_);
    throw;
  }
}

RecordingReader::~RecordingReader() { JQFile_ReleaseReader(reader_); }

void RecordingReader::Open() {
  std::vector<const char *> raw;
  for (const std::string &p : paths_) {
    // Probing each path by itself lets the message name the one file that fails.
    std::ifstream probe(p, std::ios::binary);
    if (!probe) throw MediaError(p + ": cannot open the file", kExitUnreadable);
    // raw only borrows the characters of paths_, which must stay unchanged during the open call.
    raw.push_back(p.c_str());
  }
  uint32_t seconds = 0;
  if (JQFile_OpenFile(reader_, raw.data(), static_cast<int32_t>(raw.size()), &seconds) != 0) {
    throw MediaError(name_ + ": not a recording (no container header, no frame records)",
                     kExitUnreadable);
  }
  container_ = LooksLikeContainer(paths_.front());
  uint32_t flag = 0;
  // A failed query leaves ntsc_ false, and FrameIndex then counts 25 frames per second.
  ntsc_ = JQFile_GetFilePal(reader_, &flag) == 0 && flag == 1;
  uint32_t size = 0;
  // The fallback is exact only to the second.
  if (JQFile_GetFileInfo(reader_, &durationMs_, &size) != 0) durationMs_ = seconds * 1000U;
}

void RecordingReader::Reopen() {
  JQFile_CloseFile(reader_);
  Open();
}

void RecordingReader::SetKeyFramesOnly(bool on) { JQFile_SetReadKeyFrame(reader_, on ? 1U : 0U); }

void RecordingReader::SeekToSecond(uint32_t seconds) { JQFile_SeekToSecond(reader_, seconds); }

int64_t RecordingReader::FrameIndex(uint32_t timeMs) const {
  // Containers run at 40 ms or 100/3 ms per frame; stream files at 25 or 29
  // frames per second. A delivered time is within a millisecond of the
  // frame's exact time, far less than half a frame.
  double fps = 25.0;
  // A container time of 67 ms at 30 frames per second gives 2.01, rounded to index 2; 120 ms at 25
  // gives 3.
  if (ntsc_) fps = container_ ? 30.0 : 29.0;
  return std::llround(static_cast<double>(timeMs) * fps / 1000.0);
}

RecordingReader::Item RecordingReader::Next() {
  for (;;) {
    FrameInfo info{};
    int32_t result = JQFile_GetNextFrame(reader_, &info);
    if (result == JQ_END) return Item{};
    if (result == JQ_MISSING_FRAME) {
      // A stream recording's missing frame number.
      Item item;
      item.kind = Kind::Placeholder;
      item.timeMs = info.timestampMs;
      item.frameIndex = FrameIndex(info.timestampMs);
      return item;
    }
    if (result != 0) {
      throw MediaError(name_ + ": a frame record could not be read (reader result " +
                       std::to_string(result) + ")",
                     kExitDamaged);
    }
    if (info.data == nullptr || info.length < kFrameHeaderSize) continue;
    Item item;
    item.timeMs = info.timestampMs;
    item.streamParam = info.streamParam;
    const uint8_t *payload = info.data + kFrameHeaderSize;
    size_t size = info.length - kFrameHeaderSize;
    if (HasExtension(payload, size)) {
      payload += kExtensionSize;
      size -= kExtensionSize;
    }
    // The payload is not copied: the item points into the buffer behind info.data and is valid
    // only as long as that is.
    item.payload = payload;
    item.payloadSize = size;
    // Audio leaves here before the frame clock is applied, so its frameIndex stays 0.
    if ((info.type & 0x0F) == kAudioFrame) {
      item.kind = Kind::Audio;
      return item;
    }
    item.frameIndex = FrameIndex(info.timestampMs);
    // A container's placeholder is a bare frame header with no payload.
    item.kind = info.length == kFrameHeaderSize ? Kind::Placeholder : Kind::Video;
    // A bare header is never a key frame, even when its type byte says so.
    item.key = item.kind == Kind::Video && (info.type & 0x7F) == kKeyFrame;
    return item;
  }
}

}  // namespace jqfile::media
