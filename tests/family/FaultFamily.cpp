// The fault-injection family: recordings and repairs driven through every
// fault the file system can show them, and recorders killed at random.
//
//   jq_fault_family [--kills N] [--stride S]
//
// 1. A recording of two files (a file change, then a stop) through the
//    writer object, with a crash, an error once and an error from then on
//    at every system call of its files, and with a file size limit at
//    every structural boundary of the first file and one byte either side.
// 2. A reader's repair of unfinished files with a crash and both errors at
//    every system call of its write-back.
// 3. A recording child process killed with SIGKILL at N random moments
//    (file changes, stops and releases included), on tmpfs when there is one.
//
// After each: every file of more than 0 bytes opens; what it delivers is a
// run of the frames pushed, unchanged and in order, from a key frame on;
// with errors the host heard -2 exactly for a file whose writes failed, 2
// only for a file that holds every frame meant for it, and bytesWritten
// never exceeds the file. `--stride S` runs every S-th fault point only (for
// the sanitizer builds). The last line gives the counts. Exit status 1 on
// the first violation, named with its fault point. To look at one point:
// JQ_FAMILY_POINT=fault:call (fault 1 error once, 2 from then on, 3 crash)
// runs that recording alone, and JQ_TRACE_CALLS=1 prints every call.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "JQReadWriterSDK.h"
#include "container/ContainerReader.h"
#include "format/ContainerHeader.h"
#include "platform/Sync.h"
#include "support/ContainerImage.h"
#include "support/FaultFileSystem.h"
#include "support/Records.h"
#include "support/TempDir.h"
#include "writer/MediaWriter.h"

namespace jq {
namespace {

using test::Bytes;
using test::CallFault;

struct Counts {
  uint64_t faultPoints = 0;
  uint64_t killPoints = 0;
  uint64_t filesChecked = 0;
  uint64_t largestLoss = 0;
};
Counts counts;
std::string where;  // the fault point being run

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fault family: %s: %s\n", where.c_str(), what.c_str());
  std::exit(1);
}

// Video frame n (a key frame every 25) of about 1 KB; audio after every 7th.
Bytes Video(uint32_t n) {
  return n % 25 == 0 ? test::KeyFrame(n, 1400) : test::PFrame(n, 900 + n % 200);
}
bool AudioAfter(uint32_t n) { return n % 7 == 3; }
Bytes Audio(uint32_t n) { return test::AudioFrame(n, 160); }

// Every record pushed, in order.
struct Pushed {
  std::vector<Bytes> records;
  void Add(uint32_t from, uint32_t to) {
    for (uint32_t n = from; n < to; ++n) {
      records.push_back(Video(n));
      if (AudioAfter(n)) records.push_back(Audio(n));
    }
  }
};

std::vector<Bytes> Deliver(const std::string& path, int32_t* openResult) {
  std::vector<Bytes> out;
  JQReaderHandle reader = JQFile_InitReader();
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  *openResult = JQFile_OpenFile(reader, paths, 1, &seconds);
  if (*openResult == 0) {
    FrameInfo frame = {};
    while (JQFile_GetNextFrame(reader, &frame) == 0) {
      out.emplace_back(frame.data, frame.data + frame.length);
      if (out.size() > 100000) Fail(path + ": endless delivery");
    }
  }
  JQFile_ReleaseReader(reader);
  return out;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Checks one written file against the records pushed: it opens when it
// holds anything, and delivers a run of them from a key frame on, frame
// numbers counted from that key frame. Returns the index in `pushed` after
// the last record delivered (0 when none), and the count in *delivered.
size_t CheckFile(const std::string& path, const std::vector<Bytes>& pushed, size_t* delivered) {
  *delivered = 0;
  const int64_t size = SizeOf(path);
  if (size <= 0) return 0;
  ++counts.filesChecked;
  int32_t open = 0;
  std::vector<Bytes> got = Deliver(path, &open);
  if (open != 0) Fail(path + ": does not open (" + std::to_string(open) + ")");
  *delivered = got.size();
  if (got.empty()) return 0;
  if (got[0].size() < 12 || got[0][3] != 14) Fail(path + ": does not start with a key frame");
  // Find the first record among the pushed ones: it is a key frame, stored
  // with frame number 0.
  size_t start = pushed.size();
  for (size_t i = 0; i < pushed.size(); ++i) {
    Bytes candidate = pushed[i];
    if (candidate[3] != 14) continue;
    test::PutLe32(candidate, 8, 0);
    if (candidate == got[0]) {
      start = i;
      break;
    }
  }
  if (start == pushed.size()) Fail(path + ": first frame was never pushed");
  const uint32_t base = test::GetLe32(pushed[start], 8);
  for (size_t i = 0; i < got.size(); ++i) {
    if (start + i >= pushed.size()) Fail(path + ": more frames than pushed");
    Bytes expected = pushed[start + i];
    if (expected[3] != 13) test::PutLe32(expected, 8, test::GetLe32(expected, 8) - base);
    if (got[i] != expected) Fail(path + ": frame " + std::to_string(i) + " differs");
  }
  return start + got.size();
}

// ------------------------------------------------------------- recordings

constexpr uint32_t kFirstFrames = 300;   // file a: frames 0 ... 299
constexpr uint32_t kSecondFrames = 200;  // file b: frames 300 ... 499

bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Event {
  std::string name;
  int32_t status;
  uint32_t bytesWritten;
};

struct Log {
  CLock lock;
  std::vector<Event> events;
  static int32_t JQ_CALL Callback(const char* name, int32_t status, const WriteInfo* info,
                                  uintptr_t user) {
    auto* log = reinterpret_cast<Log*>(user);
    CScopedLock hold(log->lock);
    log->events.push_back({name, status, info->bytesWritten});
    return 0;
  }
  bool Has(const std::string& name, int32_t status) {
    CScopedLock hold(lock);
    for (const auto& e : events) {
      if (e.name == name && e.status == status) return true;
    }
    return false;
  }
};

void Record(test::FaultFileSystem& faults, const std::string& a, const std::string& b, Log& log,
            const Pushed& pushed, CallFault fault) {
  CMediaWriter writer(faults);
  writer.RegWriteFileCB(&Log::Callback, reinterpret_cast<uintptr_t>(&log));
  if (writer.SetCacheBufferSize(2 << 20) != 0) Fail("cache");
  auto push = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Bytes& r = pushed.records[i];
      if (writer.InputFrame(r.data(), static_cast<int32_t>(r.size()), r[3] == 13 ? 9 : 2) != 0) {
        Fail("InputFrame");
      }
    }
  };
  size_t firstEnd = 0;
  while (firstEnd < pushed.records.size() &&
         !(pushed.records[firstEnd][3] != 13 &&
           test::GetLe32(pushed.records[firstEnd], 8) >= kFirstFrames)) {
    ++firstEnd;
  }
  writer.StartWrite(a.c_str());
  push(0, firstEnd);
  // The change comes once file a has taken its frames, or is past hope.
  const bool lasting = fault == CallFault::kCrash || fault == CallFault::kErrorOnward;
  if (!WaitUntil([&] {
        return !writer.cache().HasFrames() || log.Has(a, -2) ||
               (lasting && faults.faultFired() && log.Has(a, -1));
      })) {
    Fail("file a never drained");
  }
  writer.StartWrite(b.c_str());
  push(firstEnd, pushed.records.size());
  // A stop before the thread acts on the change would leave the change for
  // the next start (and the frames to file a).
  if (!WaitUntil(
          [&] { return log.Has(b, 1) || (lasting && faults.faultFired() && log.Has(b, -1)); })) {
    Fail("file b never opened");
  }
  writer.StopWrite();
  if (!WaitUntil([&] { return !writer.WakePending(); })) Fail("the stop never settled");
}

// The closing status of each opening of `name`, and bytesWritten with it.
void CheckStatuses(Log& log, const std::string& name, bool faulted, bool complete, int64_t size) {
  int opened = 0;
  int closed = 0;
  for (const auto& e : log.events) {
    if (e.name != name) continue;
    if (e.status == 1) {
      ++opened;
    } else if (e.status == 2 || e.status == -2) {
      ++closed;
      if (closed > opened) Fail(name + ": closed without being open");
      if (e.status == -2 && !faulted) Fail(name + ": -2 without a failed write");
      if (e.status == 2 && !complete) Fail(name + ": 2 but frames are missing");
      if (static_cast<int64_t>(e.bytesWritten) > size) {
        Fail(name + ": bytesWritten " + std::to_string(e.bytesWritten) + " beyond the file's " +
             std::to_string(size));
      }
    }
  }
  if (opened != closed)
    Fail(name + ": opened " + std::to_string(opened) + ", closed " + std::to_string(closed));
}

// One run; `fault` at call `n` of the data files (and their sidecars), or
// a size limit.
void RunRecording(const Pushed& pushed, uint64_t n, CallFault fault, uint64_t limit,
                  uint64_t* callsOut, std::vector<uint64_t>* boundaries) {
  where = "recording, fault " + std::to_string(static_cast<int>(fault)) + " at call " +
          std::to_string(n) + ", size limit " + std::to_string(limit);
  test::TempDir dir;
  const std::string a = dir.File("a.mp6");
  const std::string b = dir.File("b.mp6");
  test::FaultFileSystem faults;
  faults.FailCall(dir.path(), n, fault);
  faults.LimitSize(limit);
  Log log;
  Record(faults, a, b, log, pushed, fault);
  if (callsOut != nullptr) *callsOut = faults.callsSeen();
  ++counts.faultPoints;

  size_t deliveredA = 0;
  size_t deliveredB = 0;
  const size_t endA = CheckFile(a, pushed.records, &deliveredA);
  const size_t endB = CheckFile(b, pushed.records, &deliveredB);
  size_t lastOfA = 0;
  while (lastOfA < pushed.records.size() &&
         !(pushed.records[lastOfA][3] != 13 &&
           test::GetLe32(pushed.records[lastOfA], 8) >= kFirstFrames)) {
    ++lastOfA;
  }
  if (fault == CallFault::kNone && limit == 0) {
    if (std::getenv("JQ_TRACE_CALLS") != nullptr) {
      std::fprintf(stderr, "a: end %zu of %zu (%zu delivered), b: end %zu of %zu\n", endA, lastOfA,
                   deliveredA, endB, pushed.records.size());
      for (const Event& e : log.events)
        std::fprintf(stderr, "%s %d %u\n", e.name.c_str(), e.status, e.bytesWritten);
    }
    if (endA != lastOfA || endB != pushed.records.size()) Fail("a clean recording lost frames");
    if (boundaries != nullptr) {
      // Header, every record end, the index, the file end.
      const Bytes file = test::ReadFileBytes(a);
      const ContainerHeader h = ContainerHeader::DecodeFrom(file.data());
      boundaries->push_back(80);
      uint64_t at = 80;
      while (at + 12 <= h.indexOffset) {
        at += 12 + test::GetLe32(Bytes(file.begin() + static_cast<ptrdiff_t>(at),
                                       file.begin() + static_cast<ptrdiff_t>(at + 12)),
                                 4);
        boundaries->push_back(at);
      }
      boundaries->push_back(h.fileEnd);
    }
  }
  if (fault == CallFault::kCrash) return;  // nothing after a crash is heard
  // A file that lost frames closed with -2; -2 only where a write failed.
  const bool faulted = faults.faultFired();
  CheckStatuses(log, a, faulted, endA == lastOfA, SizeOf(a));
  CheckStatuses(log, b, faulted, endB == pushed.records.size(), SizeOf(b));
}

void RecordingFamily(uint64_t stride) {
  Pushed pushed;
  pushed.Add(0, kFirstFrames + kSecondFrames);
  uint64_t calls = 0;
  std::vector<uint64_t> boundaries;
  RunRecording(pushed, 0, CallFault::kNone, 0, &calls, &boundaries);
  if (calls < 20) Fail("too few calls counted");
  if (const char* point = std::getenv("JQ_FAMILY_POINT")) {  // "fault:call", to look at one
    RunRecording(pushed, std::strtoull(std::strchr(point, ':') + 1, nullptr, 10),
                 static_cast<CallFault>(std::atoi(point)), 0, nullptr, nullptr);
    return;
  }
  for (CallFault fault : {CallFault::kCrash, CallFault::kErrorOnce, CallFault::kErrorOnward}) {
    for (uint64_t k = 1; k <= calls + 1; k += stride) {
      RunRecording(pushed, k, fault, 0, nullptr, nullptr);
    }
  }
  for (size_t i = 0; i < boundaries.size(); i += stride) {
    for (int64_t d : {-1, 0, 1}) {
      RunRecording(pushed, 0, CallFault::kNone,
                   static_cast<uint64_t>(static_cast<int64_t>(boundaries[i]) + d), nullptr,
                   nullptr);
    }
  }
}

// ---------------------------------------------------------------- repairs

void RepairFamily(uint64_t stride) {
  struct Image {
    const char* name;
    Bytes data;
    Bytes sidecar;
  };
  std::vector<Image> images;
  {
    test::ContainerImage image;
    image.AddFrames(70, 25, true);
    Bytes torn = image.Unfinished();
    const Bytes cut = test::KeyFrame(70, 900);
    torn.insert(torn.end(), cut.begin(), cut.begin() + 400);
    images.push_back({"torn", torn, image.WriterSidecar()});
    images.push_back({"torn-no-sidecar", torn, {}});
  }
  {
    test::ContainerImage image;
    image.AddFrames(41);
    image.AddAudio();
    images.push_back({"whole", image.Unfinished(), image.WriterSidecar()});
  }
  for (const Image& image : images) {
    test::TempDir dir;
    const std::string reference = dir.File("ref.mp6");
    test::WriteFileBytes(reference, image.data);
    int32_t open = 0;
    const std::vector<Bytes> expected = Deliver(reference, &open);
    if (open != 0 || expected.empty()) Fail(std::string(image.name) + ": reference");
    for (CallFault fault : {CallFault::kCrash, CallFault::kErrorOnce, CallFault::kErrorOnward}) {
      for (uint64_t k = 1;; k += stride) {
        const std::string stem = dir.File("r" + std::to_string(k) + ".");
        const std::string path = stem + "mp6";
        test::WriteFileBytes(path, image.data);
        if (!image.sidecar.empty()) test::WriteFileBytes(stem + "idx0", image.sidecar);
        test::FaultFileSystem faults;
        faults.FailCall(stem, k, fault);
        {
          CContainerReader reader(faults);
          reader.Open(path.c_str());
        }
        ++counts.faultPoints;
        ++counts.filesChecked;
        if (Deliver(path, &open) != expected || open != 0) {
          Fail(std::string(image.name) + ": repair failed at call " + std::to_string(k) +
               " changed the frames");
        }
        if (!faults.faultFired()) break;
        if (k > 1000) Fail("endless repair");
      }
    }
  }
}

// ------------------------------------------------------------------ kills

constexpr uint32_t kKillFiles = 64;
constexpr uint32_t kKillFramesPerFile = 75;

struct Progress {
  volatile uint32_t accepted[kKillFiles];
};

// Frame numbers go on from file to file: at a file change the frames still
// queued for the old file may start the new one.
Bytes KillFrame(uint32_t file, uint32_t n) {
  const uint32_t number = file * kKillFramesPerFile + n;
  return n % 25 == 0 ? test::KeyFrame(number, 1000) : test::PFrame(number, 700 + number % 500);
}

std::atomic<int> closedFiles{0};
int32_t JQ_CALL CountCloses(const char*, int32_t status, const WriteInfo*, uintptr_t) {
  if (status == 2 || status == -2) closedFiles.fetch_add(1);
  return 0;
}

// Records file after file until killed: file changes, stops and releases.
// Nothing is lost by design (a release drops queued frames, so each waits
// until they are written): whatever is lost, the kill lost.
[[noreturn]] void KillChild(const std::string& dir, Progress* progress, uint32_t seed) {
  std::mt19937 random(seed);
  auto open = [] {
    JQWriterHandle w = JQFile_InitWriter();
    JQFile_RegWriteFileCB(w, &CountCloses, 0);
    return w;
  };
  JQWriterHandle writer = open();
  for (uint32_t file = 0; file < kKillFiles; ++file) {
    const std::string path = dir + "/k" + std::to_string(file) + ".mp6";
    JQFile_StartWrite(writer, path.c_str());  // a file change after the first
    uint32_t bytes = 80;
    for (uint32_t n = 0; n < kKillFramesPerFile; ++n) {
      const Bytes r = KillFrame(file, n);
      if (JQFile_InputFrame(writer, r.data(), static_cast<int32_t>(r.size()), 2) == 0) {
        progress->accepted[file] = n + 1;
        bytes += static_cast<uint32_t>(r.size());
      }
      // Faster than any camera, slow enough for the writer to keep up.
      std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 200));
    }
    const int closes = closedFiles.load();
    switch (random() % 4) {
      case 0:  // a stop, then a new writer
        JQFile_StopWrite(writer);
        while (closedFiles.load() == closes)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        JQFile_ReleaseWriter(writer);
        writer = open();
        break;
      case 1: {  // released while writing, once all is written
        WriteInfo info = {};
        do {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          JQFile_GetWriteInfo(writer, &info);
        } while (info.bytesWritten < bytes);
        JQFile_ReleaseWriter(writer);
        writer = open();
        break;
      }
      default:  // the next StartWrite changes the file
        break;
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string KillFolder() {
  // tmpfs keeps each kill point cheap; any temporary folder will do.
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    char name[] = "/dev/shm/jqkill-XXXXXX";
    if (::mkdtemp(name) != nullptr) return name;
  }
  return "";
}

void KillFamily(uint64_t kills) {
  auto* progress = static_cast<Progress*>(
      ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (progress == MAP_FAILED) Fail("mmap");
  std::vector<Bytes> pushed;
  for (uint32_t f = 0; f < kKillFiles; ++f) {
    for (uint32_t n = 0; n < kKillFramesPerFile; ++n) pushed.push_back(KillFrame(f, n));
  }
  std::mt19937 random(12345);
  test::TempDir fallback;
  std::string shm = KillFolder();
  const std::string root = shm.empty() ? fallback.path() : shm;
  for (uint64_t kill = 0; kill < kills; ++kill) {
    const std::string dir = root + "/p" + std::to_string(kill);
    ::mkdir(dir.c_str(), 0700);
    std::memset(const_cast<uint32_t*>(progress->accepted), 0, sizeof progress->accepted);
    const uint32_t seed = static_cast<uint32_t>(random());
    const pid_t child = fork();
    if (child < 0) Fail("fork");
    if (child == 0) KillChild(dir, progress, seed);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ++counts.killPoints;
    uint64_t accepted = 0;
    uint64_t delivered = 0;
    for (uint32_t f = 0; f < kKillFiles; ++f) {
      const std::string path = dir + "/k" + std::to_string(f) + ".mp6";
      accepted += progress->accepted[f];
      if (SizeOf(path) < 0) continue;
      size_t got = 0;
      CheckFile(path, pushed, &got);
      delivered += got;
      ::unlink(path.c_str());
      ::unlink((dir + "/k" + std::to_string(f) + ".idx0").c_str());
    }
    // Lost: queued frames, the ones since the last flush, and those of a
    // writer released while writing.
    if (accepted > delivered) {
      counts.largestLoss = std::max<uint64_t>(counts.largestLoss, accepted - delivered);
    }
    ::rmdir(dir.c_str());
  }
  if (!shm.empty()) ::rmdir(shm.c_str());
  ::munmap(progress, sizeof(Progress));
}

}  // namespace
}  // namespace jq

int main(int argc, char** argv) {
  uint64_t kills = 1000;
  uint64_t stride = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--kills") == 0) kills = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--stride") == 0)
      stride = std::max<uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  }
  // A file size limit would raise SIGXFSZ; the family's limits are the
  // fault file system's, but a host's own limit must not end the run.
  ::signal(SIGXFSZ, SIG_IGN);
  // Every folder on tmpfs when there is one: the family is about the
  // library's calls, not the disk's speed.
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  const auto start = std::chrono::steady_clock::now();
  jq::RecordingFamily(stride);
  const auto recorded = std::chrono::steady_clock::now();
  jq::RepairFamily(stride);
  const auto repaired = std::chrono::steady_clock::now();
  jq::KillFamily(kills);
  if (std::getenv("JQ_TRACE_CALLS") != nullptr) {
    std::fprintf(
        stderr, "recordings %lld ms, repairs %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(recorded - start).count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(repaired - recorded).count()));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf(
      "fault family: %llu kill points, %llu files checked, largest loss %llu frames; "
      "%llu fault points run (%lld s)\n",
      static_cast<unsigned long long>(jq::counts.killPoints),
      static_cast<unsigned long long>(jq::counts.filesChecked),
      static_cast<unsigned long long>(jq::counts.largestLoss),
      static_cast<unsigned long long>(jq::counts.faultPoints), static_cast<long long>(seconds));
  return 0;
}
