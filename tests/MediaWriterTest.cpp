#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ContainerWriterTestSupport.h"
#include "JQReadWriterSDK.h"
#include "MediaWriterTestSupport.h"
#include "format/FrameHeader.h"
#include "platform/File.h"
#include "platform/Sync.h"
#include "support/FaultFileSystem.h"
#include "support/Records.h"
#include "support/TempDir.h"
#include "writer/MediaWriter.h"

namespace jq {
namespace {

using test::AudioFrame;
using test::Bytes;
using test::KeyFrame;
using test::NotificationLog;
using test::PFrame;
using test::ReadWritten;
using test::Rebased;

// The records of a finalized file, walked through its index.
std::vector<Bytes> IndexedRecords(const std::string& path) {
  test::WrittenFile file = ReadWritten(path);
  std::vector<Bytes> out;
  for (const IndexEntry& entry : file.index) out.push_back(file.RecordAt(entry));
  return out;
}

class MediaWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = JQFile_InitWriter();
    ASSERT_NE(writer_, nullptr);
    ASSERT_EQ(JQFile_RegWriteFileCB(writer_, &NotificationLog::Callback, log_.user()), 0);
  }
  void TearDown() override { Release(); }
  void Release() {
    if (writer_ != nullptr) {
      EXPECT_EQ(JQFile_ReleaseWriter(writer_), 0);
    }
    writer_ = nullptr;
  }
  void Push(const Bytes& frame, uint32_t param = 2) {
    ASSERT_EQ(JQFile_InputFrame(writer_, frame.data(), static_cast<int32_t>(frame.size()), param),
              0);
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  void ChangeFile(bool keyAtHead);

  test::TempDir dir_;
  NotificationLog log_;
  JQWriterHandle writer_ = nullptr;
};

// A gate the writer thread waits at inside a callback, so that the test can
// queue frames while the thread is known to be busy.
class Gate {
 public:
  // On the writer thread: tells the test it has arrived, then waits.
  void Wait() {
    arrived_.Set();
    opened_.Wait();
  }
  bool WaitArrived() {
    return arrived_.WaitFor(
        static_cast<uint32_t>(std::chrono::milliseconds(NotificationLog::kTimeout).count()));
  }
  void Open() { opened_.Set(); }
  // Makes the writer thread wait here at the first opening `log` hears of.
  void HoldFirstOpen(NotificationLog& log) {
    log.OnNotify([this](int32_t status) {
      if (status == 1 && first_.exchange(false)) Wait();
    });
  }

 private:
  CEvent arrived_;
  CEvent opened_;
  std::atomic<bool> first_{true};
};

TEST_F(MediaWriterTest, ExportsRefuseBadHandlesAndBadArguments) {
  WriteInfo info{};
  const Bytes key = KeyFrame(0);
  EXPECT_EQ(JQFile_ReleaseWriter(nullptr), -1);
  EXPECT_EQ(JQFile_SetCacheBufferSize(nullptr, 600000), -1);
  EXPECT_EQ(JQFile_RegWriteFileCB(nullptr, &NotificationLog::Callback, 0), -1);
  EXPECT_EQ(JQFile_StartWrite(nullptr, "a.mp6"), -1);
  EXPECT_EQ(JQFile_InputFrame(nullptr, key.data(), 612, 2), -1);
  EXPECT_EQ(JQFile_GetWriteInfo(nullptr, &info), -1);
  EXPECT_EQ(JQFile_StopWrite(nullptr), -1);

  EXPECT_EQ(JQFile_InputFrame(writer_, key.data(), 0, 2), -1);
  EXPECT_EQ(JQFile_GetWriteInfo(writer_, nullptr), -1);
  EXPECT_EQ(JQFile_StartWrite(writer_, nullptr), -1);
  const std::string tooLong(260, 'n');
  EXPECT_EQ(JQFile_StartWrite(writer_, tooLong.c_str()), -1);
  const std::string longest = Path("") + std::string(259 - Path("").size(), 'n');
  EXPECT_EQ(JQFile_StartWrite(writer_, longest.c_str()), 0);
  EXPECT_EQ(JQFile_StopWrite(writer_), 0);
}

TEST_F(MediaWriterTest, RecordsAFileThatReadsBackFrameForFrame) {
  const std::string path = Path("rec.mp6");
  uint32_t infoAtOpen = 1;
  log_.OnNotify([&](int32_t status) {
    if (status == 1) infoAtOpen = test::BytesWritten(writer_);
  });
  ASSERT_EQ(JQFile_StartWrite(writer_, path.c_str()), 0);
  EXPECT_FALSE(test::FileExists(path));  // opened at the first frame only

  // Before the first key frame: dropped, though the audio value is kept.
  Push(PFrame(99), 7);
  Push(AudioFrame(99), 0x0102);
  const Bytes key = KeyFrame(100, 600);
  Push(key, 7);
  ASSERT_TRUE(log_.WaitFor(1, path));
  EXPECT_EQ(infoAtOpen, 0u);
  ASSERT_TRUE(test::Eventually([&] { return test::BytesWritten(writer_) == 80u + 612u; }));

  std::vector<Bytes> expected = {Rebased(key, 100)};
  for (uint32_t n = 101; n < 130; ++n) {
    const Bytes p = PFrame(n, 50 + n);
    Push(p, 7);
    expected.push_back(Rebased(p, 100));
    if (n % 5 == 0) {
      const Bytes audio = AudioFrame(n, 32);
      Push(audio, 0x0102);
      expected.push_back(audio);
    }
  }
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  ASSERT_TRUE(log_.WaitFor(2, path));

  std::vector<test::Notification> events = log_.events();
  ASSERT_EQ(log_.statuses(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(events[0].bytesWritten, 0u);
  EXPECT_TRUE(events[1].reservedZero);
  EXPECT_TRUE(test::Eventually([&] { return test::BytesWritten(writer_) == 0; }));
  EXPECT_FALSE(test::FileExists(Path("rec.idx0")));

  test::WrittenFile file = ReadWritten(path);
  EXPECT_EQ(events[1].bytesWritten, file.header.indexOffset);
  const uint8_t lead[] = {'J', 'Q', 'D', 'V', 7, 7, 0x02, 0x01};
  EXPECT_EQ(Bytes(file.bytes.begin(), file.bytes.begin() + 8), Bytes(lead, lead + 8));
  EXPECT_EQ(file.header.videoStandard, 1u);
  EXPECT_EQ(file.header.entryCount, 30u);
  EXPECT_EQ(file.header.durationMs, 999u);
  EXPECT_EQ(file.header.fileEnd, file.bytes.size());

  test::ReadBack back = test::ReadThroughReader(path);
  ASSERT_EQ(back.openResult, 0);
  EXPECT_EQ(back.records, expected);
  EXPECT_EQ(back.endResult, -10);
  ASSERT_FALSE(back.infos.empty());
  EXPECT_EQ(back.infos[0].type, 14);
  EXPECT_EQ(back.infos[0].streamParam, 7u);
  EXPECT_EQ(back.infos[6].type, 13);
  EXPECT_EQ(back.infos[6].streamParam, 0x0102u);
}

void MediaWriterTest::ChangeFile(bool keyAtHead) {
  const std::string a = Path(keyAtHead ? "ka.mp6" : "pa.mp6");
  const std::string b = Path(keyAtHead ? "kb.mp6" : "pb.mp6");
  Gate gate;
  gate.HoldFirstOpen(log_);
  ASSERT_EQ(JQFile_StartWrite(writer_, a.c_str()), 0);
  const Bytes k0 = KeyFrame(0);
  Push(k0);
  ASSERT_TRUE(gate.WaitArrived());
  // While the thread opens `a`: the change to `b`, then the frame that will
  // be at the head of the cache when the thread makes it.
  const Bytes head = keyAtHead ? KeyFrame(1) : PFrame(1);
  ASSERT_EQ(JQFile_StartWrite(writer_, b.c_str()), 0);
  Push(head);
  gate.Open();
  ASSERT_TRUE(log_.WaitFor(1, b));
  const Bytes p2 = PFrame(2);
  const Bytes k3 = KeyFrame(3);
  const Bytes p4 = PFrame(4);
  Push(p2);
  Push(k3);
  Push(p4);
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  ASSERT_TRUE(log_.WaitFor(2, b));

  std::vector<test::Notification> events = log_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, a);
  EXPECT_EQ(events[1].name, a);
  EXPECT_EQ(events[1].status, 2);
  EXPECT_EQ(events[2].name, b);
  EXPECT_EQ(events[2].status, 1);
  EXPECT_EQ(events[3].name, b);
  EXPECT_EQ(events[3].status, 2);
  if (keyAtHead) {
    EXPECT_EQ(events[1].bytesWritten, 80 + k0.size());
    EXPECT_EQ(IndexedRecords(a), (std::vector<Bytes>{k0}));
    EXPECT_EQ(IndexedRecords(b), (std::vector<Bytes>{Rebased(head, 1), Rebased(p2, 1),
                                                     Rebased(k3, 1), Rebased(p4, 1)}));
  } else {
    EXPECT_EQ(events[1].bytesWritten, 80 + k0.size() + head.size());
    EXPECT_EQ(IndexedRecords(a), (std::vector<Bytes>{k0, head}));
    EXPECT_EQ(IndexedRecords(b), (std::vector<Bytes>{Rebased(k3, 3), Rebased(p4, 3)}));
  }
}

// The head of the cache at a file change: a predicted frame goes to the old
// file, and the new one waits for a key frame; a key frame starts the new file.
TEST_F(MediaWriterTest, FileChangeWithAPredictedFrameAtTheHead) { ChangeFile(false); }
TEST_F(MediaWriterTest, FileChangeWithAKeyFrameAtTheHead) { ChangeFile(true); }

// The writer thread behind the host at a file change: every frame queued
// before StartWrite named the new file goes into the old one, key frames and
// predicted ones alike, and the change is made at the first frame queued
// after it, as when the thread keeps up (a predicted frame there is the old
// file's last one). A StopWrite that comes before the thread got to the
// change carries it out all the same; with nothing queued for the new file
// the new file is never opened, and frames queued after the stop wait for
// the next StartWrite.
TEST(MediaWriterChangeTest, TheOldFileGetsEveryFrameQueuedBeforeTheChange) {
  struct Case {
    bool predictedAfter;  // a predicted frame is queued first after the change
    bool stopAtOnce;      // StopWrite before the thread gets to the change
    bool framesForNew;    // anything queued after the change
  };
  const Case cases[] = {{false, false, true},
                        {true, false, true},
                        {false, true, true},
                        {true, true, true},
                        {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "predicted after " << c.predictedAfter << ", stop at once " << c.stopAtOnce
                 << ", frames for the new file " << c.framesForNew);
    test::TempDir dir;
    NotificationLog log;
    Gate gate;
    gate.HoldFirstOpen(log);
    CMediaWriter writer;
    writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
    auto push = [&](const Bytes& frame) {
      ASSERT_EQ(writer.InputFrame(frame.data(), static_cast<int32_t>(frame.size()), 2), 0);
    };
    const std::string a = dir.File("a.mp6");
    const std::string b = dir.File("b.mp6");
    ASSERT_EQ(writer.StartWrite(a.c_str()), 0);
    std::vector<Bytes> forA = {KeyFrame(0)};
    push(forA[0]);
    ASSERT_TRUE(gate.WaitArrived());
    // While the thread opens `a`: two groups of pictures for it.
    for (const Bytes& frame : {PFrame(1), PFrame(2), KeyFrame(3), PFrame(4)}) {
      push(frame);
      forA.push_back(frame);
    }
    ASSERT_EQ(writer.StartWrite(b.c_str()), 0);
    std::vector<Bytes> forB;
    if (c.framesForNew) {
      if (c.predictedAfter) {
        push(PFrame(5));
        forA.push_back(PFrame(5));
      }
      for (const Bytes& frame : {KeyFrame(6), PFrame(7)}) {
        push(frame);
        forB.push_back(Rebased(frame, 6));
      }
    }
    if (c.stopAtOnce) {
      ASSERT_EQ(writer.StopWrite(), 0);
    }
    gate.Open();
    if (!c.stopAtOnce) {
      ASSERT_TRUE(log.WaitFor(1, b));
      ASSERT_EQ(writer.StopWrite(), 0);
    }
    const std::string last = c.framesForNew ? b : a;
    ASSERT_TRUE(log.WaitFor(2, last));
    if (!c.framesForNew) {
      // Queued after the stop: no file for them until the next StartWrite.
      push(KeyFrame(8));
      ASSERT_TRUE(test::Eventually([&] { return !writer.WakePending(); }));
    }

    std::vector<test::Notification> events = log.events();
    std::vector<std::string> names;
    for (const test::Notification& n : events) names.push_back(n.name);
    if (c.framesForNew) {
      EXPECT_EQ(log.statuses(), (std::vector<int32_t>{1, 2, 1, 2}));
      EXPECT_EQ(names, (std::vector<std::string>{a, a, b, b}));
    } else {
      EXPECT_EQ(log.statuses(), (std::vector<int32_t>{1, 2}));
      EXPECT_EQ(names, (std::vector<std::string>{a, a}));
      EXPECT_FALSE(test::FileExists(b));
    }
    // Type and number of each record, then its bytes.
    auto labels = [](const std::vector<Bytes>& list) {
      std::vector<std::string> out;
      for (const Bytes& r : list) {
        out.push_back(std::to_string(r[3]) + "#" + std::to_string(test::GetLe32(r, 8)));
      }
      return out;
    };
    const std::vector<Bytes> inA = IndexedRecords(a);
    EXPECT_EQ(labels(inA), labels(forA));
    EXPECT_TRUE(inA == forA);
    if (c.framesForNew) {
      const std::vector<Bytes> inB = IndexedRecords(b);
      EXPECT_EQ(labels(inB), labels(forB));
      EXPECT_TRUE(inB == forB);
    }
  }
}

TEST_F(MediaWriterTest, StopWriteDrainsWhatIsQueuedThenReportsAndClears) {
  const std::string path = Path("drain.mp6");
  Gate gate;
  gate.HoldFirstOpen(log_);
  ASSERT_EQ(JQFile_StartWrite(writer_, path.c_str()), 0);
  std::vector<Bytes> pushed = {KeyFrame(0)};
  Push(pushed[0]);  // the thread opens the file and waits at the gate
  ASSERT_TRUE(gate.WaitArrived());
  for (uint32_t n = 1; n <= 40; ++n) {
    pushed.push_back(PFrame(n, 20 + n));
    Push(pushed.back());
  }
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  gate.Open();
  ASSERT_TRUE(log_.WaitFor(2, path));

  EXPECT_EQ(log_.statuses(), (std::vector<int32_t>{1, 2}));
  size_t total = 80;
  for (const Bytes& b : pushed) total += b.size();
  EXPECT_EQ(log_.events()[1].bytesWritten, total);
  EXPECT_TRUE(test::Eventually([&] { return test::BytesWritten(writer_) == 0; }));
  EXPECT_EQ(IndexedRecords(path), pushed);

  // Stopped: a further StopWrite with no file open reports nothing; the next
  // file's opening is the next notification.
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  const std::string next = Path("next.mp6");
  ASSERT_EQ(JQFile_StartWrite(writer_, next.c_str()), 0);
  Push(KeyFrame(50));
  ASSERT_TRUE(log_.WaitForCount(3));
  EXPECT_EQ(log_.events()[2].name, next);
  EXPECT_EQ(log_.events()[2].status, 1);
}

TEST_F(MediaWriterTest, StopBeforeTheFirstOpenStillWritesTheQueuedFrames) {
  // Queued before the start, so the thread's first wake is the stop's: the
  // file requested by StartWrite must still receive them.
  const std::string path = Path("quick.mp6");
  const std::vector<Bytes> pushed = {KeyFrame(0), PFrame(1), PFrame(2)};
  for (const Bytes& frame : pushed) Push(frame);
  ASSERT_EQ(JQFile_StartWrite(writer_, path.c_str()), 0);
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  ASSERT_TRUE(log_.WaitFor(2, path));
  EXPECT_EQ(log_.statuses(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(IndexedRecords(path), pushed);

  // Frames after the stop wait for the next StartWrite: no second file.
  Push(KeyFrame(3));
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  Release();
  EXPECT_EQ(log_.statuses(), (std::vector<int32_t>{1, 2}));
}

TEST(MediaWriterStopTest, StopWithNothingQueuedLeavesTheRequestedFileUnopened) {
  test::TempDir dir;
  NotificationLog log;
  CMediaWriter writer;
  writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
  const std::string never = dir.File("never.mp6");
  ASSERT_EQ(writer.StartWrite(never.c_str()), 0);
  ASSERT_EQ(writer.StopWrite(), 0);
  ASSERT_TRUE(test::Eventually([&] { return !writer.WakePending(); }));

  // Queued after the stop found nothing to write: they wait for the next
  // StartWrite instead of opening the stopped file.
  const std::vector<Bytes> pushed = {KeyFrame(0), PFrame(1), PFrame(2)};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(writer.InputFrame(pushed[i].data(), static_cast<int32_t>(pushed[i].size()), 2), 0);
  }
  ASSERT_TRUE(test::Eventually([&] { return !writer.WakePending(); }));
  const std::string next = dir.File("next.mp6");
  ASSERT_EQ(writer.StartWrite(next.c_str()), 0);
  ASSERT_EQ(writer.InputFrame(pushed[2].data(), static_cast<int32_t>(pushed[2].size()), 2), 0);
  ASSERT_TRUE(log.WaitFor(1, next));
  ASSERT_EQ(writer.StopWrite(), 0);
  ASSERT_TRUE(log.WaitFor(2, next));

  EXPECT_EQ(log.statuses(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(log.events()[0].name, next);
  EXPECT_FALSE(test::FileExists(never));
  EXPECT_EQ(IndexedRecords(next), pushed);
}

TEST_F(MediaWriterTest, DrainNeverWritesIntoAFileWithoutHeader) {
  const std::string path = Path("late.mp6");
  Gate gate;
  log_.OnNotify([&](int32_t status) {
    if (status == 1) gate.Wait();
  });
  ASSERT_EQ(JQFile_StartWrite(writer_, path.c_str()), 0);
  Push(PFrame(0));
  ASSERT_TRUE(gate.WaitArrived());
  const Bytes p1 = PFrame(1);
  const Bytes k3 = KeyFrame(3);
  const Bytes p4 = PFrame(4);
  Push(p1);
  Push(AudioFrame(1));
  Push(k3);
  Push(p4);
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  gate.Open();
  ASSERT_TRUE(log_.WaitFor(2, path));

  test::WrittenFile file = ReadWritten(path);
  EXPECT_EQ(file.header.entryCount, 2u);
  EXPECT_EQ(file.bytes.size(), 80 + k3.size() + p4.size() + 16);
  EXPECT_EQ(IndexedRecords(path), (std::vector<Bytes>{Rebased(k3, 3), Rebased(p4, 3)}));
}

TEST_F(MediaWriterTest, UncreatablePathIsReportedEveryWakeUntilStopWrite) {
  const std::string missing = Path("missing/rec.mp6");
  ASSERT_EQ(JQFile_StartWrite(writer_, missing.c_str()), 0);
  const Bytes k0 = KeyFrame(0);
  Push(k0);
  ASSERT_TRUE(log_.WaitForCount(3));
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);

  // The key frame is still queued and starts the next file.
  const std::string good = Path("good.mp6");
  ASSERT_EQ(JQFile_StartWrite(writer_, good.c_str()), 0);
  const Bytes p1 = PFrame(1);
  Push(p1);
  ASSERT_TRUE(log_.WaitFor(1, good));
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  ASSERT_TRUE(log_.WaitFor(2, good));

  std::vector<test::Notification> events = log_.events();
  size_t i = 0;
  for (; i < events.size() && events[i].status == -1; ++i) {
    EXPECT_EQ(events[i].name, missing);
    EXPECT_EQ(events[i].bytesWritten, 0u);
  }
  EXPECT_GE(i, 3u);
  ASSERT_EQ(events.size(), i + 2);
  EXPECT_EQ(events[i].status, 1);
  EXPECT_EQ(events[i + 1].status, 2);
  EXPECT_EQ(IndexedRecords(good), (std::vector<Bytes>{k0, p1}));
}

// One bound for both sides: the largest record the reader delivers is the
// largest the writer takes; one byte more is refused at InputFrame.
TEST_F(MediaWriterTest, TheWriterTakesNoRecordTheReaderWouldRefuse) {
  const std::string path = Path("big.mp6");
  const size_t largest = static_cast<size_t>(kMaxUnindexedRecordSize);
  ASSERT_EQ(JQFile_SetCacheBufferSize(writer_, static_cast<int32_t>(largest + (4 << 20))), 0);
  const Bytes tooLarge = AudioFrame(1, static_cast<uint32_t>(largest - 12 + 1));
  EXPECT_EQ(JQFile_InputFrame(writer_, tooLarge.data(), static_cast<int32_t>(tooLarge.size()), 2),
            -1);
  const Bytes key = KeyFrame(0);
  const Bytes audio = AudioFrame(1, static_cast<uint32_t>(largest - 12));
  ASSERT_EQ(JQFile_StartWrite(writer_, path.c_str()), 0);
  Push(key);
  Push(audio);
  Push(PFrame(1));
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  ASSERT_TRUE(log_.WaitFor(2, path));
  EXPECT_EQ(log_.statuses(), (std::vector<int32_t>{1, 2}));

  const test::ReadBack back = test::ReadThroughReader(path);
  ASSERT_EQ(back.openResult, 0);
  ASSERT_EQ(back.records.size(), 3u);
  EXPECT_EQ(back.records[1], audio);
  EXPECT_EQ(back.endResult, -10);
}

// A reader that holds the sidecar open (to rebuild an index, say) never
// keeps the writer from removing it when the file is finalized (on Windows:
// every handle shares deletion).
TEST_F(MediaWriterTest, ASidecarHeldOpenByAReaderIsStillRemoved) {
  const std::string path = Path("held.mp6");
  const std::string sidecar = Path("held.idx0");
  ASSERT_EQ(JQFile_StartWrite(writer_, path.c_str()), 0);
  Push(KeyFrame(0));
  ASSERT_TRUE(log_.WaitFor(1, path));
  ASSERT_TRUE(test::Eventually([&] { return test::FileExists(sidecar); }));
  {
    std::unique_ptr<CSharedFile> held = DefaultFileSystem().OpenShared(sidecar);
    ASSERT_NE(held, nullptr);
    Push(PFrame(1));
    ASSERT_EQ(JQFile_StopWrite(writer_), 0);
    ASSERT_TRUE(log_.WaitFor(2, path));
  }
  EXPECT_FALSE(test::FileExists(sidecar));
  EXPECT_EQ(IndexedRecords(path).size(), 2u);
}

TEST_F(MediaWriterTest, ReleaseWhileWritingFinalizesWithoutNotification) {
  const std::string path = Path("released.mp6");
  ASSERT_EQ(JQFile_StartWrite(writer_, path.c_str()), 0);
  Push(KeyFrame(0));
  for (uint32_t n = 1; n < 30; ++n) Push(PFrame(n));
  ASSERT_TRUE(test::Eventually([&] { return test::BytesWritten(writer_) > 80 + 612; }));
  Release();

  EXPECT_EQ(log_.statuses(), (std::vector<int32_t>{1}));
  EXPECT_FALSE(test::FileExists(Path("released.idx0")));
  test::WrittenFile file = ReadWritten(path);
  EXPECT_GE(file.header.entryCount, 2u);
  EXPECT_EQ(file.header.fileEnd, file.bytes.size());
  EXPECT_EQ(file.index.size(), file.header.entryCount);
}

TEST(MediaWriterFailureTest, WriteFailureClosesTheFileAndWaitsForTheNextStart) {
  struct Case {
    const char* what;
    uint64_t failingWrite;    // 1: the header; 2: the key frame
    uint32_t bytesAtFailure;  // what the file is known to hold
  } cases[] = {{"header", 1, 0}, {"frame", 2, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::FaultFileSystem faults;
    faults.FailWrite("bad.mp6", c.failingWrite);
    NotificationLog log;
    CMediaWriter writer(faults);
    writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
    const std::string bad = dir.File("bad.mp6");
    ASSERT_EQ(writer.StartWrite(bad.c_str()), 0);
    const Bytes k0 = KeyFrame(0);
    ASSERT_EQ(writer.InputFrame(k0.data(), 612, 2), 0);
    ASSERT_TRUE(log.WaitFor(-2, bad));
    ASSERT_EQ(log.statuses(), (std::vector<int32_t>{1, -2}));
    EXPECT_EQ(log.events()[1].bytesWritten, c.bytesAtFailure);
    EXPECT_TRUE(test::Eventually([&] {
      WriteInfo info{};
      writer.GetWriteInfo(&info);
      return info.bytesWritten == 0;
    }));

    // Nothing is written until the host names a file again.
    const Bytes k1 = KeyFrame(1);
    ASSERT_EQ(writer.InputFrame(k1.data(), 612, 2), 0);
    const std::string good = dir.File("good.mp6");
    ASSERT_EQ(writer.StartWrite(good.c_str()), 0);
    const Bytes p2 = PFrame(2);
    ASSERT_EQ(writer.InputFrame(p2.data(), 112, 2), 0);
    ASSERT_TRUE(log.WaitFor(1, good));
    ASSERT_TRUE(test::Eventually([&] {
      WriteInfo now{};
      writer.GetWriteInfo(&now);
      return now.bytesWritten == 80 + 612 + 112;
    }));
  }
}

// A full disk in the middle of a turn: the file ends at its last whole
// record, and the frames of the turn that did not land whole stay queued
// for the file the host names next, which starts at a key frame among them.
TEST(MediaWriterFailureTest, FramesAFailedWriteDidNotLandGoToTheNextFile) {
  test::TempDir dir;
  const Bytes k0 = KeyFrame(0);
  std::vector<Bytes> turn = {PFrame(1), PFrame(2), PFrame(3), PFrame(4), KeyFrame(5),
                             PFrame(6), PFrame(7), PFrame(8), PFrame(9)};
  test::FaultFileSystem faults;
  // Writes of the old file: the header, the key frame, then the turn (the
  // frames lie back to back in the cache: one piece), cut inside P3.
  faults.FailWriteOnce("old.mp6", 3, turn[0].size() + turn[1].size() + 30);
  NotificationLog log;
  Gate gate;
  gate.HoldFirstOpen(log);
  CMediaWriter writer(faults);
  writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
  auto push = [&](const Bytes& frame) {
    ASSERT_EQ(writer.InputFrame(frame.data(), static_cast<int32_t>(frame.size()), 2), 0);
  };
  const std::string old = dir.File("old.mp6");
  const std::string next = dir.File("next.mp6");
  ASSERT_EQ(writer.StartWrite(old.c_str()), 0);
  push(k0);
  ASSERT_TRUE(gate.WaitArrived());
  for (const Bytes& frame : turn) push(frame);
  gate.Open();
  ASSERT_TRUE(log.WaitFor(-2, old));

  ASSERT_EQ(writer.StartWrite(next.c_str()), 0);
  const Bytes k10 = KeyFrame(10);
  push(k10);
  ASSERT_EQ(writer.StopWrite(), 0);
  ASSERT_TRUE(log.WaitFor(2, next));

  EXPECT_EQ(log.statuses(), (std::vector<int32_t>{1, -2, 1, 2}));
  EXPECT_EQ(IndexedRecords(old), (std::vector<Bytes>{k0, turn[0], turn[1]}));
  std::vector<Bytes> expected;
  for (size_t i = 4; i < turn.size(); ++i) expected.push_back(Rebased(turn[i], 5));
  expected.push_back(Rebased(k10, 5));
  EXPECT_EQ(IndexedRecords(next), expected);
}

TEST(MediaWriterFailureTest, WriteFailureWhileStoppingIsReported) {
  // Queued before the start, so the stop's wake opens the file and drains:
  // the header and the key frame go in (writes 1 and 2), the predicted
  // frame's (write 3) fails. The host hears of it like any write failure.
  test::TempDir dir;
  test::FaultFileSystem faults;
  faults.FailWrite("drain.mp6", /*n=*/3);
  NotificationLog log;
  CMediaWriter writer(faults);
  writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
  const Bytes k0 = KeyFrame(0);
  const Bytes p1 = PFrame(1);
  ASSERT_EQ(writer.InputFrame(k0.data(), 612, 2), 0);
  ASSERT_EQ(writer.InputFrame(p1.data(), 112, 2), 0);
  const std::string path = dir.File("drain.mp6");
  ASSERT_EQ(writer.StartWrite(path.c_str()), 0);
  ASSERT_EQ(writer.StopWrite(), 0);
  ASSERT_TRUE(log.WaitFor(-2, path));
  EXPECT_EQ(log.statuses(), (std::vector<int32_t>{1, -2}));
  EXPECT_EQ(log.events()[1].bytesWritten, 80u + 612u);
}

TEST(MediaWriterFailureTest, WriteFailureAtAFileChangeClosesTheOldFileAsFailed) {
  test::TempDir dir;
  test::FaultFileSystem faults;
  // Writes to the old file: header, key frame, then the predicted frame,
  // which is cut short inside its payload.
  faults.FailWrite("old.mp6", /*n=*/3, /*keep=*/17);
  NotificationLog log;
  Gate gate;
  gate.HoldFirstOpen(log);
  CMediaWriter writer(faults);
  writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
  const std::string old = dir.File("old.mp6");
  const std::string next = dir.File("new.mp6");
  auto push = [&](const Bytes& frame) {
    ASSERT_EQ(writer.InputFrame(frame.data(), static_cast<int32_t>(frame.size()), 2), 0);
  };
  ASSERT_EQ(writer.StartWrite(old.c_str()), 0);
  const Bytes k0 = KeyFrame(0);
  push(k0);
  ASSERT_TRUE(gate.WaitArrived());
  // While the thread opens the old file: its last frame, then the change
  // and the new file's frames.
  const Bytes p1 = PFrame(1);
  const Bytes k2 = KeyFrame(2);
  const Bytes p3 = PFrame(3);
  push(p1);
  ASSERT_EQ(writer.StartWrite(next.c_str()), 0);
  push(k2);
  push(p3);
  gate.Open();
  ASSERT_TRUE(log.WaitFor(1, next));
  ASSERT_EQ(writer.StopWrite(), 0);
  ASSERT_TRUE(log.WaitFor(2, next));

  std::vector<test::Notification> events = log.events();
  ASSERT_EQ(log.statuses(), (std::vector<int32_t>{1, -2, 1, 2}));
  EXPECT_EQ(events[1].name, old);
  EXPECT_EQ(events[1].bytesWritten, 80 + k0.size());  // the whole records
  EXPECT_EQ(IndexedRecords(next), (std::vector<Bytes>{Rebased(k2, 2), Rebased(p3, 2)}));
}

// A record whose first four payload bytes carry `n` (seven bits each, the top
// bit set so that no start code forms).
Bytes Tagged(uint8_t type, uint32_t n, uint32_t payloadSize) {
  Bytes record = test::Record(type, n, payloadSize);
  for (int j = 0; j < 4; ++j) record[12 + j] = static_cast<uint8_t>(0x80 | ((n >> (7 * j)) & 0x7F));
  return record;
}
uint32_t TagOf(const Bytes& record) {
  uint32_t n = 0;
  for (int j = 0; j < 4; ++j) n |= static_cast<uint32_t>(record[12 + j] & 0x7F) << (7 * j);
  return n;
}

TEST_F(MediaWriterTest, ProducerThreadAndWriterThreadShareTheHandle) {
  ASSERT_EQ(JQFile_SetCacheBufferSize(writer_, 16 << 20), 0);
  constexpr uint32_t kFrames = 3000;
  constexpr uint32_t kPerFile = 500;
  std::vector<std::string> names;
  for (uint32_t f = 0; f < kFrames / kPerFile; ++f) {
    names.push_back(Path("part" + std::to_string(f) + ".mp6"));
  }
  std::atomic<bool> done{false};
  auto produce = [&] {
    for (uint32_t n = 0; n < kFrames; ++n) {
      if (n % kPerFile == 0) JQFile_StartWrite(writer_, names[n / kPerFile].c_str());
      const Bytes frame = n % 25 == 0 ? Tagged(14, n, 500 + n % 97) : Tagged(11, n, 20 + n % 61);
      JQFile_InputFrame(writer_, frame.data(), static_cast<int32_t>(frame.size()), 2);
      if (n % 7 == 0) {
        const Bytes audio = AudioFrame(n, 32);
        JQFile_InputFrame(writer_, audio.data(), static_cast<int32_t>(audio.size()), 5);
      }
    }
    done = true;
  };
  using Produce = decltype(produce);
  CThread producer;
  ASSERT_TRUE(producer.Start([](void* arg) { (*static_cast<Produce*>(arg))(); }, &produce));
  // Reads the progress while both threads run.
  while (!done) test::BytesWritten(writer_);
  producer.Join();
  // The stop may come before the thread got to the last change: it is
  // carried out all the same.
  ASSERT_EQ(JQFile_StopWrite(writer_), 0);
  ASSERT_TRUE(log_.WaitFor(2, names.back()));

  // Every file starts with a key frame and numbers its frames from it;
  // across the files every frame pushed comes once, in order. (A file named
  // while the change before it was still pending is never opened: one
  // change is pending at a time, to the last file named, and the frames
  // queued before it end the file open then, or start it when none was.)
  int64_t previous = -1;
  for (const std::string& name : names) {
    std::vector<Bytes> records = IndexedRecords(name);
    if (name != names.back() && !test::FileExists(name)) continue;
    ASSERT_FALSE(records.empty()) << name;
    EXPECT_EQ(records[0][3], 14) << name;
    const uint32_t first = TagOf(records[0]);
    for (const Bytes& record : records) {
      const uint32_t n = TagOf(record);
      EXPECT_EQ(static_cast<int64_t>(n), previous + 1) << name;
      EXPECT_EQ(test::GetLe32(record, 8), n - first) << name;
      previous = n;
    }
  }
  EXPECT_EQ(previous, kFrames - 1);
}

}  // namespace
}  // namespace jq
