// A recording process killed at a random moment leaves a file that opens:
// every frame read back is one that was pushed, in order, and every frame
// that the sidecar index names is there.
//
// The test binary runs itself again as the recording child: with the
// variable below set, the child records into that path until it is killed,
// before the test framework starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ContainerWriterTestSupport.h"
#include "JQReadWriterSDK.h"
#include "MediaWriterTestSupport.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::AudioFrame;
using test::Bytes;

constexpr const char* kChildVariable = "JQ_WRITER_CRASH_CHILD";
constexpr uint32_t kMaxFrames = 200000;

// Frame n of the recording: a key frame every 25, audio after every 7th.
Bytes VideoFrame(uint32_t n) {
  return n % 25 == 0 ? test::KeyFrame(n, 500 + n % 113) : test::PFrame(n, 30 + n % 71);
}
bool HasAudioAfter(uint32_t n) { return n % 7 == 3; }

// The records in the order the file holds them, as many as `count`; the
// first key frame is frame 0, so frame numbers need no rebasing.
std::vector<Bytes> ExpectedRecords(size_t count) {
  std::vector<Bytes> out;
  for (uint32_t n = 0; out.size() < count; ++n) {
    out.push_back(VideoFrame(n));
    if (HasAudioAfter(n) && out.size() < count) out.push_back(AudioFrame(n, 24));
  }
  return out;
}

[[noreturn]] void RecordUntilKilled(const std::string& path) {
  JQWriterHandle writer = JQFile_InitWriter();
  JQFile_SetCacheBufferSize(writer, 64 << 20);
  JQFile_StartWrite(writer, path.c_str());
  for (uint32_t n = 0; n < kMaxFrames; ++n) {
    const Bytes video = VideoFrame(n);
    JQFile_InputFrame(writer, video.data(), static_cast<int32_t>(video.size()), 2);
    if (HasAudioAfter(n)) {
      const Bytes audio = AudioFrame(n, 24);
      JQFile_InputFrame(writer, audio.data(), static_cast<int32_t>(audio.size()), 9);
    }
    // Paced well below the disk's speed, so that the cache never discards.
    if (n % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Runs before the test framework: the child never returns into it.
const bool kIsChild = [] {
  const char* path = std::getenv(kChildVariable);
  if (path == nullptr || *path == '\0') return false;
  RecordUntilKilled(path);
}();

pid_t StartRecordingChild(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kChildVariable, path.c_str(), 1);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    execv(self, argv);
    _exit(127);
  }
  return pid;
}

TEST(WriterCrashTest, KilledRecorderLeavesAFileThatReadsBackInOrder) {
  ASSERT_FALSE(kIsChild);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir dir;
    const std::string path = dir.File("crash.mp6");
    const std::string sidecar = dir.File("crash.idx0");
    const pid_t child = StartRecordingChild(path);
    ASSERT_GT(child, 0);
    // Once the first group of entries is out, kill at a random moment.
    const bool started =
        test::Eventually([&] { return test::ReadFileBytes(sidecar).size() >= 160; });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status));

    // What the sidecar names is on disk, byte for byte.
    const std::vector<IndexEntry> named = test::ReadSidecar(sidecar);
    ASSERT_GE(named.size(), 20u);
    ASSERT_EQ(named.size() % 20, 0u);
    test::WrittenFile onDisk;
    onDisk.bytes = test::ReadFileBytes(path);
    for (size_t k = 0; k < named.size(); ++k) {
      EXPECT_EQ(onDisk.RecordAt(named[k]), VideoFrame(static_cast<uint32_t>(k))) << "entry " << k;
    }

    // The reader repairs the file; every record it delivers is the next one
    // pushed, and none that the sidecar named is missing.
    test::ReadBack back = test::ReadThroughReader(path);
    ASSERT_EQ(back.openResult, 0);
    size_t videoRead = 0;
    const std::vector<Bytes> expected = ExpectedRecords(back.records.size());
    for (size_t i = 0; i < back.records.size(); ++i) {
      ASSERT_EQ(back.records[i], expected[i]) << "record " << i;
      if (back.records[i][3] != 13) ++videoRead;
    }
    EXPECT_GE(videoRead, named.size());
  }
}

}  // namespace
}  // namespace jq
