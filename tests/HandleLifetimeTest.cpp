// Handles used from several host threads, through the public functions: a
// release while another thread is inside a call, handles used after their
// release while a new handle took their place, and the registry's memory
// under churn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "MediaWriterTestSupport.h"
#include "api/HandleRegistry.h"
#include "support/ContainerImage.h"
#include "support/StreamImage.h"
#include "support/TempDir.h"
#include "support/TestThread.h"

namespace {

using jq::test::Bytes;
using jq::test::CTestThread;
using jq::test::Eventually;
using jq::test::TempDir;

struct RecordingFile {
  const char* kind;
  Bytes bytes;
};

// A container file and a stream file of 500 frames each.
std::vector<RecordingFile> RecordingFiles() {
  jq::test::ContainerImage image;
  image.AddFrames(500, 25, true);
  return {{"container", image.Finalized()}, {"stream", jq::test::streams::VideoFrames(1, 500, 25)}};
}

Bytes Frame(uint8_t type, uint32_t frameNo, uint32_t payload = 4000) {
  return jq::test::Record(type, frameNo, payload);
}

int32_t Input(JQWriterHandle writer, const Bytes& frame) {
  return JQFile_InputFrame(writer, frame.data(), static_cast<int32_t>(frame.size()), 2);
}

// One thread reads a recording over and over without pause while another releases
// the handle: the call inside ends normally, the reader is destroyed after
// it, and every later call answers -1.
TEST(HandleLifetime, ReaderReleasedWhileAnotherThreadReads) {
  TempDir dir;
  for (const RecordingFile& file : RecordingFiles()) {
    SCOPED_TRACE(file.kind);
    const std::string path = dir.File(std::string(file.kind) + ".mp6");
    jq::test::WriteFileBytes(path, file.bytes);
    for (int round = 0; round < 10; ++round) {
      JQReaderHandle reader = JQFile_InitReader();
      ASSERT_NE(reader, nullptr);
      const char* paths[] = {path.c_str()};
      uint32_t seconds = 0;
      ASSERT_EQ(JQFile_OpenFile(reader, paths, 1, &seconds), 0);
      std::atomic<int> delivered{0};
      std::atomic<int32_t> last{0};
      CTestThread reading([&] {
        for (;;) {
          // The frame's bytes are not touched after the call: a release
          // ends their validity as any other call on the handle does.
          FrameInfo info{};
          const int32_t result = JQFile_GetNextFrame(reader, &info);
          // At the end, back to the start: reading never pauses.
          if (result == -1 || (result == -10 && JQFile_SeekToSecond(reader, 0) == -1)) {
            last = -1;
            return;
          }
          if (result == 0) ++delivered;
        }
      });
      ASSERT_TRUE(Eventually([&] { return delivered > 20 * (round + 1); }));
      EXPECT_EQ(JQFile_ReleaseReader(reader), 0);
      reading.Join();
      EXPECT_EQ(last.load(), -1);
      FrameInfo info{};
      EXPECT_EQ(JQFile_GetNextFrame(reader, &info), -1);
      EXPECT_EQ(JQFile_ReleaseReader(reader), -1);
    }
  }
}

// A producer queues frames without pause while another thread releases the
// writer: the release returns once the producer's call has left and the
// file is finalized (its sidecar gone), and the producer's next call
// answers -1.
TEST(HandleLifetime, WriterReleasedWhileAnotherThreadQueues) {
  TempDir dir;
  for (int round = 0; round < 5; ++round) {
    const std::string path = dir.File("rec" + std::to_string(round) + ".mp6");
    JQWriterHandle writer = JQFile_InitWriter();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(JQFile_StartWrite(writer, path.c_str()), 0);
    std::atomic<int> queued{0};
    std::atomic<int32_t> last{0};
    CTestThread producing([&] {
      for (uint32_t n = 0;; ++n) {
        const int32_t result = Input(writer, Frame(n % 25 == 0 ? 14 : 11, n));
        if (result == -1) {
          last = -1;
          return;
        }
        ++queued;
      }
    });
    // Frames on disk, so that the finalized file holds some.
    ASSERT_TRUE(Eventually([&] { return jq::test::BytesWritten(writer) > 20000; }));
    EXPECT_EQ(JQFile_ReleaseWriter(writer), 0);
    EXPECT_FALSE(jq::test::FileExists(dir.File("rec" + std::to_string(round) + ".idx0")));
    producing.Join();
    EXPECT_EQ(last.load(), -1);
    EXPECT_EQ(Input(writer, Frame(14, 0)), -1);
    const jq::test::ReadBack back = jq::test::ReadThroughReader(path);
    EXPECT_EQ(back.openResult, 0);
    EXPECT_EQ(back.endResult, -10);
    EXPECT_FALSE(back.records.empty());
  }
}

struct CallbackState {
  std::atomic<JQWriterHandle> writer{nullptr};
  std::atomic<bool> inCallback{false};
  std::atomic<int32_t> lastInfoResult{0};
};

// On the file's opening, polls its own writer's progress until the handle
// is refused.
int32_t JQ_CALL PollUntilReleased(const char*, int32_t status, const WriteInfo*, uintptr_t user) {
  auto* state = reinterpret_cast<CallbackState*>(user);
  if (status != 1) return 0;
  state->inCallback = true;
  for (int i = 0; i < 20000; ++i) {  // 20 s at most
    WriteInfo info{};
    const int32_t result = JQFile_GetWriteInfo(state->writer, &info);
    state->lastInfoResult = result;
    if (result == -1) break;
    jq::SleepMs(1);
  }
  return 0;
}

// The callback may call its own writer's functions; a release by the host
// meanwhile neither waits for the writer thread's callback nor lets its
// calls in again.
TEST(HandleLifetime, WriterReleasedWhileItsCallbackCallsIt) {
  TempDir dir;
  CallbackState state;
  JQWriterHandle writer = JQFile_InitWriter();
  state.writer = writer;
  ASSERT_EQ(JQFile_RegWriteFileCB(writer, &PollUntilReleased, reinterpret_cast<uintptr_t>(&state)),
            0);
  ASSERT_EQ(JQFile_StartWrite(writer, dir.File("a.mp6").c_str()), 0);
  ASSERT_EQ(Input(writer, Frame(14, 0)), 0);
  ASSERT_TRUE(Eventually([&] { return state.inCallback.load(); }));
  EXPECT_EQ(JQFile_ReleaseWriter(writer), 0);
  EXPECT_EQ(state.lastInfoResult.load(), -1);
}

// A handle used after its release, once a new handle holds its slot (and,
// as the allocator reuses memory at once, likely its object's address):
// every call answers -1 and the new owner sees nothing of it.
TEST(HandleLifetime, ReleasedReaderNeverReachesTheNextOwner) {
  TempDir dir;
  const std::string path = dir.File("a.mp6");
  jq::test::WriteFileBytes(path, RecordingFiles()[0].bytes);
  JQReaderHandle stale = JQFile_InitReader();
  ASSERT_EQ(JQFile_ReleaseReader(stale), 0);
  JQReaderHandle owner = nullptr;
  for (size_t i = 0; i < 4 * jq::HandleSlotCount() && owner == nullptr; ++i) {
    JQReaderHandle reader = JQFile_InitReader();
    ASSERT_NE(reader, stale);
    if (jq::HandleSlotIndex(reinterpret_cast<jq::HandleValue>(reader)) ==
        jq::HandleSlotIndex(reinterpret_cast<jq::HandleValue>(stale))) {
      owner = reader;
    } else {
      JQFile_ReleaseReader(reader);
    }
  }
  ASSERT_NE(owner, nullptr);
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  ASSERT_EQ(JQFile_OpenFile(owner, paths, 1, &seconds), 0);
  FrameInfo info{};
  ASSERT_EQ(JQFile_GetNextFrame(owner, &info), 0);
  EXPECT_EQ(JQFile_CloseFile(stale), -1);
  EXPECT_EQ(JQFile_SeekToSecond(stale, 5), -1);
  EXPECT_EQ(JQFile_ReleaseReader(stale), -1);
  // The owner reads on from where it was.
  ASSERT_EQ(JQFile_GetNextFrame(owner, &info), 0);
  const jq::test::ReadBack whole = jq::test::ReadThroughReader(path);
  ASSERT_GE(whole.records.size(), 2u);
  EXPECT_EQ(Bytes(info.data, info.data + info.length), whole.records[1]);
  EXPECT_EQ(JQFile_ReleaseReader(owner), 0);
}

TEST(HandleLifetime, ReleasedWriterNeverWritesIntoTheNextOwnersFile) {
  TempDir dir;
  JQWriterHandle stale = JQFile_InitWriter();
  ASSERT_EQ(JQFile_ReleaseWriter(stale), 0);
  JQWriterHandle owner = nullptr;
  for (size_t i = 0; i < 4 * jq::HandleSlotCount() && owner == nullptr; ++i) {
    JQWriterHandle writer = JQFile_InitWriter();
    ASSERT_NE(writer, stale);
    if (jq::HandleSlotIndex(reinterpret_cast<jq::HandleValue>(writer)) ==
        jq::HandleSlotIndex(reinterpret_cast<jq::HandleValue>(stale))) {
      owner = writer;
    } else {
      JQFile_ReleaseWriter(writer);
    }
  }
  ASSERT_NE(owner, nullptr);
  jq::test::NotificationLog log;
  ASSERT_EQ(JQFile_RegWriteFileCB(owner, &jq::test::NotificationLog::Callback, log.user()), 0);
  const std::string path = dir.File("owner.mp6");
  ASSERT_EQ(JQFile_StartWrite(owner, path.c_str()), 0);
  for (uint32_t n = 0; n < 50; ++n) {
    ASSERT_EQ(Input(owner, Frame(n % 25 == 0 ? 14 : 11, n)), 0);
    EXPECT_EQ(Input(stale, Frame(11, 1000 + n)), -1);
  }
  EXPECT_EQ(JQFile_StartWrite(stale, dir.File("stale.mp6").c_str()), -1);
  EXPECT_EQ(JQFile_StopWrite(stale), -1);
  EXPECT_EQ(JQFile_ReleaseWriter(stale), -1);
  ASSERT_EQ(JQFile_StopWrite(owner), 0);
  ASSERT_TRUE(log.WaitFor(2, path));
  EXPECT_EQ(JQFile_ReleaseWriter(owner), 0);
  const jq::test::ReadBack back = jq::test::ReadThroughReader(path);
  ASSERT_EQ(back.records.size(), 50u);
  for (uint32_t n = 0; n < 50; ++n) EXPECT_EQ(back.records[n], Frame(n % 25 == 0 ? 14 : 11, n));
  EXPECT_FALSE(jq::test::FileExists(dir.File("stale.mp6")));
}

// 4 threads creating and releasing readers, at most 512 alive: the
// registry holds slots for what was alive at once, and churn alone adds
// nothing. Each churn creates 5,120 handles, so a registry that did not
// reuse released slots would pass the bound in the first; how many are
// alive at once at the peak depends on the scheduling, so a second churn
// may grow the table, but never past the bound.
TEST(HandleLifetime, ChurnKeepsTheRegistryBoundedByTheHandlesAlive) {
  auto churn = [] {
    std::vector<std::unique_ptr<CTestThread>> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t) {
      threads.push_back(std::make_unique<CTestThread>([&] {
        for (int round = 0; round < 10; ++round) {
          std::vector<JQReaderHandle> readers;
          for (int i = 0; i < 128; ++i) {
            readers.push_back(JQFile_InitReader());
            if (readers.back() == nullptr) ++failed;
          }
          for (JQReaderHandle reader : readers) {
            if (JQFile_ReleaseReader(reader) != 0) ++failed;
          }
        }
      }));
    }
    threads.clear();
    return failed.load();
  };
  // 64 bytes a slot, at most 4 slots a handle alive at the peak.
  const size_t bound =
      std::max<size_t>(jq::HandleRegistryBytes(), 4 * 512 * jq::kHandleSlotBytes + 4096);
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(churn(), 0);
    EXPECT_LE(jq::HandleRegistryBytes(), bound);
  }
}

}  // namespace
