// How close the library comes to the machine: each measure runs against a
// floor made of raw system calls on the same bytes, in the same process, one
// after the other in every round. The figure of a round is the library's
// time divided by the floor's time of that round; the table gives the median
// of these ratios over the rounds and their range.
//
//   jq_limits [--tiny] [--rounds N] [--only KEY] label=folder ...
//
// KEY picks rows: seek, stream-seek, write, recorder, paced, forward, forward-cold,
// repair, readers, writers, tiny, handles, slowdisk.
// Every folder gets its own files (a disk and a tmpfs, say). --tiny runs
// small sizes only, so that the program is exercised without being measured.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JQReadWriterSDK.h"
#include "container/ContainerWriter.h"
#include "format/ByteOrder.h"
#include "format/ContainerHeader.h"
#include "format/FrameHeader.h"
#include "platform/File.h"
#include "platform/Sync.h"
#include "writer/MediaWriter.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "jq_limits: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Page-aligned scratch memory for the floors.

struct Aligned {
  uint8_t* data = nullptr;
  // `zero` false: fresh memory, as the library's own buffers are (its
  // pages are touched for the first time by the copies that fill it).
  explicit Aligned(size_t size, bool zero = true) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, size == 0 ? 1 : size) != 0) Fail("out of memory");
    if (zero) std::memset(p, 0, size);
    data = static_cast<uint8_t*>(p);
  }
  ~Aligned() { std::free(data); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
};

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kHeader = 12;
constexpr size_t kDataStart = 80;

// ---------------------------------------------------------------------------
// The recordings: frame records back to back, a key frame every 25 frames
// (one a second at 25 frames per second).

struct Frame {
  size_t offset;  // in Recording::bytes
  uint32_t length;
  bool key;
};

struct Recording {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<Frame> frames;
  size_t keyEvery = 25;
};

uint32_t NextRandom(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(state >> 33);
}

// `count` video records; key frames of about `keySize` bytes, predicted frames
// between `minSize` and `maxSize` (whole records, headers included).
Recording MakeRecording(const std::string& name, size_t count, uint32_t keySize, uint32_t minSize,
                        uint32_t maxSize) {
  Recording r;
  r.name = name;
  uint64_t seed = 12345;
  r.frames.reserve(count);
  size_t total = 0;
  std::vector<uint32_t> lengths(count);
  for (size_t i = 0; i < count; ++i) {
    const bool key = i % r.keyEvery == 0;
    uint32_t length = key ? keySize - keySize / 10 + NextRandom(seed) % (keySize / 5 + 1)
                          : minSize + NextRandom(seed) % (maxSize - minSize + 1);
    lengths[i] = length;
    total += length;
  }
  r.bytes.resize(total);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool key = i % r.keyEvery == 0;
    uint8_t* p = r.bytes.data() + at;
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = key ? jq::kKeyFrameType : 11;
    jq::StoreLe32(p + 4, lengths[i] - static_cast<uint32_t>(kHeader));
    jq::StoreLe32(p + 8, static_cast<uint32_t>(i));
    for (size_t b = kHeader; b < lengths[i]; ++b) p[b] = static_cast<uint8_t>(b * 7 + i);
    r.frames.push_back(Frame{at, lengths[i], key});
    at += lengths[i];
  }
  return r;
}

// ---------------------------------------------------------------------------
// Files.

void WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + path);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, std::min(kChunk, size - done));
    if (n <= 0) Fail("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + path);
  struct stat st;
  ::fstat(fd, &st);
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) Fail("cannot read " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

// The files of one recording in one folder.
struct RecordingFiles {
  std::string container;                // finalized, written by the library's file writer
  std::string unfinished;               // header and records, no index, no sidecar
  std::string stream;                   // the records alone
  std::vector<uint8_t> containerBytes;  // the finalized file as the writer made it
};

RecordingFiles MakeFiles(const Recording& r, const std::string& dir) {
  RecordingFiles f;
  f.container = dir + "/" + r.name + ".mp6";
  f.unfinished = dir + "/" + r.name + "-open.mp6";
  f.stream = dir + "/" + r.name + ".264";
  {
    jq::CContainerWriter writer;
    if (writer.Open(f.container.c_str()) != 1) Fail("cannot write " + f.container);
    const uint8_t* first = r.bytes.data();
    if (writer.WriteHeader(first, r.frames[0].length, 2, 0) != 1) Fail("header");
    uint32_t out = 0;
    for (const Frame& frame : r.frames) {
      if (writer.Append(r.bytes.data() + frame.offset, frame.length, &out) !=
          static_cast<int32_t>(frame.length)) {
        Fail("append");
      }
    }
    writer.Finalize();
  }
  f.containerBytes = ReadWhole(f.container);
  // The unfinished form: the header as first written (index fields zero).
  std::vector<uint8_t> open(
      f.containerBytes.begin(),
      f.containerBytes.begin() + static_cast<long>(kDataStart + r.bytes.size()));
  std::memset(open.data() + 32, 0, 48);
  WriteWhole(f.unfinished, open.data(), open.size());
  WriteWhole(f.stream, r.bytes.data(), r.bytes.size());
  return f;
}

// ---------------------------------------------------------------------------
// Measuring.

struct Sample {
  double ours = 0;
  double floor = 0;
  double aux = 0;  // a second floor or a second figure, where a row has one
};

struct Row {
  std::string measure;
  std::string data;
  std::string floorName;
  std::string goal;
  std::vector<Sample> samples;
  std::string note;
  // How the row is shown: a ratio ours / floor (the default), or plain
  // figures in `unit` (per-record costs).
  enum Kind { kRatio, kMicros } kind = kRatio;
  bool auxIsFloor = false;  // aux is a second floor: ratio ours / aux shown too
  std::string auxName;
};

Row MakeRow(const std::string& measure, const std::string& data, const std::string& floorName,
            const std::string& goal) {
  Row row;
  row.measure = measure;
  row.data = data;
  row.floorName = floorName;
  row.goal = goal;
  return row;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `digits` decimals.
std::string Fmt(int digits, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string RatioCell(const std::vector<double>& ratios) {
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  return Fmt(2, Median(ratios)) + "x" + " (" + Fmt(2, *lo) + "-" + Fmt(2, *hi) + ")";
}

// Runs `floor` and `ours` of one round: the floor first in even rounds,
// the library first in odd ones.
template <typename Floor, typename Ours>
void InRoundOrder(int round, Floor floor, Ours ours) {
  if (round % 2 == 0) {
    floor();
    ours();
  } else {
    ours();
    floor();
  }
}

// Runs `ours` and `floor` once per round, alternating which goes first.
template <typename Ours, typename Floor>
std::vector<Sample> Paired(int rounds, Ours ours, Floor floor) {
  std::vector<Sample> samples;
  for (int round = 0; round < rounds; ++round) {
    Sample s;
    InRoundOrder(
        round, [&] { s.floor = floor(); }, [&] { s.ours = ours(); });
    samples.push_back(s);
  }
  return samples;
}

// ---------------------------------------------------------------------------
// Floors.

// pread of exactly each record.
// SeekToSecond to each target and the frame after it, which must be the
// record the floor reads (request 4: no missing-frame reports from a stream
// reader; a container reader ignores it).
double TimeSeeks(JQReaderHandle reader, const std::vector<uint32_t>& targets,
                 const std::vector<std::pair<uint64_t, uint32_t>>& records, const char* failure) {
  FrameInfo info;
  std::memset(&info, 0, sizeof info);
  auto t0 = Clock::now();
  for (size_t i = 0; i < targets.size(); ++i) {
    info.request = 4;
    JQFile_SeekToSecond(reader, targets[i]);
    if (JQFile_GetNextFrame(reader, &info) != 0 || info.length != records[i].second) Fail(failure);
  }
  return Seconds(t0, Clock::now());
}

double FloorPread(const std::string& path,
                  const std::vector<std::pair<uint64_t, uint32_t>>& records) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  uint32_t largest = 0;
  for (auto& r : records) largest = std::max(largest, r.second);
  Aligned buffer(largest + 100);
  auto t0 = Clock::now();
  for (auto& r : records) {
    if (::pread(fd, buffer.data, r.second, static_cast<off_t>(r.first)) !=
        static_cast<ssize_t>(r.second)) {
      Fail("pread");
    }
  }
  auto t1 = Clock::now();
  ::close(fd);
  return Seconds(t0, t1);
}

// The buffered reader: read(2) of 256 KiB, the record headers parsed, each
// record copied out whole into a frame buffer. Returns the time; *count gets
// the records delivered.
double FloorBufferedRead(const std::string& path, size_t start, size_t end, bool copyOut,
                         size_t* count) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  Aligned chunk(kChunk);
  std::vector<uint8_t> frame(1 << 20);
  size_t have = 0;  // bytes in chunk
  size_t at = 0;    // next unread byte in chunk
  size_t records = 0;
  size_t pos = start;  // file offset of the next record
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) Fail("lseek");
  auto readNext = [&]() {
    ssize_t n = ::read(fd, chunk.data, kChunk);
    have = n > 0 ? static_cast<size_t>(n) : 0;
    at = 0;
  };
  readNext();
  while (pos + kHeader <= end) {
    // Copies `n` bytes from the stream at `pos` into dst (or skips them).
    auto take = [&](uint8_t* dst, size_t n) {
      while (n > 0) {
        if (at >= have) {
          readNext();
          if (have == 0) return false;
        }
        size_t k = std::min(n, have - at);
        if (dst != nullptr) {
          std::memcpy(dst, chunk.data + at, k);
          dst += k;
        }
        at += k;
        n -= k;
      }
      return true;
    };
    uint8_t h[kHeader];
    if (!take(h, kHeader)) break;
    const uint32_t length = jq::LoadLe32(h + 4);
    if (kHeader + length > frame.size()) frame.resize(kHeader + length);
    if (copyOut) std::memcpy(frame.data(), h, kHeader);
    if (!take(copyOut ? frame.data() + kHeader : nullptr, length)) break;
    pos += kHeader + length;
    ++records;
  }
  ::close(fd);
  auto t1 = Clock::now();
  *count = records;
  return Seconds(t0, t1);
}

// write(2) of the whole file in 256 KiB chunks.
double FloorWriteChunks(const std::string& path, const std::vector<uint8_t>& bytes) {
  ::unlink(path.c_str());
  auto t0 = Clock::now();
  WriteWhole(path, bytes.data(), bytes.size());
  auto t1 = Clock::now();
  return Seconds(t0, t1);
}

// write(2) of all `n` bytes at `p`.
void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) Fail("write");
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// The container's own pattern, with raw system calls: the header, then the
// frame data (from `data`, the recording's records back to back) written up
// to each group of 20 index entries, then that 160-byte group to the
// sidecar; at the end the rest of the data, the index, the header again, and
// the sidecar deleted. `ready(i)` returns once frame i may be counted.
template <typename Ready>
void WritePattern(const std::string& path, const Recording& r,
                  const std::vector<uint8_t>& fileBytes, const uint8_t* data, Ready ready) {
  const std::string sidecar = path + ".idx0";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int sd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || sd < 0) Fail("create " + path);
  WriteAll(fd, fileBytes.data(), kDataStart);
  const uint8_t* index = fileBytes.data() + kDataStart + r.bytes.size();
  size_t pending = 0;  // data bytes written so far
  size_t upTo = 0;     // data bytes of the frames stored so far
  for (size_t i = 0; i < r.frames.size(); ++i) {
    ready(i);
    if (i >= 20 && i % 20 == 0) {
      WriteAll(fd, data + pending, upTo - pending);
      pending = upTo;
      WriteAll(sd, index + (i - 20) * 8, 160);
    }
    upTo += r.frames[i].length;
  }
  WriteAll(fd, data + pending, upTo - pending);
  WriteAll(fd, index, r.frames.size() * 8);
  if (::pwrite(fd, fileBytes.data(), kDataStart, 0) != static_cast<ssize_t>(kDataStart))
    Fail("pwrite");
  ::close(fd);
  ::close(sd);
  ::unlink(sidecar.c_str());
}

// The pattern from the finished file's bytes, timed from the opens to the
// sidecar's deletion.
double FloorWritePattern(const std::string& path, const Recording& r,
                         const std::vector<uint8_t>& fileBytes) {
  ::unlink(path.c_str());
  ::unlink((path + ".idx0").c_str());
  auto t0 = Clock::now();
  WritePattern(path, r, fileBytes, fileBytes.data() + kDataStart, [](size_t) {});
  auto t1 = Clock::now();
  return Seconds(t0, t1);
}

// ---------------------------------------------------------------------------
// The library, through its exported functions as a host calls them.

struct Closed {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int32_t status = 0;
  uint32_t bytes = 0;

  static int32_t JQ_CALL Callback(const char*, int32_t status, const WriteInfo* info,
                                  uintptr_t user) {
    auto* self = reinterpret_cast<Closed*>(user);
    if (status != 2 && status != -2) return 0;
    std::lock_guard<std::mutex> hold(self->mutex);
    self->closed = true;
    self->status = status;
    self->bytes = info->bytesWritten;
    self->changed.notify_all();
    return 0;
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    if (!changed.wait_for(hold, std::chrono::minutes(5), [&] { return closed; })) Fail("no close");
  }
};

struct WriteResult {
  double total = 0;      // seconds, from InitWriter to the closed file
  double inputTime = 0;  // seconds spent inside InputFrame
  double sizing = 0;     // seconds spent inside SetCacheBufferSize
  bool complete = false;
};

// Records `r` through a writer. `cacheBytes` 0: the default cache, with the
// host keeping its backlog below half of it (paced); otherwise a cache of
// that size and no pacing.
WriteResult WriteThroughLibrary(const Recording& r, const std::string& path, int32_t cacheBytes) {
  ::unlink(path.c_str());
  WriteResult result;
  Closed closed;
  auto t0 = Clock::now();
  JQWriterHandle writer = JQFile_InitWriter();
  if (cacheBytes > 0) {
    auto a = Clock::now();
    JQFile_SetCacheBufferSize(writer, cacheBytes);
    result.sizing = Seconds(a, Clock::now());
  }
  JQFile_RegWriteFileCB(writer, &Closed::Callback, reinterpret_cast<uintptr_t>(&closed));
  JQFile_StartWrite(writer, path.c_str());
  double input = 0;
  uint64_t queued = kDataStart;
  const uint64_t backlog = 512000 / 2;
  for (const Frame& frame : r.frames) {
    if (cacheBytes == 0) {
      for (;;) {
        WriteInfo info;
        JQFile_GetWriteInfo(writer, &info);
        if (queued + frame.length - info.bytesWritten <= backlog) break;
        sched_yield();
      }
    }
    auto a = Clock::now();
    JQFile_InputFrame(writer, r.bytes.data() + frame.offset, static_cast<int32_t>(frame.length), 2);
    auto b = Clock::now();
    input += Seconds(a, b);
    queued += frame.length;
  }
  JQFile_StopWrite(writer);
  closed.Wait();
  JQFile_ReleaseWriter(writer);
  auto t1 = Clock::now();
  result.total = Seconds(t0, t1);
  result.inputTime = input;
  result.complete = closed.status == 2 && closed.bytes == kDataStart + r.bytes.size();
  return result;
}

// The writer thread alone: every record queued into a cache that holds the
// stream before StartWrite (frames queued before the first start wait for
// it), then StartWrite and StopWrite; the time from StartWrite to the
// closed file.
double WriterThreadAlone(const Recording& r, const std::string& path, int32_t cacheBytes) {
  ::unlink(path.c_str());
  Closed closed;
  JQWriterHandle writer = JQFile_InitWriter();
  JQFile_SetCacheBufferSize(writer, cacheBytes);
  JQFile_RegWriteFileCB(writer, &Closed::Callback, reinterpret_cast<uintptr_t>(&closed));
  for (const Frame& frame : r.frames) {
    JQFile_InputFrame(writer, r.bytes.data() + frame.offset, static_cast<int32_t>(frame.length), 2);
  }
  auto t0 = Clock::now();
  JQFile_StartWrite(writer, path.c_str());
  JQFile_StopWrite(writer);
  closed.Wait();
  const double t = Seconds(t0, Clock::now());
  JQFile_ReleaseWriter(writer);
  if (closed.status != 2 || closed.bytes != kDataStart + r.bytes.size())
    Fail("the writer alone lost frames");
  return t;
}

// Decompositions of a row's cost (shown in its note, never its ratio).

// Fresh memory allocated as the writer's cache allocates its buffer: blocks
// of 8 MiB or more on a 2 MiB boundary with huge pages asked for; 4 KiB
// pages when `huge` is false.
struct FreshMemory {
  uint8_t* data = nullptr;
  FreshMemory(size_t size, bool huge) {
    constexpr size_t kHugePage = size_t{2} << 20;
    huge = huge && size >= (size_t{8} << 20);
    void* p = nullptr;
    if (posix_memalign(&p, huge ? kHugePage : 4096, size == 0 ? 1 : size) != 0)
      Fail("out of memory");
#if defined(MADV_HUGEPAGE)
    if (huge) ::madvise(p, size - size % kHugePage, MADV_HUGEPAGE);
#endif
    data = static_cast<uint8_t*>(p);
  }
  ~FreshMemory() { std::free(data); }
  FreshMemory(const FreshMemory&) = delete;
  FreshMemory& operator=(const FreshMemory&) = delete;
};

// The host's floor for InputFrame: a copy of each record into a ring of
// fresh memory of `ringBytes`, with 4 KiB pages, or with `cacheLike` as the
// cache's buffer is allocated (2 MiB pages asked for from 8 MiB on).
double FloorInputCopies(const Recording& r, size_t ringBytes, bool cacheLike = false) {
  FreshMemory ring(ringBytes + 100, cacheLike);
  size_t at = 0;
  double total = 0;
  for (const Frame& frame : r.frames) {
    if (at + frame.length > ringBytes) at = 0;
    auto a = Clock::now();
    std::memcpy(ring.data + at, r.bytes.data() + frame.offset, frame.length);
    auto b = Clock::now();
    total += Seconds(a, b);
    at += frame.length;
  }
  if (ring.data[at / 2] == 0xEE) std::puts("");  // keeps the copies
  return total;
}

// The least a writer with a thread of its own can do: the host copies each
// record into fresh memory allocated as the cache's (it must hold the whole
// stream) and publishes it; a second thread writes the records from there
// as they come, in the format's pattern (the data up to each group of 20
// entries, then the group to the sidecar; at the end the rest, the index
// and the header), with write(2) straight from that memory. No lock, event
// or buffer copy. `wall`: allocation to the closed files and the memory
// freed; `host`: the host's time inside its copies, per record.
struct TwoThreads {
  double wall = 0;
  double host = 0;
};
TwoThreads FloorTwoThreadWriter(const Recording& r, const std::vector<uint8_t>& fileBytes,
                                const std::string& path, size_t ringBytes) {
  if (r.bytes.size() > ringBytes) Fail("the two-thread floor needs room for the whole stream");
  ::unlink(path.c_str());
  ::unlink((path + ".idx0").c_str());
  TwoThreads result;
  auto t0 = Clock::now();
  {
    FreshMemory ring(ringBytes + 100, true);
    std::atomic<size_t> published{0};
    std::thread writer([&] {
      WritePattern(path, r, fileBytes, ring.data, [&](size_t i) {
        while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      });
    });
    double host = 0;
    for (size_t i = 0; i < r.frames.size(); ++i) {
      const Frame& frame = r.frames[i];
      auto a = Clock::now();
      std::memcpy(ring.data + frame.offset, r.bytes.data() + frame.offset, frame.length);
      auto b = Clock::now();
      host += Seconds(a, b);
      published.store(i + 1, std::memory_order_release);
    }
    writer.join();
    result.host = host / static_cast<double>(r.frames.size());
  }
  result.wall = Seconds(t0, Clock::now());
  return result;
}

// The two parts of the work of "write end to end" at once: the format's
// pattern on this thread, and on a second thread the host's copies of every
// record into fresh memory of the cache's size (allocated, filled, freed).
struct AtOnce {
  double pattern = 0;  // the pattern's own time, the copies running beside it
  double copies = 0;   // the copies' own time
};
AtOnce FloorPatternWithCopies(const std::string& path, const Recording& r,
                              const std::vector<uint8_t>& fileBytes, size_t ringBytes, bool huge) {
  // The old files go first, as in the pattern alone: their pages are free
  // before either thread starts.
  ::unlink(path.c_str());
  ::unlink((path + ".idx0").c_str());
  AtOnce result;
  std::atomic<bool> go{false};
  std::thread copier([&] {
    while (!go.load()) std::this_thread::yield();
    auto t0 = Clock::now();
    {
      FreshMemory ring(ringBytes + 100, huge);
      size_t at = 0;
      for (const Frame& frame : r.frames) {
        if (at + frame.length > ringBytes) at = 0;
        std::memcpy(ring.data + at, r.bytes.data() + frame.offset, frame.length);
        at += frame.length;
      }
      if (ring.data[at / 2] == 0xEE) std::puts("");  // keeps the copies
    }
    result.copies = Seconds(t0, Clock::now());
  });
  go = true;
  result.pattern = FloorWritePattern(path, r, fileBytes);
  copier.join();
  return result;
}

// The host's copies into a ring of `ringBytes` while a second thread takes
// each record out of the ring (a copy into a 256 KiB buffer, as a writer
// gathers its writes), the host keeping its backlog at most `backlog`
// bytes, polling the other thread's progress with sched_yield as the paced
// host does. The hand-over of the ring's lines from core to core is in it;
// no lock, event or system call of the library. The host's time inside its
// copies, per record.
double FloorChasedCopies(const Recording& r, size_t ringBytes, size_t backlog) {
  FreshMemory ring(ringBytes + 100, false);
  std::vector<uint32_t> placed(r.frames.size());
  std::atomic<size_t> published{0};  // records copied in
  std::atomic<uint64_t> taken{0};    // bytes copied out
  std::thread reader([&] {
    FreshMemory out(kChunk, false);
    size_t fill = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < r.frames.size(); ++i) {
      while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      const uint32_t length = r.frames[i].length;
      if (fill + length > kChunk) fill = 0;
      std::memcpy(out.data + fill, ring.data + placed[i], length);
      fill += length;
      bytes += length;
      taken.store(bytes, std::memory_order_release);
    }
    if (out.data[fill / 2] == 0xEE) std::puts("");
  });
  size_t at = 0;
  uint64_t queued = 0;
  double total = 0;
  for (size_t i = 0; i < r.frames.size(); ++i) {
    const Frame& frame = r.frames[i];
    while (queued + frame.length - taken.load(std::memory_order_acquire) > backlog) sched_yield();
    if (at + frame.length > ringBytes) at = 0;
    auto a = Clock::now();
    std::memcpy(ring.data + at, r.bytes.data() + frame.offset, frame.length);
    auto b = Clock::now();
    total += Seconds(a, b);
    placed[i] = static_cast<uint32_t>(at);
    published.store(i + 1, std::memory_order_release);
    at += frame.length;
    queued += frame.length;
  }
  reader.join();
  return total / static_cast<double>(r.frames.size());
}

// Confines the calling thread (and the threads it starts meanwhile, which
// inherit the mask) to two CPUs, so that a host and the one thread it hands
// its frames to run on two distinct CPUs; the old mask comes back at the
// end. Does nothing where the system has no such call.
class TwoCpus {
 public:
  TwoCpus() {
#if defined(__linux__)
    if (sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &two);
        ++found;
      }
    }
    active_ = found == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
#endif
  }
  ~TwoCpus() {
#if defined(__linux__)
    if (active_) sched_setaffinity(0, sizeof old_, &old_);
#endif
  }
  bool active() const { return active_; }
  TwoCpus(const TwoCpus&) = delete;
  TwoCpus& operator=(const TwoCpus&) = delete;

 private:
#if defined(__linux__)
  cpu_set_t old_;
#endif
  bool active_ = false;
};

size_t ReadForward(const std::string& path) {
  JQReaderHandle reader = JQFile_InitReader();
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  if (JQFile_OpenFile(reader, paths, 1, &seconds) != 0) Fail("open " + path);
  size_t count = 0;
  FrameInfo info;
  std::memset(&info, 0, sizeof info);
  while (JQFile_GetNextFrame(reader, &info) == 0) {
    if (info.type != 13 && info.length > kHeader) ++count;
    info.request = 0;
  }
  JQFile_ReleaseReader(reader);
  return count;
}

double TimeReadForward(const std::string& path, size_t expected) {
  auto t0 = Clock::now();
  size_t count = ReadForward(path);
  auto t1 = Clock::now();
  if (count != expected) Fail("forward read of " + path + " delivered " + std::to_string(count));
  return Seconds(t0, t1);
}

// Runs `work(i)` on `threads` threads at once; the wall time.
double Concurrently(int threads, const std::function<void(int)>& work) {
  std::vector<std::thread> pool;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      work(i);
    });
  }
  while (ready < threads) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& t : pool) t.join();
  return Seconds(t0, Clock::now());
}

// ---------------------------------------------------------------------------
// The rows.

// Rows whose key contains this text run; all when it is empty.
// ---------------------------------------------------------------------------
// A disk slowed down: the system's files, with every write that would reach
// the system (a full 256 KiB buffer, a flush, a seek or close with bytes
// pending) returning `delayMs` late, as the library's buffered streams make
// them.

class DelayedStream final : public jq::CStream {
 public:
  DelayedStream(std::unique_ptr<jq::CStream> base, uint32_t delayMs)
      : base_(std::move(base)), delayMs_(delayMs) {}
  ~DelayedStream() override { Settle(); }
  size_t Read(void* dst, size_t size) override {
    Settle();
    return base_->Read(dst, size);
  }
  size_t Write(const void* src, size_t size) override {
    pending_ += size;
    while (pending_ >= kChunk) {
      jq::SleepMs(delayMs_);
      pending_ -= kChunk;
    }
    return base_->Write(src, size);
  }
  bool Seek(int64_t offset, jq::SeekFrom from) override {
    Settle();
    return base_->Seek(offset, from);
  }
  int64_t Tell() override { return base_->Tell(); }
  bool Flush() override {
    Settle();
    return base_->Flush();
  }
  bool Truncate(uint64_t size) override {
    Settle();
    return base_->Truncate(size);
  }
  bool Close() override {
    Settle();
    return base_->Close();
  }

 private:
  void Settle() {
    if (pending_ == 0) return;
    jq::SleepMs(delayMs_);
    pending_ = 0;
  }
  std::unique_ptr<jq::CStream> base_;
  uint32_t delayMs_;
  size_t pending_ = 0;
};

class DelayedFileSystem final : public jq::CFileSystem {
 public:
  explicit DelayedFileSystem(uint32_t delayMs) : delayMs_(delayMs) {}
  std::unique_ptr<jq::CStream> OpenStream(const std::string& path, jq::StreamMode mode) override {
    std::unique_ptr<jq::CStream> base = jq::DefaultFileSystem().OpenStream(path, mode);
    if (!base) return nullptr;
    return std::make_unique<DelayedStream>(std::move(base), delayMs_);
  }
  std::unique_ptr<jq::CSharedFile> OpenShared(const std::string& path) override {
    return jq::DefaultFileSystem().OpenShared(path);
  }
  bool Delete(const std::string& path) override { return jq::DefaultFileSystem().Delete(path); }
  std::unique_ptr<jq::CStream> OpenForRepair(const std::string& path) override {
    return jq::DefaultFileSystem().OpenForRepair(path);
  }

 private:
  uint32_t delayMs_;
};

constexpr uint32_t kSlowDiskDelayMs = 20;
constexpr size_t kSlowFrame = 100 * 1024;
constexpr double kSlowHostBytesPerSecond = 40e6;

// One 256 KiB write(2) on the slowed disk: the write and its delay.
double FloorSlowChunk(const std::string& path) {
  static const std::vector<uint8_t> chunk(kChunk, 0x5A);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create " + path);
  auto t0 = Clock::now();
  WriteAll(fd, chunk.data(), chunk.size());
  jq::SleepMs(kSlowDiskDelayMs);
  auto t1 = Clock::now();
  ::close(fd);
  ::unlink(path.c_str());
  return Seconds(t0, t1);
}

// A host queuing 100 KiB frames (a key frame every 25) at 40 MB/s into a
// writer on the slowed disk, three times as fast as that disk takes them;
// the longest InputFrame. The writer is released at the end, its queue lost.
double LongestInputOnSlowDisk(const std::string& path, int32_t cacheBytes, size_t frames) {
  DelayedFileSystem disk(kSlowDiskDelayMs);
  std::vector<uint8_t> frame(kSlowFrame, 0x33);
  frame[0] = 0;
  frame[1] = 0;
  frame[2] = 1;
  jq::StoreLe32(frame.data() + 4, static_cast<uint32_t>(kSlowFrame - kHeader));
  double longest = 0;
  {
    jq::CMediaWriter writer(disk);
    if (writer.SetCacheBufferSize(cacheBytes) != 0) Fail("cache");
    if (writer.StartWrite(path.c_str()) != 0) Fail("start " + path);
    const auto every =
        std::chrono::duration<double>(static_cast<double>(kSlowFrame) / kSlowHostBytesPerSecond);
    const auto start = Clock::now();
    for (size_t i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(every * static_cast<double>(i)));
      frame[3] = i % 25 == 0 ? 14 : 11;
      jq::StoreLe32(frame.data() + 8, static_cast<uint32_t>(i));
      const auto a = Clock::now();
      if (writer.InputFrame(frame.data(), static_cast<int32_t>(frame.size()), 2) != 0)
        Fail("input");
      longest = std::max(longest, Seconds(a, Clock::now()));
    }
  }
  ::unlink(path.c_str());
  ::unlink((path.substr(0, path.size() - 3) + "idx0").c_str());
  return longest;
}

// ---------------------------------------------------------------------------
// A recording as a recording service makes it, each case followed by an
// untimed fsync of its file, so that no case pays for the writeback of the
// one before.

// fsync of `path` (opened read only).
void SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  if (::fsync(fd) != 0) Fail("fsync " + path);
  ::close(fd);
}

// write(2) of the whole file in 256 KiB chunks into a new file and, with
// `sync`, its fsync, both timed.
double FloorWriteChunksSynced(const std::string& path, const std::vector<uint8_t>& bytes,
                              bool sync) {
  ::unlink(path.c_str());
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + path);
  WriteAll(fd, bytes.data(), bytes.size());
  if (sync && ::fsync(fd) != 0) Fail("fsync " + path);
  ::close(fd);
  return Seconds(t0, Clock::now());
}

// The host's per-record figures of the first folder measured, by data, so
// that a later folder (the tmpfs) can set its own beside them.
std::vector<std::pair<std::string, double>> gRecorderHost;

void AddRecorderRows(const std::string& dir, const std::vector<Recording>& recs,
                     const std::vector<RecordingFiles>& files, int rounds, std::vector<Row>& rows) {
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    const std::string out = dir + "/" + r.name + "-rec.mp6";
    const std::string floorOut = dir + "/" + r.name + "-rec-floor.mp6";
    const int32_t cache = static_cast<int32_t>(r.bytes.size() + (1 << 20));
    Row row =
        MakeRow("recording to status 2, cache holding the stream, fsync after each case", r.name,
                "write(2) 256 KiB chunks; the format's pattern", "<= 1.15x the pattern");
    row.auxIsFloor = true;
    row.auxName = "pattern";
    Row synced = MakeRow("the same, fsync counted before status 2", r.name,
                         "write(2) 256 KiB chunks + fsync", "<= 1.3x cam");
    Row host =
        MakeRow("host cost of InputFrame per record, recording to status 2", r.name,
                "memcpy of the record into fresh memory as the cache's", "disk <= 1.5x tmpfs");
    host.kind = Row::kMicros;
    std::vector<double> sizing;  // SetCacheBufferSize's own time, part of the row's
    for (int round = 0; round < rounds; ++round) {
      Sample s, f, h;
      auto ours = [&] {
        WriteResult w = WriteThroughLibrary(r, out, cache);
        if (!w.complete) Fail("the recording lost frames");
        s.ours = w.total;
        h.ours = w.inputTime / static_cast<double>(r.frames.size());
        sizing.push_back(w.sizing);
        SyncPath(out);
        w = WriteThroughLibrary(r, out, cache);
        if (!w.complete) Fail("the recording lost frames");
        auto t0 = Clock::now();
        SyncPath(out);
        f.ours = w.total + Seconds(t0, Clock::now());
      };
      auto floors = [&] {
        s.floor = FloorWriteChunksSynced(floorOut, files[d].containerBytes, false);
        SyncPath(floorOut);
        s.aux = FloorWritePattern(floorOut, r, files[d].containerBytes);
        SyncPath(floorOut);
        f.floor = FloorWriteChunksSynced(floorOut, files[d].containerBytes, true);
        h.floor = FloorInputCopies(r, static_cast<size_t>(cache), true) /
                  static_cast<double>(r.frames.size());
      };
      InRoundOrder(round, floors, ours);
      row.samples.push_back(s);
      synced.samples.push_back(f);
      host.samples.push_back(h);
    }
    // The recording from StartWrite on, without the cache's sizing (done
    // once when a recorder starts), over the pattern.
    std::vector<double> fromStart;
    for (size_t i = 0; i < row.samples.size(); ++i) {
      fromStart.push_back((row.samples[i].ours - sizing[i]) / row.samples[i].aux);
    }
    row.note = "timed from InitWriter; SetCacheBufferSize in it " + Fmt(4, Median(sizing)) +
               " s; without it " + RatioCell(fromStart) + " the pattern";
    if (ReadWhole(out) != files[d].containerBytes) Fail("the recorded file differs");
    ::unlink(out.c_str());
    ::unlink(floorOut.c_str());
    std::vector<double> perRecord;
    for (const Sample& s : host.samples) perRecord.push_back(s.ours);
    const double median = Median(perRecord);
    bool seen = false;
    for (const auto& first : gRecorderHost) {
      if (first.first != r.name) continue;
      seen = true;
      host.note = "the first folder's figure " + Fmt(3, first.second * 1e6) + " us, that / this " +
                  Fmt(2, first.second / median) + "x";
    }
    if (!seen) gRecorderHost.emplace_back(r.name, median);
    rows.push_back(row);
    rows.push_back(synced);
    rows.push_back(host);
  }
}

// Forward reading of the container from the disk itself: before each
// reading (the library's and the floor's) the file's pages are dropped from
// the page cache (written back first), so that the system's read-ahead is
// in the measure.
void EvictPages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void AddColdForwardRows(const std::vector<Recording>& recs,
                        const std::vector<RecordingFiles>& files, int rounds,
                        std::vector<Row>& rows) {
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    const size_t end = kDataStart + r.bytes.size();
    Row row = MakeRow("forward read, container, its pages dropped before each read", r.name,
                      "buffered reader", "<= 1.1x cam, <= 1.3x small");
    row.samples = Paired(
        rounds,
        [&] {
          EvictPages(files[d].container);
          return TimeReadForward(files[d].container, r.frames.size());
        },
        [&] {
          EvictPages(files[d].container);
          size_t n = 0;
          double t = FloorBufferedRead(files[d].container, kDataStart, end, true, &n);
          if (n != r.frames.size()) Fail("floor read");
          return t;
        });
    rows.push_back(row);
  }
}

std::string gOnly;
bool Wanted(const char* key) {
  return gOnly.empty() || std::string(key).find(gOnly) != std::string::npos;
}

struct Sizes {
  size_t camFrames = 30000;
  size_t smallFrames = 200000;
  size_t seeks = 2000;
  size_t streamSeeks = 300;
  size_t concurrentFrames = 20000;
  size_t tinyFramesLow = 1000000;
  size_t tinyFramesHigh = 4000000;
  size_t handlePairs = 2000;
  // Frames of the slowed-disk rows: 1.5 s and 4 s of the host's 40 MB/s.
  size_t slowFramesSmallCache = 600;
  size_t slowFramesLargeCache = 1600;
};

// SeekToSecond on the stream file as a player scrubs: forward by 3 seconds,
// back by 1, and so on, so that no target comes twice in the whole run (each
// round has targets of its own). `played`: the handle has read the
// recording through first, as a player that played it; else it knows only
// what the seeks before met. The floor reads the key record each seek
// delivers, found by another handle.
Row StreamScrubRow(const Recording& r, const RecordingFiles& f, const Sizes& sizes, int rounds,
                   bool played) {
  const char* paths[] = {f.stream.c_str()};
  uint32_t seconds = 0;
  JQReaderHandle probe = JQFile_InitReader();
  if (JQFile_OpenFile(probe, paths, 1, &seconds) != 0) Fail("open stream");
  const uint32_t last = seconds > 2 ? seconds - 2 : 0;
  const size_t perRound = std::max<size_t>(
      1, std::min<size_t>(sizes.streamSeeks, last * 4 / 5 / static_cast<size_t>(rounds)));
  std::vector<std::vector<uint32_t>> targets(static_cast<size_t>(rounds));
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> records(static_cast<size_t>(rounds));
  uint32_t s = last / 10;
  FrameInfo info;
  for (size_t i = 0; i < perRound * static_cast<size_t>(rounds); ++i) {
    s = i % 2 == 0 ? s + 3 : s - 1;
    if (s > last) s %= last + 1;  // only a recording too short for the run (--tiny)
    std::memset(&info, 0, sizeof info);
    info.request = 4;
    if (JQFile_SeekToSecond(probe, s) != 0 || JQFile_GetNextFrame(probe, &info) != 0) continue;
    const Frame& frame = r.frames[jq::LoadLe32(info.data + 8)];
    targets[i / perRound].push_back(s);
    records[i / perRound].emplace_back(frame.offset, frame.length);
  }
  JQFile_ReleaseReader(probe);

  JQReaderHandle reader = JQFile_InitReader();
  if (JQFile_OpenFile(reader, paths, 1, &seconds) != 0) Fail("open stream");
  std::memset(&info, 0, sizeof info);
  info.request = 4;
  while (played && JQFile_GetNextFrame(reader, &info) == 0) info.request = 4;
  Row row = MakeRow(std::string("stream-file SeekToSecond + first frame, scrubbing") +
                        (played ? " after playing" : ""),
                    r.name, "one pread of the key record", "<= 3x");
  size_t ours = 0;
  size_t floor = 0;
  row.samples = Paired(
      rounds,
      [&] {
        const size_t k = ours++;
        return TimeSeeks(reader, targets[k], records[k],
                         "scrubbing seek delivered the wrong frame");
      },
      [&] { return FloorPread(f.stream, records[floor++]); });
  row.note = std::to_string(perRound) + " seeks a round, forward 3 s and back 1 s, no target twice";
  JQFile_ReleaseReader(reader);
  return row;
}

// One folder's run: the recordings and their files in it, and the rows
// measured so far. Each row function measures one row of the table for each
// recording (or one row, or a group of rows that share their floor) and
// appends them.
struct FolderRun {
  const std::string& dir;
  const std::vector<Recording>& recs;
  const std::vector<RecordingFiles>& files;
  const Sizes& sizes;
  int rounds;
  std::vector<Row>& rows;

  void SeekRows();
  void StreamSeekRows();
  void WriteRows();
  void RecorderRows();
  void PacedRows();
  void ForwardRows();
  void ColdForwardRows();
  void RepairRows();
  void ReadersRow();
  void WritersRow();
  void TinyFramesRow();
  void HandlesRow();
  void SlowDiskRows();
};

// Seeks to key frames of the container file.
void FolderRun::SeekRows() {
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    const size_t keys = (r.frames.size() + r.keyEvery - 1) / r.keyEvery;
    uint64_t seed = 99;
    std::vector<uint32_t> targets;
    for (size_t i = 0; i < sizes.seeks; ++i)
      targets.push_back(NextRandom(seed) % static_cast<uint32_t>(keys));
    std::vector<std::pair<uint64_t, uint32_t>> records;
    for (uint32_t s : targets) {
      const Frame& f = r.frames[s * r.keyEvery];
      records.emplace_back(kDataStart + f.offset, f.length);
    }
    JQReaderHandle reader = JQFile_InitReader();
    const char* paths[] = {files[d].container.c_str()};
    uint32_t seconds = 0;
    if (JQFile_OpenFile(reader, paths, 1, &seconds) != 0) Fail("open container");
    Row row = MakeRow("seek to a key frame + first frame", r.name, "one pread of the key record",
                      "<= 1.3x");
    row.samples = Paired(
        rounds,
        [&] { return TimeSeeks(reader, targets, records, "seek delivered the wrong frame"); },
        [&] { return FloorPread(files[d].container, records); });
    JQFile_ReleaseReader(reader);
    rows.push_back(row);
  }
}

// SeekToSecond on the stream file; the floor reads the key record that the
// seek delivers.
void FolderRun::StreamSeekRows() {
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    JQReaderHandle reader = JQFile_InitReader();
    const char* paths[] = {files[d].stream.c_str()};
    uint32_t seconds = 0;
    if (JQFile_OpenFile(reader, paths, 1, &seconds) != 0) Fail("open stream");
    uint64_t seed = 7;
    std::vector<uint32_t> targets;
    std::vector<std::pair<uint64_t, uint32_t>> records;
    for (size_t i = 0; i < sizes.streamSeeks; ++i) {
      uint32_t s = seconds > 1 ? NextRandom(seed) % (seconds - 1) : 0;
      FrameInfo info;
      std::memset(&info, 0, sizeof info);
      info.request = 4;
      if (JQFile_SeekToSecond(reader, s) != 0 || JQFile_GetNextFrame(reader, &info) != 0) continue;
      const uint32_t number = jq::LoadLe32(info.data + 8);
      const Frame& f = r.frames[number];
      targets.push_back(s);
      records.emplace_back(f.offset, f.length);
    }
    Row row = MakeRow("stream-file SeekToSecond + first frame", r.name,
                      "one pread of the key record", "<= 3x");
    row.samples = Paired(
        rounds,
        [&] {
          return TimeSeeks(reader, targets, records, "stream seek delivered the wrong frame");
        },
        [&] { return FloorPread(files[d].stream, records); });
    // Not part of the measure, in rounds of its own after it: one pread of
    // exactly the bytes from each seek's target to the end of the key record
    // it delivers, the least that a search without an index reads through
    // (it has to see every header in between), against the same floor.
    uint32_t durationMs = 0;
    uint32_t fileSize = 0;
    JQFile_GetFileInfo(reader, &durationMs, &fileSize);
    const int32_t spanSeconds = static_cast<int32_t>(durationMs) / 1000;
    std::vector<std::pair<uint64_t, uint32_t>> spans;
    double spanBytes = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      // The target as SeekToSecond takes it: the same share of the size.
      const auto from = static_cast<uint64_t>(static_cast<int64_t>(
          static_cast<double>(targets[i]) / spanSeconds * static_cast<int32_t>(fileSize)));
      spans.emplace_back(from, static_cast<uint32_t>(records[i].first + records[i].second - from));
      spanBytes += spans.back().second;
    }
    std::vector<Sample> bound = Paired(
        rounds, [&] { return FloorPread(files[d].stream, spans); },
        [&] { return FloorPread(files[d].stream, records); });
    std::vector<double> boundRatios;
    for (const Sample& s : bound) boundRatios.push_back(s.ours / s.floor);
    row.note = "in rounds of its own, one pread of the " +
               Fmt(1, spanBytes / static_cast<double>(std::max<size_t>(1, spans.size())) / 1024) +
               " KiB from the target to the key record's end (the least a search without an "
               "index reads): " +
               RatioCell(boundRatios) + " the floor";
    JQFile_ReleaseReader(reader);
    rows.push_back(row);
  }

  for (size_t d = 0; d < recs.size(); ++d) {
    for (bool played : {false, true})
      rows.push_back(StreamScrubRow(recs[d], files[d], sizes, rounds, played));
  }
}

// Writing end to end, with a cache that holds the whole stream; the host's
// cost per record comes from the same runs.
void FolderRun::WriteRows() {
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    const std::string out = dir + "/" + r.name + "-out.mp6";
    const std::string floorOut = dir + "/" + r.name + "-floor.mp6";
    const std::string aloneOut = dir + "/" + r.name + "-alone.mp6";
    const int32_t cache = static_cast<int32_t>(r.bytes.size() + (1 << 20));
    Row row = MakeRow("write end to end, cache holding the stream", r.name,
                      "write(2) 256 KiB chunks; the format's pattern", "<= 1.15x the pattern");
    row.auxIsFloor = true;
    row.auxName = "pattern";
    Row host = MakeRow("host cost of InputFrame per record, cache holding the stream", r.name,
                       "memcpy of the record", "<= 1.5x memcpy + 150 ns");
    host.kind = Row::kMicros;
    // Parts of the row's cost, for the note: the pattern and the host's
    // copies into fresh memory at once on two threads (2 MiB pages as the
    // cache asks for them, and 4 KiB pages), each part's own time; and the
    // library's writer thread alone, draining a cache filled beforehand.
    std::vector<double> hugePattern, hugeCopies, smallPattern, smallCopies, alone, aloneOverPattern;
    // And the two-thread floor: the least a writer thread and its host do.
    std::vector<double> twoThreads, oursOverTwo;
    for (int round = 0; round < rounds; ++round) {
      Sample s, h;
      double writerAlone = 0;
      auto ours = [&] {
        WriteResult w = WriteThroughLibrary(r, out, cache);
        if (!w.complete) Fail("the writer dropped frames with a cache holding the stream");
        s.ours = w.total;
        h.ours = w.inputTime / static_cast<double>(r.frames.size());
        writerAlone = WriterThreadAlone(r, aloneOut, cache);
      };
      AtOnce huge, small;
      TwoThreads two;
      auto floors = [&] {
        s.floor = FloorWriteChunks(floorOut, files[d].containerBytes);
        s.aux = FloorWritePattern(floorOut, r, files[d].containerBytes);
        h.floor =
            FloorInputCopies(r, static_cast<size_t>(cache)) / static_cast<double>(r.frames.size());
        huge = FloorPatternWithCopies(floorOut, r, files[d].containerBytes,
                                      static_cast<size_t>(cache), true);
        small = FloorPatternWithCopies(floorOut, r, files[d].containerBytes,
                                       static_cast<size_t>(cache), false);
        two =
            FloorTwoThreadWriter(r, files[d].containerBytes, floorOut, static_cast<size_t>(cache));
      };
      InRoundOrder(round, floors, ours);
      row.samples.push_back(s);
      host.samples.push_back(h);
      hugePattern.push_back(huge.pattern);
      hugeCopies.push_back(huge.copies);
      smallPattern.push_back(small.pattern);
      smallCopies.push_back(small.copies);
      alone.push_back(writerAlone);
      aloneOverPattern.push_back(writerAlone / s.aux);
      twoThreads.push_back(two.wall);
      oursOverTwo.push_back(s.ours / two.wall);
    }
    auto range = [](const std::vector<double>& v) {
      auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return Fmt(4, Median(v)) + " s (" + Fmt(4, *lo) + "-" + Fmt(4, *hi) + ")";
    };
    row.note =
        "the pattern and the host's copies into fresh memory at once on 2 threads, each part's "
        "time: 2 MiB pages pattern " +
        range(hugePattern) + ", copies " + range(hugeCopies) + "; 4 KiB pages pattern " +
        range(smallPattern) + ", copies " + range(smallCopies) +
        "; the library's writer thread alone (cache filled first, StartWrite to the closed "
        "file) " +
        range(alone) + ", over the pattern " + RatioCell(aloneOverPattern) +
        "; two-thread floor (the host's copies into fresh 2 MiB-page memory, a second thread "
        "writing from it in the pattern as they come) " +
        range(twoThreads) + ", library / that " + RatioCell(oursOverTwo);
    if (ReadWhole(out) != files[d].containerBytes) Fail("the written file differs");
    if (ReadWhole(aloneOut) != files[d].containerBytes)
      Fail("the file of the writer alone differs");
    ::unlink(aloneOut.c_str());
    ::unlink(out.c_str());
    ::unlink(floorOut.c_str());
    rows.push_back(row);
    rows.push_back(host);
  }
}

void FolderRun::RecorderRows() { AddRecorderRows(dir, recs, files, rounds, rows); }

// Writing with the default cache, the host paced so that nothing is dropped.
void FolderRun::PacedRows() {
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    const std::string out = dir + "/" + r.name + "-paced.mp6";
    const std::string floorOut = dir + "/" + r.name + "-floor.mp6";
    Row row = MakeRow("write, default 512000 cache, host paced", r.name,
                      "write(2) 256 KiB chunks; the format's pattern", "<= 1.3x the pattern");
    row.auxIsFloor = true;
    row.auxName = "pattern";
    Row host = MakeRow("host cost of InputFrame per record, paced", r.name, "memcpy of the record",
                       "<= 1.5x memcpy + 150 ns");
    host.kind = Row::kMicros;
    // The host's copies with a second thread reading the ring behind it;
    // and the library and that floor again with the host confined to two
    // CPUs (its writer thread, or the reading thread, then runs on the
    // other one), beside a plain memcpy on them.
    std::vector<double> chasedCosts, oursOverChased, pinnedOurs, pinnedChased, pinnedCopies;
    bool pinned = false;
    for (int round = 0; round < rounds; ++round) {
      Sample s, h;
      auto ours = [&] {
        WriteResult w = WriteThroughLibrary(r, out, 0);
        if (!w.complete) row.note = "frames were dropped";
        s.ours = w.total;
        h.ours = w.inputTime / static_cast<double>(r.frames.size());
      };
      double chased = 0;
      auto floors = [&] {
        s.floor = FloorWriteChunks(floorOut, files[d].containerBytes);
        s.aux = FloorWritePattern(floorOut, r, files[d].containerBytes);
        h.floor = FloorInputCopies(r, 512000) / static_cast<double>(r.frames.size());
        chased = FloorChasedCopies(r, 512000, 512000 / 2);
      };
      InRoundOrder(round, floors, ours);
      row.samples.push_back(s);
      host.samples.push_back(h);
      chasedCosts.push_back(chased);
      oursOverChased.push_back(h.ours / (1.5 * chased + 150e-9));
      {
        TwoCpus cpus;
        pinned = cpus.active();
        const double frames = static_cast<double>(r.frames.size());
        double lib = 0, floor = 0;
        auto library = [&] { lib = WriteThroughLibrary(r, out, 0).inputTime / frames; };
        auto reading = [&] { floor = FloorChasedCopies(r, 512000, 512000 / 2); };
        InRoundOrder(round, reading, library);
        pinnedOurs.push_back(lib);
        pinnedChased.push_back(floor);
        pinnedCopies.push_back(FloorInputCopies(r, 512000) / frames);
      }
    }
    host.note = "memcpy with a second thread taking each record out 256 KB behind: " +
                Fmt(3, Median(chasedCosts) * 1e6) +
                " us; library / (1.5 x that + 150 ns): " + Fmt(2, Median(oursOverChased));
    if (pinned) {
      host.note += "; host confined to 2 CPUs: memcpy " + Fmt(3, Median(pinnedCopies) * 1e6) +
                   " us, with the reading thread " + Fmt(3, Median(pinnedChased) * 1e6) +
                   " us, library " + Fmt(3, Median(pinnedOurs) * 1e6) + " us";
    }
    ::unlink(out.c_str());
    ::unlink(floorOut.c_str());
    rows.push_back(row);
    rows.push_back(host);
  }
}

// Forward reading.
void FolderRun::ForwardRows() {
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    const size_t end = kDataStart + r.bytes.size();
    Row row =
        MakeRow("forward read, container", r.name, "buffered reader", "<= 1.1x cam, <= 1.3x small");
    row.samples = Paired(
        rounds, [&] { return TimeReadForward(files[d].container, r.frames.size()); },
        [&] {
          size_t n = 0;
          double t = FloorBufferedRead(files[d].container, kDataStart, end, true, &n);
          if (n != r.frames.size()) Fail("floor read");
          return t;
        });
    rows.push_back(row);
  }
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    Row row = MakeRow("forward read, stream file", r.name, "buffered reader", "<= 1.15x");
    row.samples = Paired(
        rounds, [&] { return TimeReadForward(files[d].stream, r.frames.size()); },
        [&] {
          size_t n = 0;
          double t = FloorBufferedRead(files[d].stream, 0, r.bytes.size(), true, &n);
          if (n != r.frames.size()) Fail("floor read");
          return t;
        });
    rows.push_back(row);
  }
}

void FolderRun::ColdForwardRows() { AddColdForwardRows(recs, files, rounds, rows); }

// Repair by scan: an unfinished file without sidecar. A descriptor that
// holds the file for writing, as a recorder does (an open file
// description's write lock), keeps the repair from being written back.
void FolderRun::RepairRows() {
  for (size_t d = 0; d < recs.size(); ++d) {
    const Recording& r = recs[d];
    int holder = ::open(files[d].unfinished.c_str(), O_RDWR | O_CLOEXEC);
#if defined(F_OFD_SETLK)
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (holder >= 0) ::fcntl(holder, F_OFD_SETLK, &lock);
#endif
    Row row = MakeRow("repair by scan (no sidecar)", r.name, "buffered walk of the record headers",
                      "<= 1.5x");
    row.samples = Paired(
        rounds,
        [&] {
          auto t0 = Clock::now();
          JQReaderHandle reader = JQFile_InitReader();
          const char* paths[] = {files[d].unfinished.c_str()};
          uint32_t seconds = 0;
          if (JQFile_OpenFile(reader, paths, 1, &seconds) != 0) Fail("repair open");
          JQFile_ReleaseReader(reader);
          return Seconds(t0, Clock::now());
        },
        [&] {
          size_t n = 0;
          double t = FloorBufferedRead(files[d].unfinished, kDataStart, kDataStart + r.bytes.size(),
                                       false, &n);
          if (n != r.frames.size()) Fail("floor walk");
          return t;
        });
    if (holder >= 0) ::close(holder);
    // Every round must have scanned: the file is still unfinished.
    const std::vector<uint8_t> after = ReadWhole(files[d].unfinished);
    if (after.size() < kDataStart || jq::LoadLe64(after.data() + 56) != 0) {
      Fail("the repair was written back; the scan was measured once only");
    }
    rows.push_back(row);
  }
}

// 16 readers at once against 16 floor readers at once, and 4 readers.
void FolderRun::ReadersRow() {
  const size_t d = recs.size() - 1;
  const Recording& r = recs[d];
  const size_t end = kDataStart + r.bytes.size();
  Row row = MakeRow("16 readers at once, total", r.name, "16 buffered readers at once",
                    "<= 1.5x, and 16 never less total than 4");
  row.auxName = "4 readers' wall time";
  for (int round = 0; round < rounds; ++round) {
    Sample s;
    auto ours = [&] {
      s.ours = Concurrently(16, [&](int) { ReadForward(files[d].container); });
      s.aux = Concurrently(4, [&](int) { ReadForward(files[d].container); });
    };
    auto floor = [&] {
      s.floor = Concurrently(16, [&](int) {
        size_t n = 0;
        FloorBufferedRead(files[d].container, kDataStart, end, true, &n);
      });
    };
    InRoundOrder(round, floor, ours);
    row.samples.push_back(s);
  }
  // Total throughput of 16 over that of 4: 16 readers do 4 times the work.
  std::vector<double> gain;
  for (auto& s : row.samples) gain.push_back(4.0 * s.aux / s.ours);
  row.note = "16 readers' total / 4 readers' total: " + Fmt(2, Median(gain));
  rows.push_back(row);
}

// 16 writers at once: the host's cost per InputFrame against one writer.
void FolderRun::WritersRow() {
  Recording part = recs.back();
  if (part.frames.size() > sizes.concurrentFrames) {
    const Frame& lastKept = part.frames[sizes.concurrentFrames - 1];
    part.bytes.resize(lastKept.offset + lastKept.length);
    part.frames.resize(sizes.concurrentFrames);
  }
  const int32_t cache = static_cast<int32_t>(part.bytes.size() + (1 << 20));
  Row row = MakeRow("16 writers at once, InputFrame per record", part.name, "1 writer", "<= 1.3x");
  // What the machine gives 16 hosts at once: their memcpy floors together
  // against one alone.
  // The same with the copies into memory allocated as the cache's (2 MiB
  // pages), and the library's scaling over either.
  std::vector<double> copyScaling, beyondCopies, hugeScaling, beyondHuge, hugeMany;
  // And the two-thread floor (a host copying into fresh memory, a thread
  // writing from it in the format's pattern): 16 at once (32 threads, as
  // 16 writers make) against one alone, the hosts' cost per record.
  std::vector<double> pairScaling, beyondPairs, pairMany;
  // The throughput side: one writer's time from InitWriter to its closed
  // file, and the wall time until all 16 files are closed.
  std::vector<double> oneWall, sixteenWall;
  std::vector<uint8_t> partFile;
  {
    jq::CContainerWriter writer;
    const std::string path = dir + "/part.mp6";
    if (writer.Open(path.c_str()) != 1) Fail("cannot write " + path);
    writer.WriteHeader(part.bytes.data(), part.frames[0].length, 2, 0);
    uint32_t bytes = 0;
    for (const Frame& frame : part.frames)
      writer.Append(part.bytes.data() + frame.offset, frame.length, &bytes);
    writer.Finalize();
    partFile = ReadWhole(path);
    ::unlink(path.c_str());
  }
  for (int round = 0; round < rounds; ++round) {
    Sample s;
    {
      const double alone = FloorInputCopies(part, static_cast<size_t>(cache));
      std::vector<double> costs(16);
      Concurrently(16, [&](int i) {
        costs[static_cast<size_t>(i)] = FloorInputCopies(part, static_cast<size_t>(cache));
      });
      double sum = 0;
      for (double c : costs) sum += c;
      copyScaling.push_back(sum / 16 / alone);
      const double hugeAlone = FloorInputCopies(part, static_cast<size_t>(cache), true);
      Concurrently(16, [&](int i) {
        costs[static_cast<size_t>(i)] = FloorInputCopies(part, static_cast<size_t>(cache), true);
      });
      sum = 0;
      for (double c : costs) sum += c;
      hugeScaling.push_back(sum / 16 / hugeAlone);
      hugeMany.push_back(sum / 16 / static_cast<double>(part.frames.size()));
      const double pairAlone =
          FloorTwoThreadWriter(part, partFile, dir + "/p0.mp6", static_cast<size_t>(cache)).host;
      Concurrently(16, [&](int i) {
        costs[static_cast<size_t>(i)] =
            FloorTwoThreadWriter(part, partFile, dir + "/p" + std::to_string(i) + ".mp6",
                                 static_cast<size_t>(cache))
                .host;
      });
      sum = 0;
      for (double c : costs) sum += c;
      pairScaling.push_back(sum / 16 / pairAlone);
      pairMany.push_back(sum / 16);
    }
    double oneTotal = 0, manyWall = 0;
    auto one = [&] {
      WriteResult w = WriteThroughLibrary(part, dir + "/w0.mp6", cache);
      s.floor = w.inputTime / static_cast<double>(part.frames.size());
      oneTotal = w.total;
    };
    auto many = [&] {
      std::vector<double> costs(16);
      manyWall = Concurrently(16, [&](int i) {
        WriteResult w = WriteThroughLibrary(part, dir + "/w" + std::to_string(i) + ".mp6", cache);
        costs[static_cast<size_t>(i)] = w.inputTime / static_cast<double>(part.frames.size());
      });
      double sum = 0;
      for (double c : costs) sum += c;
      s.ours = sum / 16;
    };
    InRoundOrder(round, one, many);
    row.samples.push_back(s);
    beyondCopies.push_back(s.ours / s.floor / copyScaling.back());
    oneWall.push_back(oneTotal);
    sixteenWall.push_back(manyWall);
    beyondHuge.push_back(s.ours / s.floor / hugeScaling.back());
    beyondPairs.push_back(s.ours / s.floor / pairScaling.back());
  }
  for (int i = 0; i < 16; ++i) {
    ::unlink((dir + "/w" + std::to_string(i) + ".mp6").c_str());
    ::unlink((dir + "/p" + std::to_string(i) + ".mp6").c_str());
  }
  row.note = "16 files closed after " + Fmt(4, Median(sixteenWall)) + " s, 1 writer's file after " +
             Fmt(4, Median(oneWall)) +
             " s; 16 memcpy floors at once / 1 alone: " + Fmt(2, Median(copyScaling)) +
             "x; the library's 16 / 1 over the floors' 16 / 1: " + RatioCell(beyondCopies) +
             "; with 2 MiB pages as the cache: 16 at once " + Fmt(3, Median(hugeMany) * 1e6) +
             " us per record, 16 / 1 alone " + Fmt(2, Median(hugeScaling)) +
             "x, the library's 16 / 1 over that: " + RatioCell(beyondHuge) +
             "; two-thread floors (host copies into fresh 2 MiB-page memory, a thread writing from "
             "it in the pattern): 16 at once " +
             Fmt(3, Median(pairMany) * 1e6) + " us per record, 16 / 1 alone " +
             Fmt(2, Median(pairScaling)) +
             "x, the library's 16 / 1 over that: " + RatioCell(beyondPairs);
  rows.push_back(row);
}

// Many tiny frames: the cost per frame must not grow with the count.
void FolderRun::TinyFramesRow() {
  const std::string out = dir + "/tiny.mp6";
  auto perFrame = [&](size_t count) {
    uint8_t frame[128] = {0, 0, 1, 11};
    uint8_t key[128] = {0, 0, 1, 14};
    uint64_t seed = 3;
    ::unlink(out.c_str());
    auto t0 = Clock::now();
    jq::CContainerWriter writer;
    if (writer.Open(out.c_str()) != 1) Fail("open tiny");
    jq::StoreLe32(key + 4, 100);
    writer.WriteHeader(key, 112, 2, 0);
    uint32_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      uint8_t* p = i % 25 == 0 ? key : frame;
      const uint32_t length = 64 + NextRandom(seed) % 65;
      jq::StoreLe32(p + 4, length - 12);
      jq::StoreLe32(p + 8, static_cast<uint32_t>(i));
      if (writer.Append(p, length, &bytes) != static_cast<int32_t>(length)) Fail("tiny append");
    }
    writer.Finalize();
    double t = Seconds(t0, Clock::now());
    ::unlink(out.c_str());
    return t / static_cast<double>(count);
  };
  Row row = MakeRow("frames of 64-128 B written, per frame: 4x the count",
                    std::to_string(sizes.tinyFramesHigh),
                    std::to_string(sizes.tinyFramesLow) + " frames, per frame", "<= 1.1x");
  row.samples = Paired(
      rounds, [&] { return perFrame(sizes.tinyFramesHigh); },
      [&] { return perFrame(sizes.tinyFramesLow); });
  rows.push_back(row);
}

// InitReader + ReleaseReader, and the same around the open of a container.
void FolderRun::HandlesRow() {
  Row row = MakeRow("InitReader + ReleaseReader", "-", "-", "<= 20 us");
  row.kind = Row::kMicros;
  row.auxName = "with OpenFile of the container";
  for (int round = 0; round < rounds; ++round) {
    Sample s;
    auto t0 = Clock::now();
    for (size_t i = 0; i < sizes.handlePairs; ++i) JQFile_ReleaseReader(JQFile_InitReader());
    s.ours = Seconds(t0, Clock::now()) / static_cast<double>(sizes.handlePairs);
    const char* paths[] = {files[0].container.c_str()};
    auto t1 = Clock::now();
    const size_t opens = std::max<size_t>(1, sizes.handlePairs / 20);
    for (size_t i = 0; i < opens; ++i) {
      JQReaderHandle reader = JQFile_InitReader();
      uint32_t seconds = 0;
      JQFile_OpenFile(reader, paths, 1, &seconds);
      JQFile_ReleaseReader(reader);
    }
    s.aux = Seconds(t1, Clock::now()) / static_cast<double>(opens);
    row.samples.push_back(s);
  }
  rows.push_back(row);
}

// The longest InputFrame while the disk is slower than the host: the
// host waits for the frames being written at that moment (one hand-out of
// at most 256 KiB), never for the cache to drain.
void FolderRun::SlowDiskRows() {
  const struct {
    const char* name;
    int32_t bytes;
    size_t frames;
  } slowCaches[] = {{"8 MiB cache", 8 << 20, sizes.slowFramesSmallCache},
                    {"64 MiB cache", 64 << 20, sizes.slowFramesLargeCache}};
  for (const auto& cache : slowCaches) {
    const std::string out = dir + "/slow-out.mp6";
    const std::string floorOut = dir + "/slow-floor.bin";
    Row row = MakeRow("longest InputFrame, every write 20 ms late, 100 KiB frames at 40 MB/s",
                      cache.name, "one 256 KiB write(2) + the 20 ms", "<= 2x");
    row.samples = Paired(
        rounds, [&] { return LongestInputOnSlowDisk(out, cache.bytes, cache.frames); },
        [&] { return FloorSlowChunk(floorOut); });
    rows.push_back(row);
  }
}

// The rows in the order of the table, each under the key that --only picks
// it by (a part of the key).
const struct {
  const char* key;
  void (FolderRun::*measure)();
} kRowGroups[] = {
    {"seek", &FolderRun::SeekRows},
    {"stream-seek", &FolderRun::StreamSeekRows},
    {"write", &FolderRun::WriteRows},
    {"recorder", &FolderRun::RecorderRows},
    {"paced", &FolderRun::PacedRows},
    {"forward", &FolderRun::ForwardRows},
    {"forward-cold", &FolderRun::ColdForwardRows},
    {"repair", &FolderRun::RepairRows},
    {"readers", &FolderRun::ReadersRow},
    {"writers", &FolderRun::WritersRow},
    {"tiny", &FolderRun::TinyFramesRow},
    {"handles", &FolderRun::HandlesRow},
    {"slowdisk", &FolderRun::SlowDiskRows},
};

std::vector<Row> RunFolder(const std::string& dir, const std::vector<Recording>& recs,
                           const Sizes& sizes, int rounds) {
  std::vector<Row> rows;
  std::vector<RecordingFiles> files;
  for (const Recording& r : recs) files.push_back(MakeFiles(r, dir));
  FolderRun run{dir, recs, files, sizes, rounds, rows};
  for (const auto& group : kRowGroups) {
    if (Wanted(group.key)) (run.*group.measure)();
  }

  for (const RecordingFiles& f : files) {
    ::unlink(f.container.c_str());
    ::unlink(f.unfinished.c_str());
    ::unlink(f.stream.c_str());
  }
  return rows;
}

void PrintRows(const std::string& label, const std::vector<Row>& rows, int rounds) {
  std::printf("\n### %s (%d rounds; median of the per-round ratios, min-max in brackets)\n\n",
              label.c_str(), rounds);
  std::printf(
      "| measure | data | floor | floor (median) | library (median) | ratio | goal | note |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    std::vector<double> ours, floors, aux, ratios, auxRatios, floorRatios;
    for (const Sample& s : row.samples) {
      ours.push_back(s.ours);
      floors.push_back(s.floor);
      aux.push_back(s.aux);
      if (s.floor > 0) ratios.push_back(s.ours / s.floor);
      if (s.aux > 0) auxRatios.push_back(s.ours / s.aux);
      if (s.floor > 0) floorRatios.push_back(s.aux / s.floor);
    }
    std::string floorCell, oursCell, ratioCell, note = row.note;
    if (row.kind == Row::kMicros) {
      oursCell = Fmt(3, Median(ours) * 1e6) + " us";
      if (row.floorName == "-") {
        floorCell = "-";
        ratioCell = "-";
        note = row.auxName + ": " + Fmt(1, Median(aux) * 1e6) + " us";
      } else {
        floorCell = Fmt(3, Median(floors) * 1e6) + " us";
        std::vector<double> vsGoal;
        for (const Sample& s : row.samples) vsGoal.push_back(s.ours / (1.5 * s.floor + 150e-9));
        ratioCell = RatioCell(ratios);
        note = "library / (1.5 x memcpy + 150 ns): " + Fmt(2, Median(vsGoal)) +
               (row.note.empty() ? "" : "; " + row.note);
      }
    } else {
      floorCell = Fmt(4, Median(floors)) + " s";
      oursCell = Fmt(4, Median(ours)) + " s";
      ratioCell = RatioCell(ratios);
      if (row.auxIsFloor) {
        ratioCell += " write(2); " + RatioCell(auxRatios) + " " + row.auxName;
        floorCell += "; pattern " + Fmt(4, Median(aux)) + " s" + " (" +
                     Fmt(2, Median(floorRatios)) + "x" + " write(2))";
      }
      if (row.measure.rfind("16 writers", 0) == 0) {
        floorCell = Fmt(3, Median(floors) * 1e6) + " us";
        oursCell = Fmt(3, Median(ours) * 1e6) + " us";
      }
      if (row.measure.rfind("frames of", 0) == 0) {
        floorCell = Fmt(1, Median(floors) * 1e9) + " ns";
        oursCell = Fmt(1, Median(ours) * 1e9) + " ns";
      }
    }
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.measure.c_str(),
                row.data.c_str(), row.floorName.c_str(), floorCell.c_str(), oursCell.c_str(),
                ratioCell.c_str(), row.goal.c_str(), note.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool tiny = false;
  int rounds = 7;
  std::vector<std::pair<std::string, std::string>> folders;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tiny") {
      tiny = true;
    } else if (arg == "--only" && i + 1 < argc) {
      gOnly = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg.find('=') != std::string::npos) {
      folders.emplace_back(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
    } else {
      Fail("usage: jq_limits [--tiny] [--rounds N] [--only KEY] label=folder ...");
    }
  }
  if (folders.empty()) Fail("no folder given");
  Sizes sizes;
  if (tiny) {
    sizes.camFrames = 300;
    sizes.smallFrames = 2000;
    sizes.seeks = 50;
    sizes.streamSeeks = 20;
    sizes.concurrentFrames = 500;
    sizes.tinyFramesLow = 5000;
    sizes.tinyFramesHigh = 20000;
    sizes.handlePairs = 100;
    sizes.slowFramesSmallCache = 60;
    sizes.slowFramesLargeCache = 60;
  }
  std::vector<Recording> recs;
  recs.push_back(MakeRecording("cam", sizes.camFrames, 40000, 7800, 9800));
  recs.push_back(MakeRecording("small", sizes.smallFrames, 2048, 1024, 2048));
  for (auto& folder : folders) {
    ::mkdir(folder.second.c_str(), 0755);
    std::vector<Row> rows = RunFolder(folder.second, recs, sizes, rounds);
    PrintRows(folder.first, rows, rounds);
  }
  return 0;
}
