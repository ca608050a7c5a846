// Fuzz target for the writer object behind a writer handle, as a host
// records: a script from the input of InputFrame (whole records of every
// type, and records that are not whole), StartWrite of a few names (with and
// without a sidecar), StopWrite and cache sizes, and bursts queued by two or
// three producer threads at once while the script's thread stops or changes
// the file; then the writer is destroyed, as ReleaseWriter does, and every
// file it left is read back.
//
// What must hold, however the writer thread and the host interleave:
// - every callback status is one of 1, 2, -1, -2;
// - every file with a header and a frame opens, and no sidecar index file
//   is left once the writer is released (every file is finalized);
// - reading a file forward delivers records the host had queued, in the
//   order each host thread queued them (frames may be lost: the cache
//   discards the oldest when full, and the release drops what is queued),
//   each byte for byte apart from its frame number, which the writer counts
//   from the file's first key frame. A producer thread's records carry its
//   lane in their second payload byte (0xF1 to 0xF3; the script thread's
//   records have a pattern byte below 0x80 there).
//
// The writer writes into a file system in memory and its files start with
// an index of 64 entries, so that an input reaches the index's growth and
// costs no file creation, no stdio buffers and no 100000-entry index (under
// the address sanitizer these cost more than the rest of the input). The
// files are read back by the container reader object, the one behind a
// reader handle for these files, with an index bound of 2^13 entries (more
// than a script can make). Going through the exported functions adds only
// the handle check, which the reader targets cover.
//
// Input: a script of operations, one byte each and their arguments.
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JQReadWriterSDK.h"
#include "container/ContainerReader.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/MemoryFileSystem.h"
#include "writer/MediaWriter.h"

namespace {

constexpr size_t kMaxOperations = 96;
constexpr uint32_t kMaxPayload = 3000;
constexpr int kMaxBurst = 24;
// Cache sizes that replace the buffer, per input; later ones are skipped
// (a smaller size, which changes nothing, is always made). Each allocates a
// fresh buffer of up to 600 KB, the dearest call of a script; a grown cache
// and a fresh buffer of that size are two.
constexpr int kMaxNewBuffers = 2;
constexpr int32_t kInitialCache = 512000;
// At most 96 bursts of 24 records, and no more fillers than records.
constexpr uint32_t kIndexBound = 1u << 13;
constexpr uint32_t kWriterIndexStart = 64;
// Producer threads of one operation, and the records each queues.
constexpr int kMaxProducers = 3;
constexpr int kMaxProducerBurst = 8;
constexpr uint8_t kLaneMark = 0xF0;
const char* const kNames[] = {"a.mp6", "b.mp6", "c.264"};
const char* const kSidecars[] = {"a.idx0", "b.idx0"};

std::mutex statusLock;
bool badStatus = false;

int32_t JQ_CALL OnWrite(const char* name, int32_t status, const WriteInfo* info, uintptr_t) {
  std::lock_guard<std::mutex> hold(statusLock);
  if (name == nullptr || info == nullptr ||
      (status != 1 && status != 2 && status != -1 && status != -2)) {
    badStatus = true;
  }
  return 0;
}

class CScript {
 public:
  CScript(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A record the host made, by what determines its bytes: the type and
// payload size in its header, a pattern byte, and the payload's ends (the
// low byte of its frame number first, the low byte of its place among the
// accepted records last).
struct Record {
  uint8_t type = 0;
  uint8_t seed = 0;
  uint8_t first = 0;
  uint8_t last = 0;
  uint32_t payload = 0;
  uint32_t frameNo = 0;

  uint32_t size() const { return 12 + payload; }
  // Writes the record's bytes to `out` (size() bytes).
  void Fill(uint8_t* out) const {
    std::memset(out, 0, 12);
    out[2] = 1;
    out[3] = type;
    for (int i = 0; i < 4; ++i) {
      out[4 + i] = static_cast<uint8_t>(payload >> (8 * i));
      out[8 + i] = static_cast<uint8_t>(frameNo >> (8 * i));
    }
    if (payload > 0) {
      std::memset(out + 12, seed, payload);
      out[12] = first;
      out[11 + payload] = last;
    }
  }
};

// One buffer per thread for the bytes of a record, made once: no
// allocation per record.
uint8_t* RecordBytes(const Record& r) {
  thread_local std::vector<uint8_t> bytes(12 + kMaxPayload);
  r.Fill(bytes.data());
  return bytes.data();
}

struct Host {
  jq::CMediaWriter* writer = nullptr;
  uint32_t frameNo = 0;
  std::vector<Record> accepted;

  // A record of `type` with `payload` bytes of a pattern from `seed`.
  Record Make(uint8_t type, uint32_t payload, uint8_t seed) const {
    Record r;
    r.type = type;
    // Below the producers' lane marks.
    r.seed = static_cast<uint8_t>(seed & 0x7F);
    r.payload = payload;
    r.frameNo = frameNo;
    r.first = static_cast<uint8_t>(frameNo);
    r.last = static_cast<uint8_t>(accepted.size());
    // A payload of one byte: the last byte is the first.
    if (payload == 1) r.first = r.last;
    return r;
  }

  void Input(const Record& r, int32_t length, uint32_t param) {
    if (writer->InputFrame(RecordBytes(r), length, param) != 0) return;
    // Only a whole record may be taken.
    if (static_cast<uint32_t>(length) != r.size()) std::abort();
    accepted.push_back(r);
  }
};

// A producer thread's records: a key frame first, then predicted and audio
// frames, each with at least 4 payload bytes, the second being its lane mark.
void Produce(jq::CMediaWriter* writer, int lane, int count, uint32_t payload,
             std::vector<Record>* accepted) {
  for (int i = 0; i < count; ++i) {
    Record r;
    r.type = i == 0 ? 14 : (i % 3 == 2 ? 13 : 11);
    r.seed = static_cast<uint8_t>(kLaneMark + lane);
    r.payload = payload;
    r.frameNo = static_cast<uint32_t>(accepted->size());
    r.first = static_cast<uint8_t>(accepted->size());
    r.last = static_cast<uint8_t>(accepted->size() >> 8);
    if (writer->InputFrame(RecordBytes(r), static_cast<int32_t>(r.size()), 2) == 0) {
      accepted->push_back(r);
    }
  }
}

// The producer lane of a delivered record, 0 for the script's thread.
int LaneOf(const uint8_t* delivered, uint32_t length) {
  if (length < 16) return 0;
  const uint8_t mark = delivered[13];
  return mark > kLaneMark && mark <= kLaneMark + kMaxProducers ? mark - kLaneMark : 0;
}

uint8_t TypeFrom(uint8_t b) {
  static const uint8_t kTypes[] = {14, 11, 11, 11, 13, 13, 9, 0x8E};
  return kTypes[b % 8];
}

// Greedy subsequence match, ignoring the frame number field.
bool SameButNumber(const uint8_t* delivered, uint32_t length, const Record& r) {
  if (length != r.size() || delivered[3] != r.type) return false;
  const uint8_t* expected = RecordBytes(r);
  return std::memcmp(delivered, expected, 8) == 0 &&
         std::memcmp(delivered + 12, expected + 12, length - 12) == 0;
}

void CheckFile(jq::fuzz::CMemoryFileSystem& files, const std::string& path,
               const std::vector<Record>* lanes) {
  const uint64_t size = files.Find(path)->size();
  jq::CContainerReader reader(files, kIndexBound);
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  const int32_t opened = reader.OpenList(paths, 1, &seconds);
  // 80 bytes of header and a frame header: a file the writer finalized.
  if (size >= 92 && opened != 0) std::abort();
  if (opened != 0) return;
  size_t nexts[1 + kMaxProducers] = {};
  for (int calls = 0; calls < 200000; ++calls) {
    FrameInfo frame{};
    if (reader.GetNextFrame(&frame) != 0) break;
    jq::fuzz::CheckDelivered(frame);
    // Placeholders for missing frame numbers are 12 bytes; so may be a
    // record without payload, which is not looked for.
    if (frame.length <= 12) continue;
    const int lane = LaneOf(frame.data, frame.length);
    const std::vector<Record>& accepted = lanes[lane];
    size_t& next = nexts[lane];
    while (next < accepted.size() && !SameButNumber(frame.data, frame.length, accepted[next])) {
      ++next;
    }
    if (next == accepted.size()) std::abort();  // not queued, or out of order
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  badStatus = false;
  jq::fuzz::CMemoryFileSystem files;
  auto writer = std::make_unique<jq::CMediaWriter>(files, kWriterIndexStart);
  Host host;
  host.writer = writer.get();
  std::vector<Record> lanes[1 + kMaxProducers];
  writer->RegWriteFileCB(&OnWrite, 0);
  int newBuffers = 0;
  int32_t capacity = kInitialCache;  // 0: no buffer

  CScript script(data, size);
  for (size_t ops = 0; ops < kMaxOperations && !script.done(); ++ops) {
    const uint8_t op = script.U8();
    switch (op % 8) {
      case 0:
        writer->StartWrite(kNames[script.U8() % 3]);
        break;
      case 1:
      case 2: {
        // One record: its type, payload size, frame number step, parameter.
        const uint8_t type = TypeFrom(script.U8());
        const uint32_t payload = script.U16() % kMaxPayload;
        const uint8_t step = script.U8();
        host.frameNo += step >= 250 ? 1000u * (step - 249u) : step % 3;
        const Record r = host.Make(type, payload, op);
        // Now and then a length that isn't the record's.
        int32_t length = static_cast<int32_t>(r.size());
        if ((op & 0x80) != 0) length += static_cast<int8_t>(script.U8());
        if (length < 0 || static_cast<uint32_t>(length) > r.size()) {
          length = static_cast<int32_t>(r.size());
        }
        host.Input(r, length, script.U8());
        break;
      }
      case 3: {
        // A burst: a key frame and predicted frames after it.
        const int count = 1 + script.U8() % kMaxBurst;
        const uint32_t payload = script.U16() % kMaxPayload;
        for (int i = 0; i < count; ++i) {
          ++host.frameNo;
          const Record r = host.Make(i == 0 ? 14 : 11, payload, static_cast<uint8_t>(i));
          host.Input(r, static_cast<int32_t>(r.size()), 2);
        }
        break;
      }
      case 4:
        writer->StopWrite();
        break;
      case 5: {
        const uint8_t pick = script.U8();
        // Below, at and above the least capacity of 512000 bytes.
        const int32_t bytes =
            pick < 16 ? static_cast<int32_t>(pick) * 40000 - 1 : 512000 + (pick % 8) * 8192;
        if (bytes >= capacity && newBuffers++ >= kMaxNewBuffers) break;
        if (writer->SetCacheBufferSize(bytes) != 0) {
          capacity = 0;
        } else if (bytes > capacity) {
          capacity = bytes;
        }
        break;
      }
      case 6: {
        WriteInfo info{};
        if (writer->GetWriteInfo(&info) != 0) std::abort();
        break;
      }
      case 7:
        if ((op & 0x80) != 0) {
          // Producer threads queue at once; meanwhile this thread stops,
          // changes the file, or does neither.
          const int producers = 2 + script.U8() % (kMaxProducers - 1);
          const uint8_t action = script.U8();
          const uint8_t name = script.U8();
          std::thread threads[kMaxProducers];
          for (int p = 0; p < producers; ++p) {
            const int count = 1 + script.U8() % kMaxProducerBurst;
            const uint32_t payload = 4 + script.U16() % (kMaxPayload - 4);
            threads[p] = std::thread(&Produce, writer.get(), p + 1, count, payload, &lanes[p + 1]);
          }
          for (int i = 0; i < (action >> 4); ++i) ::sched_yield();
          if (action % 3 == 1) writer->StopWrite();
          if (action % 3 == 2) writer->StartWrite(kNames[name % 3]);
          for (int p = 0; p < producers; ++p) threads[p].join();
          break;
        }
        // Give the writer thread a moment: yields, not a sleep, which would
        // cost a scheduler tick and cap the target's speed.
        for (int i = 0; i < ((op & 0x70) >> 4); ++i) ::sched_yield();
        break;
    }
  }
  // Joins the writer thread: from here on nothing else touches the files.
  writer.reset();
  {
    std::lock_guard<std::mutex> hold(statusLock);
    if (badStatus) std::abort();
  }

  for (const char* name : kSidecars) {
    if (files.Find(name) != nullptr) std::abort();  // left unfinalized
  }
  lanes[0] = std::move(host.accepted);
  for (const char* name : kNames) {
    if (files.Find(name) != nullptr) CheckFile(files, name, lanes);
  }
  return 0;
}
