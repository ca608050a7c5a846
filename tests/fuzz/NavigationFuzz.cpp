// Fuzz target for navigation through the reader object: a script of calls
// taken from the input (opens, seeks by percentage or fraction and by
// second, read order, key-frame and loop switches, bounded runs of reads,
// the getters, closes) on a container file or on a list of stream files made
// from the same bytes. The reader object routes every call to the reader
// that took the open, as it does for a host.
//
// The files live in memory, the container index bound is 2^14 entries, and
// the pause before a looping stream starts again is not slept (the link
// wraps SleepMs): a call that would pause twice would never end, and aborts.
//
// Input: a control block of 6 bytes, the script, then the file bytes.
//   byte 0       bits 0-1: stream files in the list (0 and 3: three);
//                bit 2: the last bytes of the container are its sidecar;
//                bit 3: a recorder still writes the container (no write-back)
//   bytes 1-2    where the second stream file starts, or the sidecar length
//   bytes 3-4    where the third stream file starts, counted from the second
//   byte 5       length of the script in bytes
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/ContainerReader.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/MemoryFileSystem.h"
#include "reader/MediaReader.h"
#include "stream/StreamReader.h"

namespace {

constexpr size_t kControlSize = 6;
constexpr uint32_t kFuzzIndexBound = 1u << 14;
constexpr int kMaxReadsPerStep = 32;
// Budgets per input, so that a long script costs no more than a short tour:
// an open probes and scans its files, and a read may cross files.
constexpr int kMaxOpens = 6;
constexpr int kMaxReads = 640;

volatile uint32_t sink;
int pausesInCall = 0;
int readsLeft = 0;

// Reads the script one byte at a time; past its end every byte is 0.
class CScript {
 public:
  CScript(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  float F32() {
    uint32_t bits = static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

bool IsReaderResult(int32_t result) {
  switch (result) {
    case 0:    // a frame
    case -2:   // nothing open, or a record outside the frame data
    case -6:   // a missing frame number (stream)
    case -7:   // a record not read whole (container)
    case -10:  // the end
    case -11:  // no buffer (stream)
      return true;
    default:
      return false;
  }
}

void Reads(jq::CMediaReader& reader, int count, uint16_t request) {
  for (int i = 0; i < count && readsLeft > 0; ++i, --readsLeft) {
    FrameInfo frame{};
    frame.request = request;
    pausesInCall = 0;
    const int32_t result = reader.GetNextFrame(&frame);
    if (pausesInCall > 1 || !IsReaderResult(result)) std::abort();
    if (result == 0) sink = sink + jq::fuzz::CheckDelivered(frame);
    if (result == -10 || result == -2) return;
  }
}

}  // namespace

// The pause of a looping stream reader (jq::SleepMs), counted instead of
// slept.
extern "C" void __wrap__ZN2jq7SleepMsEj(uint32_t) { ++pausesInCall; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const jq::fuzz::CControl control(data, size, kControlSize);
  const uint8_t flags = control.U8(0);
  const size_t scriptSize = std::min<size_t>(control.U8(5), control.bodySize());
  CScript script(control.body(), scriptSize);
  const uint8_t* body = control.body() + scriptSize;
  const size_t bodySize = control.bodySize() - scriptSize;

  jq::fuzz::CMemoryFileSystem files;
  files.SetNobodyWrites((flags & 8) == 0);
  const size_t sidecarSize = (flags & 4) != 0 ? std::min<size_t>(control.U16(1), bodySize) : 0;
  files.Put("record.mp6", body, bodySize - sidecarSize);
  if (sidecarSize > 0) files.Put("record.idx0", body + bodySize - sidecarSize, sidecarSize);
  const int streamCount = (flags & 3) == 0 ? 3 : (flags & 3);
  const size_t second = std::min<size_t>(control.U16(1), bodySize);
  const size_t third = std::min<size_t>(second + control.U16(3), bodySize);
  const size_t bounds[] = {0, streamCount == 1 ? bodySize : second,
                           streamCount == 3 ? third : bodySize, bodySize};
  std::vector<std::string> streamNames;
  for (int i = 0; i < streamCount; ++i) {
    std::string name = "part" + std::to_string(i) + ".264";
    files.Put(name, body + bounds[i], bounds[i + 1] - bounds[i]);
    streamNames.push_back(name);
  }
  const char* containerPaths[] = {"record.mp6"};
  std::vector<const char*> streamPaths;
  for (const std::string& name : streamNames) streamPaths.push_back(name.c_str());

  jq::CMediaReader reader(std::make_unique<jq::CContainerReader>(files, kFuzzIndexBound),
                          std::make_unique<jq::CStreamReader>(files));
  uint32_t seconds = 0;
  if (script.done()) reader.OpenFile(containerPaths, 1, &seconds);
  uint16_t request = 0;
  int opensLeft = kMaxOpens;
  readsLeft = kMaxReads;
  while (!script.done()) {
    const uint8_t op = script.U8();
    switch (op % 12) {
      case 0:  // open the container path, or the stream list
        if (opensLeft-- <= 0) break;
        if ((op & 0x10) == 0) {
          reader.OpenFile(containerPaths, 1, &seconds);
        } else {
          reader.OpenFile(streamPaths.data(), static_cast<int32_t>(streamPaths.size()), &seconds);
        }
        break;
      case 1:  // a percentage of a container, or a fraction of a stream
        reader.SetPosition((op & 0x10) == 0 ? script.U8() * 0.5f : script.U8() / 256.0f);
        break;
      case 2:
        reader.SetPosition(script.F32());
        break;
      case 3:
        reader.SeekToSecond((op & 0x10) == 0 ? script.U8() : seconds);
        break;
      case 4:
        reader.SetReadOrder(script.U8());
        break;
      case 5:
        reader.SetReadKeyFrame(script.U8());
        break;
      case 6:
        reader.SetLoop(script.U8());
        break;
      case 7:
      case 8:
        Reads(reader, 1 + script.U8() % kMaxReadsPerStep, request);
        break;
      case 9: {
        // Null out-pointers are passed over.
        uint32_t a = 0, b = 0;
        const bool null = (op & 0x10) != 0;
        reader.GetFileInfo(null ? nullptr : &a, null ? nullptr : &b);
        reader.GetFilePal(null ? nullptr : &a);
        reader.GetPosition(null ? nullptr : &a);
        sink = sink + a + b;
        break;
      }
      case 10:
        request = (op & 0x10) != 0 ? 4 : 0;
        break;
      case 11:
        reader.CloseFile();
        break;
    }
  }
  readsLeft = std::max(readsLeft, kMaxReadsPerStep);
  Reads(reader, kMaxReadsPerStep, request);
  return 0;
}
