// Errors, kills and races on the file paths: nothing written is lost, and
// nothing lost is reported as written.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ContainerWriterTestSupport.h"
#include "JQReadWriterSDK.h"
#include "MediaWriterTestSupport.h"
#include "container/ContainerReader.h"
#include "container/ContainerWriter.h"
#include "support/ContainerImage.h"
#include "support/FaultFileSystem.h"
#include "support/Records.h"
#include "support/TempDir.h"
#include "writer/MediaWriter.h"

namespace jq {
namespace {

using test::Bytes;
using test::ContainerImage;
using test::KeyFrame;
using test::NotificationLog;
using test::PFrame;
using test::ReadWritten;

// Frame n of a recording: a key frame every 25.
Bytes Frame(uint32_t n) { return n % 25 == 0 ? KeyFrame(n, 900) : PFrame(n, 1000); }

int64_t FileSize(const std::string& path) {
  return static_cast<int64_t>(test::ReadFileBytes(path).size());
}

// A recording service starts a new file under the name of an unfinished one
// while a player's open is repairing it: either the recording waits for the
// repair, or the repair leaves the recording alone. Either way the new
// recording, cut off by a crash, reads back whole.
TEST(FileSafetyTest, RepairAndANewRecordingOfTheSameNameExcludeEachOther) {
  test::TempDir dir;
  const std::string path = dir.File("cam.mp6");
  const std::string sidecar = dir.File("cam.idx0");
  ContainerImage old;
  old.AddFrames(50);
  test::WriteFileBytes(path, old.Unfinished());
  test::WriteFileBytes(sidecar, old.WriterSidecar());

  // The recorder starts while the reader reads the old sidecar, after its
  // nobody-writes test, and records a first group of frames.
  auto recorder = std::make_unique<CContainerWriter>();
  uint32_t recorded = 0;
  auto record = [&](uint32_t until) {
    uint32_t bytes = 0;
    for (; recorded < until; ++recorded) {
      const Bytes f = recorded == 0 ? KeyFrame(0, 900) : PFrame(recorded, 1000);
      if (recorded == 0) {
        ASSERT_EQ(recorder->WriteHeader(f.data(), static_cast<uint32_t>(f.size()), 2, 0), 1);
      }
      ASSERT_EQ(recorder->Append(f.data(), static_cast<uint32_t>(f.size()), &bytes),
                static_cast<int32_t>(f.size()));
    }
  };
  bool startedInWindow = false;
  test::FaultFileSystem hooked;
  hooked.OnOpen("cam.idx0", [&] {
    if (startedInWindow || recorded > 0) return;
    startedInWindow = recorder->Open(path.c_str()) == 1;
    if (startedInWindow) record(21);
  });
  CContainerReader reader(hooked);
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  reader.Close();
  hooked.OnOpen("", nullptr);

  if (!startedInWindow) {
    // It waited: the repair is in the file, and the recording starts now.
    test::WrittenFile repaired = ReadWritten(path);
    EXPECT_EQ(repaired.header.entryCount, 50u);
    EXPECT_FALSE(test::FileExists(sidecar));
    ASSERT_EQ(recorder->Open(path.c_str()), 1);
  }
  record(61);
  // The crash: what the recorder handed to the system is what a new open
  // finds (three groups of 20 went out with their frames).
  const std::string copy = dir.File("crash.mp6");
  test::WriteFileBytes(copy, test::ReadFileBytes(path));
  test::WriteFileBytes(dir.File("crash.idx0"), test::ReadFileBytes(sidecar));
  EXPECT_EQ(ContainerHeader::DecodeFrom(test::ReadFileBytes(copy).data()).indexOffset, 0u);
  test::ReadBack back = test::ReadThroughReader(copy);
  ASSERT_EQ(back.openResult, 0);
  ASSERT_GE(back.records.size(), 60u);
  for (size_t i = 0; i < back.records.size(); ++i) {
    EXPECT_EQ(test::GetLe32(back.records[i], 8), i);
  }
  recorder.reset();
}

// A failed write, flush or seek is a write failure: the host hears -2 once,
// the file ends with its last whole record and holds no frame after a hole,
// and bytesWritten counts only what the file holds. Here the write of the
// second batch of frames fails once (the disk is back right after).
TEST(FileSafetyTest, FailedFlushEndsTheFileAtItsLastWholeRecord) {
  test::TempDir dir;
  const std::string path = dir.File("full.mp6");
  // Calls on the data file: open, then the header's write at once, then the
  // first batch's write (once the cache stayed empty for a moment), the
  // second's...
  test::FaultFileSystem counting;
  {
    counting.FailCall("full.mp6", 0, test::CallFault::kNone);
    CContainerWriter writer(counting);
    ASSERT_EQ(writer.Open(path.c_str()), 1);
    const Bytes key = Frame(0);
    ASSERT_EQ(writer.WriteHeader(key.data(), static_cast<uint32_t>(key.size()), 2, 0), 1);
    ASSERT_EQ(counting.callsSeen(), 2u);
  }
  test::FaultFileSystem faults;
  faults.FailCall("full.mp6", 4, test::CallFault::kErrorOnce);  // open, header, batch 1, batch 2
  NotificationLog log;
  uint32_t lastBytes = 0;
  {
    CMediaWriter writer(faults);
    writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
    ASSERT_EQ(writer.SetCacheBufferSize(8 << 20), 0);
    auto push = [&](uint32_t from, uint32_t to) {
      for (uint32_t n = from; n < to; ++n) {
        const Bytes f = Frame(n);
        ASSERT_EQ(writer.InputFrame(f.data(), static_cast<int32_t>(f.size()), 2), 0);
      }
    };
    // Frames queued before the first start wait for the next one.
    push(0, 19);
    ASSERT_EQ(writer.StartWrite(path.c_str()), 0);
    push(19, 20);
    int64_t first = 80;
    for (uint32_t n = 0; n < 20; ++n) first += static_cast<int64_t>(Frame(n).size());
    ASSERT_TRUE(test::Eventually([&] { return FileSize(path) == first; }));
    push(20, 100);
    ASSERT_EQ(writer.StopWrite(), 0);
    ASSERT_TRUE(log.WaitFor(-2, path));
    SleepMs(50);
    lastBytes = log.events().back().bytesWritten;
  }
  EXPECT_TRUE(faults.faultFired());
  EXPECT_EQ(log.statuses(), (std::vector<int32_t>{1, -2}));
  test::WrittenFile file = ReadWritten(path);
  // Frames 0 to 19 went out with the first write; frames 20 to 99 were lost
  // with the failed one, and nothing came after them.
  EXPECT_EQ(file.header.entryCount, 20u);
  EXPECT_EQ(file.header.fileEnd, file.bytes.size());
  EXPECT_EQ(lastBytes, file.header.indexOffset);
  EXPECT_LE(lastBytes, file.bytes.size());
  test::ReadBack back = test::ReadThroughReader(path);
  ASSERT_EQ(back.openResult, 0);
  ASSERT_EQ(back.records.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(back.records[i], Frame(i)) << i;
}

// The header reaches the system with the first key frame, and buffered
// frames once the cache has stayed empty for a moment: a recorder killed
// after a few frames leaves a file that opens with them. While frames keep
// coming nothing more is written than the groups.
TEST(FileSafetyTest, HeaderAtOnceAndFramesAfterAnIdleMoment) {
  test::TempDir dir;
  {
    const std::string path = dir.File("header.mp6");
    CContainerWriter writer;
    ASSERT_EQ(writer.Open(path.c_str()), 1);
    const Bytes key = KeyFrame(0);
    ASSERT_EQ(writer.WriteHeader(key.data(), static_cast<uint32_t>(key.size()), 2, 0), 1);
    EXPECT_EQ(FileSize(path), 80);
  }

  const std::string path = dir.File("idle.mp6");
  JQWriterHandle writer = JQFile_InitWriter();
  ASSERT_EQ(JQFile_StartWrite(writer, path.c_str()), 0);
  for (uint32_t n = 0; n < 5; ++n) {
    const Bytes f = Frame(n);
    ASSERT_EQ(JQFile_InputFrame(writer, f.data(), static_cast<int32_t>(f.size()), 2), 0);
  }
  const uint32_t expected = 80 + 912 + 4 * 1012;
  ASSERT_TRUE(test::Eventually([&] { return test::BytesWritten(writer) == expected; }));
  EXPECT_TRUE(test::Eventually([&] { return FileSize(path) == expected; }));
  test::ReadBack back = test::ReadThroughReader(path);  // the writer still has it
  EXPECT_EQ(back.openResult, 0);
  EXPECT_EQ(back.records.size(), 5u);
  EXPECT_EQ(JQFile_ReleaseWriter(writer), 0);

  // A burst: the cache is never found empty, so the data file sees the
  // header's write, one write of the frames handed out together (their
  // sidecar groups after it) and the finalization's.
  test::FaultFileSystem counting;
  const std::string burst = dir.File("burst.mp6");
  counting.FailCall("burst.mp6", 0, test::CallFault::kNone);
  NotificationLog log;
  {
    CMediaWriter media(counting);
    media.RegWriteFileCB(&NotificationLog::Callback, log.user());
    ASSERT_EQ(media.SetCacheBufferSize(8 << 20), 0);
    for (uint32_t n = 0; n < 61; ++n) {
      const Bytes f = Frame(n);
      ASSERT_EQ(media.InputFrame(f.data(), static_cast<int32_t>(f.size()), 2), 0);
    }
    ASSERT_EQ(media.StartWrite(burst.c_str()), 0);
    ASSERT_EQ(media.StopWrite(), 0);
    ASSERT_TRUE(log.WaitFor(2, burst));
  }
  // open, header, the frames, the index, seek, header, close
  EXPECT_EQ(counting.callsSeen(), 1u + 1u + 1u + 1u + 1u + 1u + 1u);
}

// A reader killed at any point of its write-back, while the last record is
// cut short: the file then opens with exactly the frames it had.
TEST(FileSafetyTest, RepairKilledAnywhereLeavesTheSameFrames) {
  test::TempDir dir;
  ContainerImage image;
  image.AddFrames(45, 25, true);
  Bytes torn = image.Unfinished();
  const Bytes cut = KeyFrame(45, 600);
  torn.insert(torn.end(), cut.begin(), cut.begin() + 300);  // a record cut short
  const Bytes sidecarBytes = image.WriterSidecar();

  auto frames = [](const std::string& path) {
    std::vector<Bytes> out = test::ReadThroughReader(path).records;
    return out;
  };
  const std::string reference = dir.File("ref.mp6");
  test::WriteFileBytes(reference, torn);
  const std::vector<Bytes> expected = frames(reference);
  ASSERT_GE(expected.size(), 45u);

  uint64_t calls = 0;
  for (uint64_t k = 1;; ++k) {
    const std::string stem = dir.File("torn" + std::to_string(k) + ".");
    const std::string path = stem + "mp6";
    test::WriteFileBytes(path, torn);
    test::WriteFileBytes(stem + "idx0", sidecarBytes);
    test::FaultFileSystem faults;
    faults.FailCall(stem, k, test::CallFault::kCrash);  // data file and sidecar
    {
      CContainerReader reader(faults);
      reader.Open(path.c_str());  // dies somewhere inside
    }
    calls = faults.callsSeen();
    EXPECT_EQ(frames(path), expected) << "killed at call " << k;
    if (!faults.faultFired()) break;  // the write-back ran whole
    ASSERT_LT(k, 100u);
  }
  EXPECT_GT(calls, 4u);
}

// Two StartWrite calls at once on a fresh handle start one thread.
TEST(FileSafetyTest, ConcurrentStartsStartOneThread) {
  test::TempDir dir;
  const std::string path = dir.File("race.mp6");
  struct Race {
    JQWriterHandle writer = nullptr;
    const char* path = nullptr;
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
  };
  for (int trial = 0; trial < 3000; ++trial) {
    Race race;
    race.writer = JQFile_InitWriter();
    race.path = path.c_str();
    auto start = [](void* arg) {
      auto* r = static_cast<Race*>(arg);
      r->ready.fetch_add(1);
      while (r->ready.load() < 2) {
      }
      if (JQFile_StartWrite(r->writer, r->path) != 0) r->refused.fetch_add(1);
    };
    CThread a;
    CThread b;
    ASSERT_TRUE(a.Start(start, &race));
    ASSERT_TRUE(b.Start(start, &race));
    a.Join();
    b.Join();
    EXPECT_EQ(race.refused.load(), 0);
    EXPECT_EQ(JQFile_ReleaseWriter(race.writer), 0);
  }
}

// An output that cannot be created is retried with pauses that double, one
// status -1 per attempt; StartWrite starts the pauses over.
TEST(FileSafetyTest, CreateFailuresBackOff) {
  test::TempDir dir;
  const std::string missing = dir.File("no-such-folder/x.mp6");
  std::atomic<int> failures{0};
  NotificationLog log;
  log.OnNotify([&](int32_t status) {
    if (status == -1) failures.fetch_add(1);
  });
  CMediaWriter writer;
  writer.RegWriteFileCB(&NotificationLog::Callback, log.user());
  ASSERT_EQ(writer.StartWrite(missing.c_str()), 0);
  const Bytes key = KeyFrame(0);
  ASSERT_EQ(writer.InputFrame(key.data(), static_cast<int32_t>(key.size()), 2), 0);
  SleepMs(1500);
  // 4 + 8 + ... + 512 ms: about 8 attempts in 1.5 s.
  const int burst = failures.load();
  EXPECT_GE(burst, 4);
  EXPECT_LE(burst, 12);
  // From the ninth attempt on, each is followed by the longest pause, 1024 ms;
  // a new start cuts it short. The start follows such an attempt at once, so
  // that an attempt within 600 ms of it can only come from the start, however
  // late the earlier attempts ran on a loaded machine.
  ASSERT_TRUE(test::Eventually([&] { return failures.load() >= 9; }));
  const int seen = failures.load();
  ASSERT_TRUE(test::Eventually([&] { return failures.load() > seen; }));
  const int before = failures.load();
  const auto at = std::chrono::steady_clock::now();
  ASSERT_EQ(writer.StartWrite(missing.c_str()), 0);
  ASSERT_TRUE(test::Eventually([&] { return failures.load() > before; }));
  EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(600));
  ASSERT_EQ(writer.StopWrite(), 0);
}

#if !defined(_WIN32)
// Waits for `child` at most `ms`; kills it when it is still running. True
// when it exited with status 0 by itself.
bool ExitedCleanly(pid_t child, int ms) {
  int status = 0;
  for (int waited = 0; waited < ms; waited += 5) {
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    SleepMs(5);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

// Another process opening a file for writing, over and over, while a host
// opens it: the host is never signalled (it used to be killed).
TEST(FileSafetyTest, OpenOfAFileThatAnotherProcessWritesIsNeverSignalled) {
  test::TempDir dir;
  ContainerImage image;
  image.AddFrames(30);
  const std::string container = dir.File("rotating.mp6");
  test::WriteFileBytes(container, image.Finalized());
  const std::string stream = dir.File("rotating.264");
  Bytes records;
  for (uint32_t n = 0; n < 60; ++n) test::Append(records, Frame(n));
  test::WriteFileBytes(stream, records);

  const pid_t opener = fork();
  ASSERT_GE(opener, 0);
  if (opener == 0) {
    for (;;) {
      for (const std::string* p : {&container, &stream}) {
        int fd = ::open(p->c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    JQReaderHandle reader = JQFile_InitReader();
    uint32_t seconds = 0;
    int failures = 0;
    for (int i = 0; i < 500; ++i) {
      const char* paths[] = {i % 2 == 0 ? container.c_str() : stream.c_str()};
      if (JQFile_OpenFile(reader, paths, 1, &seconds) != 0) ++failures;
    }
    JQFile_ReleaseReader(reader);
    _exit(failures == 0 ? 0 : 1);
  }
  const bool clean = ExitedCleanly(host, 60000);
  kill(opener, SIGKILL);
  waitpid(opener, nullptr, 0);
  EXPECT_TRUE(clean);
}

// Only regular files are opened, and nothing waits for a peer: a FIFO,
// /dev/zero, a directory and a socket are refused at once, alone or in a
// stream list.
TEST(FileSafetyTest, OnlyRegularFilesAreOpened) {
  test::TempDir dir;
  const std::string fifo = dir.File("pipe.mp6");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir.File("sock.mp6");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Bytes records;
  for (uint32_t n = 0; n < 60; ++n) test::Append(records, Frame(n));
  const std::string good = dir.File("good.264");
  test::WriteFileBytes(good, records);

  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    JQReaderHandle reader = JQFile_InitReader();
    uint32_t seconds = 0;
    bool refused = true;
    for (const std::string& odd : {fifo, std::string("/dev/zero"), dir.path(), socketPath}) {
      const char* alone[] = {odd.c_str()};
      refused = refused && JQFile_OpenFile(reader, alone, 1, &seconds) != 0;
      const char* list[] = {good.c_str(), odd.c_str()};
      if (JQFile_OpenFile(reader, list, 2, &seconds) == 0) {
        FrameInfo frame = {};
        for (int i = 0; i < 1000 && JQFile_GetNextFrame(reader, &frame) == 0; ++i) {
        }
      }
    }
    JQFile_ReleaseReader(reader);
    // The writer refuses them too.
    CContainerWriter writer;
    refused = refused && writer.Open(fifo.c_str()) == 0 && writer.Open("/dev/zero") == 0;
    _exit(refused ? 0 : 1);
  }
  EXPECT_TRUE(ExitedCleanly(host, 10000));
  ::close(listener);
}

// A child started while recording keeps none of the writer's files.
TEST(FileSafetyTest, ChildProcessesInheritNoFile) {
  test::TempDir dir;
  const std::string path = dir.File("rec.mp6");
  JQWriterHandle writer = JQFile_InitWriter();
  ASSERT_EQ(JQFile_StartWrite(writer, path.c_str()), 0);
  for (uint32_t n = 0; n < 30; ++n) {
    const Bytes f = Frame(n);
    ASSERT_EQ(JQFile_InputFrame(writer, f.data(), static_cast<int32_t>(f.size()), 2), 0);
  }
  ASSERT_TRUE(test::Eventually([&] { return test::FileExists(dir.File("rec.idx0")); }));
  ASSERT_TRUE(test::Eventually([&] { return test::BytesWritten(writer) > 80; }));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<std::string> open;
  ASSERT_TRUE(test::Eventually([&] {
    char exe[256] = {};
    const std::string self = "/proc/" + std::to_string(child) + "/exe";
    return readlink(self.c_str(), exe, sizeof exe - 1) > 0 && std::strstr(exe, "sleep");
  }));
  const std::string fds = "/proc/" + std::to_string(child) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096] = {};
    const std::string link = fds + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) > 0) open.push_back(target);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(JQFile_ReleaseWriter(writer), 0);
  for (const std::string& target : open) {
    EXPECT_EQ(target.find(dir.path()), std::string::npos) << target;
  }
}
#endif

}  // namespace
}  // namespace jq
