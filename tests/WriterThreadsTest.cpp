// A writer handle fed by several host threads, or by one host faster than
// its disk: frames stay with the file they were queued for, and a host
// waits for the write of one hand-out at most, never for the whole cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "MediaWriterTestSupport.h"
#include "format/FrameHeader.h"
#include "platform/Sync.h"
#include "support/FaultFileSystem.h"
#include "support/Records.h"
#include "support/TempDir.h"
#include "support/TestThread.h"
#include "writer/MediaWriter.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#endif

namespace jq {
namespace {

using test::AudioFrame;
using test::Bytes;
using test::KeyFrame;
using test::NotificationLog;
using test::PFrame;
using test::ReadThroughReader;

#ifndef _WIN32
int32_t Push(JQWriterHandle writer, const Bytes& frame, uint32_t param = 2) {
  return JQFile_InputFrame(writer, frame.data(), static_cast<int32_t>(frame.size()), param);
}

// A frame record in memory whose last page cannot be read until the test
// opens it: a host thread copying it into the cache stops inside the copy,
// with its place in the cache reserved, for as long as the test wants.
class StalledFrame {
 public:
  explicit StalledFrame(const Bytes& record) : length_(record.size()) {
    pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapped_ = (length_ + pageSize_ - 1) / pageSize_ * pageSize_;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<uint8_t*>(p);
    std::memcpy(data_, record.data(), length_);
    gate_ = data_ + mapped_ - pageSize_;
    gateSize_ = pageSize_;
    state_ = 0;
    struct sigaction action {};
    action.sa_sigaction = &StalledFrame::OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_);
    mprotect(gate_, gateSize_, PROT_NONE);
  }
  ~StalledFrame() {
    Open();
    if (data_ != nullptr) {
      sigaction(SIGSEGV, &previous_, nullptr);
      munmap(data_, mapped_);
    }
  }
  bool ok() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  int32_t length() const { return static_cast<int32_t>(length_); }
  // Waits until a thread has run into the closed page.
  bool WaitStalled() {
    return test::Eventually([] { return state_.load() == 1; });
  }
  void Open() {
    if (state_.load() != 2) state_.store(2);
  }

 private:
  static void OnFault(int, siginfo_t* info, void*) {
    auto* at = static_cast<uint8_t*>(info->si_addr);
    if (at < gate_ || at >= gate_ + gateSize_) {
      // Not ours: the handler before this one gets the repeated fault.
      sigaction(SIGSEGV, &previous_, nullptr);
      return;
    }
    state_.store(1);
    while (state_.load() != 2) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    mprotect(gate_, gateSize_, PROT_READ | PROT_WRITE);
  }

  static inline std::atomic<int> state_{2};
  static inline uint8_t* gate_ = nullptr;
  static inline size_t gateSize_ = 0;
  size_t length_;
  size_t pageSize_ = 0;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  static inline struct sigaction previous_ {};
};

class TwoProducersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = JQFile_InitWriter();
    ASSERT_NE(writer_, nullptr);
    ASSERT_EQ(JQFile_SetCacheBufferSize(writer_, 40 * 1024 * 1024), 0);
    ASSERT_EQ(JQFile_RegWriteFileCB(writer_, &NotificationLog::Callback, log_.user()), 0);
  }
  void TearDown() override {
    producer_.reset();
    JQFile_ReleaseWriter(writer_);
  }
  // Opens `path` with a first key frame, then has another thread stall in
  // the middle of copying a 32 MiB audio frame into the cache.
  void StartWithAStalledCopy(const std::string& path, StalledFrame& big) {
    ASSERT_TRUE(big.ok());
    ASSERT_EQ(JQFile_StartWrite(writer_, path.c_str()), 0);
    ASSERT_EQ(Push(writer_, key_), 0);
    ASSERT_TRUE(log_.WaitFor(1, path));
    ASSERT_TRUE(test::Eventually([&] { return test::BytesWritten(writer_) >= 80 + key_.size(); }));
    producer_ = std::make_unique<test::CTestThread>(
        [&] { bigResult_ = JQFile_InputFrame(writer_, big.data(), big.length(), 7); });
    ASSERT_TRUE(big.WaitStalled());
  }
  void Finish(StalledFrame& big) {
    // Time enough for a writer thread that takes the stalled head for an
    // empty cache to act on it.
    SleepMs(50);
    big.Open();
    producer_->Join();
    EXPECT_EQ(bigResult_, 0);
  }
  static std::vector<uint8_t> Types(const test::ReadBack& back) {
    std::vector<uint8_t> out;
    for (const Bytes& r : back.records) out.push_back(r[3]);
    return out;
  }

  test::TempDir dir_;
  NotificationLog log_;
  JQWriterHandle writer_ = nullptr;
  std::unique_ptr<test::CTestThread> producer_;
  int32_t bigResult_ = 1;
  const Bytes key_ = KeyFrame(0);
  const Bytes audio_ = AudioFrame(0, 32 * 1024 * 1024 - 12);
};

TEST_F(TwoProducersTest, StopWaitsForAFrameStillBeingCopiedInBeforeIt) {
  const std::string path = dir_.File("stop.mp6");
  StalledFrame big(audio_);
  StartWithAStalledCopy(path, big);
  std::vector<Bytes> queued;
  for (uint32_t n = 1; n <= 10; ++n) {
    queued.push_back(PFrame(n, 1000 + n));
    ASSERT_EQ(Push(writer_, queued.back()), 0);
  }
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  Finish(big);
  ASSERT_TRUE(log_.WaitFor(2, path));

  EXPECT_EQ(log_.statuses(), (std::vector<int32_t>{1, 2}));
  size_t total = 80 + key_.size() + audio_.size();
  for (const Bytes& b : queued) total += b.size();
  EXPECT_EQ(log_.events()[1].bytesWritten, total);
  const test::ReadBack back = ReadThroughReader(path);
  ASSERT_EQ(back.openResult, 0);
  std::vector<uint8_t> types = {kKeyFrameType, kAudioFrameType};
  types.insert(types.end(), 10, kPredictedFrameType);
  EXPECT_EQ(Types(back), types);
  ASSERT_EQ(back.records.size(), 12u);
  EXPECT_EQ(back.records[1], audio_);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(back.records[2 + i], queued[i]);
}

TEST_F(TwoProducersTest, AFrameBeingCopiedInBeforeAFileChangeGoesToTheOldFile) {
  const std::string a = dir_.File("a.mp6");
  const std::string b = dir_.File("b.mp6");
  StalledFrame big(audio_);
  StartWithAStalledCopy(a, big);
  ASSERT_EQ(JQFile_StartWrite(writer_, b.c_str()), 0);
  const Bytes k1 = KeyFrame(1);
  const Bytes p2 = PFrame(2);
  ASSERT_EQ(Push(writer_, k1), 0);
  ASSERT_EQ(Push(writer_, p2), 0);
  Finish(big);
  ASSERT_TRUE(log_.WaitFor(1, b));
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  ASSERT_TRUE(log_.WaitFor(2, b));

  EXPECT_EQ(log_.statuses(), (std::vector<int32_t>{1, 2, 1, 2}));
  EXPECT_EQ(log_.events()[1].bytesWritten, 80 + key_.size() + audio_.size());
  const test::ReadBack old = ReadThroughReader(a);
  EXPECT_EQ(Types(old), (std::vector<uint8_t>{kKeyFrameType, kAudioFrameType}));
  const test::ReadBack next = ReadThroughReader(b);
  EXPECT_EQ(Types(next), (std::vector<uint8_t>{kKeyFrameType, kPredictedFrameType}));
}
#endif  // _WIN32

// A host twice as fast as its disk (every write of a 256 KiB buffer 20 ms
// late: about 12 MB/s), into an 8 MiB cache: when the cache is full the
// host waits for the frames being written at that moment, then discards the
// oldest; it never waits until the cache has drained (8 MiB at 12 MB/s,
// over half a second).
TEST(WriterSlowDiskTest, AHostWaitsForOneHandOutNotForTheDrain) {
  test::TempDir dir;
  test::FaultFileSystem disk;
  disk.FailCall("slow", 0, test::CallFault::kNone);
  disk.DelayWrites(20);
  NotificationLog log;
  CMediaWriter writer(disk);
  ASSERT_EQ(writer.SetCacheBufferSize(8 * 1024 * 1024), 0);
  writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
  const std::string path = dir.File("slow.mp6");
  ASSERT_EQ(writer.StartWrite(path.c_str()), 0);

  // 100 KiB frames at 25 MB/s for 1.4 s, a key frame every 25.
  const auto start = std::chrono::steady_clock::now();
  double longest = 0;
  for (uint32_t n = 0; n < 350; ++n) {
    const Bytes frame = n % 25 == 0 ? KeyFrame(n, 100 * 1024 - 12) : PFrame(n, 100 * 1024 - 12);
    const auto due = start + std::chrono::milliseconds(4 * n);
    const auto now = std::chrono::steady_clock::now();
    if (due > now) {
      SleepMs(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
    }
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(writer.InputFrame(frame.data(), static_cast<int32_t>(frame.size()), 2), 0);
    longest = std::max(
        longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
  }
  // The bound is generous (a hand-out and a group flush take some 60 ms
  // here); waiting for the drain takes well over a second.
  EXPECT_LT(longest, 0.5);
  RecordProperty("longest_input_ms", static_cast<int>(longest * 1000));
  ASSERT_EQ(writer.StopWrite(), 0);
  ASSERT_TRUE(log.WaitFor(2, path));
  const test::ReadBack back = ReadThroughReader(path);
  EXPECT_EQ(back.openResult, 0);
  EXPECT_GT(back.records.size(), 100u);
}

}  // namespace
}  // namespace jq
