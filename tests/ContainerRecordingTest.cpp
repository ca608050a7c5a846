// Recordings made and played back as a host does it, through the exported
// functions only: frames pushed with JQFile_InputFrame, the file read back
// with JQFile_OpenFile and JQFile_GetNextFrame. Frame numbers jump where a
// camera lost its signal or an encoder restarted; every frame that reached
// the file must come back, at the time of its entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerWriterTestSupport.h"
#include "JQReadWriterSDK.h"
#include "MediaWriterTestSupport.h"
#include "platform/Sync.h"
#include "support/ContainerImage.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;
using test::NotificationLog;

// What came back from a file.
struct Playback {
  uint32_t real = 0;          // video records
  uint32_t placeholders = 0;  // 12-byte stand-ins for missing numbers
  uint32_t audio = 0;
  std::vector<uint32_t> keyTimes;  // times of the key frames
  std::vector<int32_t> failures;   // results other than 0 and the end
  int32_t end = 0;
};

class ContainerRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_ = JQFile_InitReader();
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(JQFile_ReleaseReader(reader_), 0); }

  // Records `frameNos` (a key frame every 25th, audio after every 10th and
  // after the last) through a writer handle into `name`; `extra` is pushed
  // after the frame at `extraAfter`. The cache holds them all: none is
  // discarded.
  std::string Record(const std::string& name, const std::vector<uint32_t>& frameNos,
                     const Bytes& extra = {}, size_t extraAfter = 0, int32_t cacheBytes = 0) {
    const std::string path = dir_.File(name);
    NotificationLog log;
    JQWriterHandle writer = JQFile_InitWriter();
    EXPECT_NE(writer, nullptr);
    if (cacheBytes != 0) {
      EXPECT_EQ(JQFile_SetCacheBufferSize(writer, cacheBytes), 0);
    }
    EXPECT_EQ(JQFile_RegWriteFileCB(writer, &NotificationLog::Callback, log.user()), 0);
    EXPECT_EQ(JQFile_StartWrite(writer, path.c_str()), 0);
    for (size_t i = 0; i < frameNos.size(); ++i) {
      Push(writer, test::Record(i % 25 == 0 ? 14 : 11, frameNos[i], i % 25 == 0 ? 600 : 100), 2);
      if (i % 10 == 9 || i + 1 == frameNos.size()) Push(writer, test::AudioFrame(0, 40), 5);
      if (!extra.empty() && i == extraAfter) Push(writer, extra, 5);
    }
    EXPECT_EQ(JQFile_StopWrite(writer), 0);
    EXPECT_TRUE(log.WaitFor(2, path));
    EXPECT_EQ(JQFile_ReleaseWriter(writer), 0);
    return path;
  }
  static void Push(JQWriterHandle writer, const Bytes& frame, uint32_t param) {
    EXPECT_EQ(JQFile_InputFrame(writer, frame.data(), static_cast<int32_t>(frame.size()), param),
              0);
  }
  int32_t Open(const std::string& path) {
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    return JQFile_OpenFile(reader_, paths, 1, &seconds);
  }

  // Reads until -10 (or `limit` calls).
  Playback Play(size_t limit = 1000000) {
    Playback p;
    for (size_t i = 0; i < limit; ++i) {
      FrameInfo info{};
      const int32_t result = JQFile_GetNextFrame(reader_, &info);
      if (result == -10) {
        p.end = result;
        break;
      }
      if (result != 0) {
        p.failures.push_back(result);
        if (p.failures.size() > 3) break;
        continue;
      }
      if (info.type == 13) {
        ++p.audio;
      } else if (info.length == 12) {
        ++p.placeholders;
      } else {
        ++p.real;
        if (info.type == 14) p.keyTimes.push_back(info.timestampMs);
      }
    }
    return p;
  }

  // The unfinished file the writer of `path` had on disk before it
  // finalized it, with or without its sidecar.
  std::string Unfinished(const std::string& path, const std::string& name, bool sidecar) {
    const Bytes finalized = test::ReadFileBytes(path);
    const uint64_t indexOffset = test::GetLe64(finalized, 56);
    const uint32_t n = test::GetLe32(finalized, 44);
    Bytes data(finalized.begin(), finalized.begin() + static_cast<ptrdiff_t>(indexOffset));
    std::fill(data.begin() + 32, data.begin() + 80, 0);
    const std::string copy = dir_.File(name + ".mp6");
    test::WriteFileBytes(copy, data);
    if (sidecar) {
      const size_t kept = n == 0 ? 0 : 20 * ((n - 1) / 20);
      test::WriteFileBytes(
          dir_.File(name + ".idx0"),
          Bytes(finalized.begin() + static_cast<ptrdiff_t>(indexOffset),
                finalized.begin() + static_cast<ptrdiff_t>(indexOffset + 8 * kept)));
    }
    return copy;
  }

  static std::vector<uint32_t> Run(uint32_t first, uint32_t count) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(first + i);
    return v;
  }
  static std::vector<uint32_t> Join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  test::TempDir dir_;
  JQReaderHandle reader_ = nullptr;
};

TEST_F(ContainerRecordingTest, JumpsAndGapsComeBackWhole) {
  struct Case {
    const char* name;
    std::vector<uint32_t> frameNos;
    uint32_t placeholders;
  } cases[] = {
      {"jump of 1500 after 50 frames", Join(Run(0, 50), Run(1550, 50)), 0},
      {"gap right after the first frame", Join({0}, Run(5, 45)), 4},
      {"exactly 1000 missing", Join(Run(0, 50), Run(1050, 50)), 0},
      {"one below the previous", Join(Run(0, 30), Run(28, 20)), 0},
      {"the same number twice", Join(Run(0, 30), Run(29, 20)), 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string stem = "rec" + std::to_string(i++);
    const std::string path = Record(stem + ".mp6", c.frameNos);
    uint32_t audio = 0;
    for (size_t f = 0; f < c.frameNos.size(); ++f)
      audio += f % 10 == 9 || f + 1 == c.frameNos.size();

    ASSERT_EQ(Open(path), 0) << c.name;
    Playback p = Play();
    EXPECT_EQ(p.real, c.frameNos.size()) << c.name << ", finalized";
    EXPECT_EQ(p.placeholders, c.placeholders) << c.name;
    EXPECT_EQ(p.audio, audio) << c.name << ": the audio after the last frame too";
    EXPECT_EQ(p.end, -10) << c.name;
    EXPECT_TRUE(p.failures.empty()) << c.name;

    // Looping wraps to the first frame at time 0.
    JQFile_SetLoop(reader_, 1);
    Playback twice = Play(2 * (c.frameNos.size() + c.placeholders + audio));
    EXPECT_EQ(twice.real, 2 * c.frameNos.size()) << c.name << ", looping";
    ASSERT_FALSE(twice.keyTimes.empty()) << c.name;
    EXPECT_EQ(twice.keyTimes[twice.keyTimes.size() / 2], 0u) << c.name << ", looping";
    JQFile_SetLoop(reader_, 0);

    // Unfinished, repaired from the sidecar or by the scan: the finalized
    // file again, read the same way, and the same after the write-back.
    const Bytes finalized = test::ReadFileBytes(path);
    for (bool sidecar : {true, false}) {
      const std::string road = stem + (sidecar ? "-side" : "-scan");
      const std::string copy = Unfinished(path, road, sidecar);
      for (int open = 0; open < 2; ++open) {
        ASSERT_EQ(Open(copy), 0) << c.name;
        Playback r = Play();
        EXPECT_EQ(r.real, c.frameNos.size()) << c.name << ", " << road << " open " << open;
        EXPECT_EQ(r.placeholders, c.placeholders) << c.name << ", " << road;
        EXPECT_EQ(r.audio, audio) << c.name << ", " << road;
        JQFile_CloseFile(reader_);
        EXPECT_EQ(test::ReadFileBytes(copy), finalized) << c.name << ", " << road;
      }
    }
  }
}

// A jump of 4950: key frames 0, 25, 5000 and 5025 at the times of entries 0,
// 25, 50 and 75, in every mode and after a seek to the second of each.
TEST_F(ContainerRecordingTest, KeyFramesOnlyAndSeeksAgreeOnTimes) {
  const std::string path = Record("keys.mp6", Join(Run(0, 50), Run(5000, 50)));
  ASSERT_EQ(Open(path), 0);
  const std::vector<uint32_t> times = {0, 1000, 2000, 3000};
  EXPECT_EQ(Play().keyTimes, times);

  JQFile_SetReadKeyFrame(reader_, 1);
  JQFile_SetPosition(reader_, 0.0f);
  Playback keys = Play();
  EXPECT_EQ(keys.keyTimes, times);
  EXPECT_EQ(keys.end, -10);

  JQFile_SetReadKeyFrame(reader_, 0);
  JQFile_SetReadOrder(reader_, 0);
  JQFile_SetPosition(reader_, 100.0f);
  std::vector<uint32_t> backward(times.rbegin(), times.rend());
  EXPECT_EQ(Play().keyTimes, backward);

  JQFile_SetReadOrder(reader_, 1);
  for (uint32_t second = 0; second < 4; ++second) {
    ASSERT_EQ(JQFile_SeekToSecond(reader_, second), 0);
    FrameInfo info{};
    ASSERT_EQ(JQFile_GetNextFrame(reader_, &info), 0);
    EXPECT_EQ(info.type, 14);
    EXPECT_EQ(info.timestampMs, second * 1000);
    uint32_t position = 1;
    ASSERT_EQ(JQFile_GetPosition(reader_, &position), 0);
    EXPECT_EQ(position, second * 1000);
  }
}

// A 70 MiB audio record is beyond what forward reading takes in one record:
// it costs one -7, and reading goes on after it. (This library's writer
// refuses such a record; another writer made this file.)
TEST_F(ContainerRecordingTest, AnOversizedRecordIsPassedOverOnce) {
  test::ContainerImage image;
  image.AddKey(0);
  image.AddRaw(test::AudioFrame(0, 70u * 1024 * 1024));
  image.AddP(1);
  image.AddP(2);
  image.AddAudio();
  const std::string path = dir_.File("huge.mp6");
  test::WriteFileBytes(path, image.Finalized());
  ASSERT_EQ(Open(path), 0);
  Playback p = Play();
  EXPECT_EQ(p.real, 3u);
  EXPECT_EQ(p.failures, std::vector<int32_t>{-7});
  EXPECT_EQ(p.audio, 1u);  // the one after the last frame
  EXPECT_EQ(p.end, -10);
}

// Another writer left an unfinished file with a video record of 2.1 MiB,
// too large for an entry: the scan gives it a filler and goes on, forward
// reading delivers it whole, key-frame reading passes over it.
TEST_F(ContainerRecordingTest, ARecordTooLargeForAnEntryIsRepairedPastAndDelivered) {
  test::ContainerImage image;
  image.AddFrames(30, 10, true);
  const uint32_t bigPayload = 2200000;
  image.AddRaw(test::Record(11, 33, bigPayload));  // after a gap of 3
  image.AddAudio();
  for (uint32_t n = 34; n <= 63; ++n) {
    image.AddVideo(n % 10 == 0 ? 14 : 11, n, 100);
    image.AddAudio();
  }
  const std::string path = dir_.File("other.mp6");
  test::WriteFileBytes(path, image.Unfinished());

  for (int open = 0; open < 2; ++open) {  // repaired, then as written back
    ASSERT_EQ(Open(path), 0);
    uint32_t durationMs = 0, size = 0;
    ASSERT_EQ(JQFile_GetFileInfo(reader_, &durationMs, &size), 0);
    EXPECT_EQ(durationMs, 64u * 40);
    uint32_t longest = 0, bigAt = 0;
    uint32_t real = 0, audio = 0, placeholders = 0, last = 0;
    for (;;) {
      FrameInfo info{};
      const int32_t result = JQFile_GetNextFrame(reader_, &info);
      if (result != 0) {
        EXPECT_EQ(result, -10);
        break;
      }
      if (info.type == 13) {
        ++audio;
        continue;
      }
      if (info.length == 12) {
        ++placeholders;
        continue;
      }
      ++real;
      if (info.length > longest) {
        longest = info.length;
        bigAt = info.timestampMs;
      }
      last = info.timestampMs;
    }
    EXPECT_EQ(real, 61u) << open;
    EXPECT_EQ(placeholders, 3u) << open;
    EXPECT_EQ(audio, 61u) << open;
    EXPECT_EQ(longest, bigPayload + 12) << open;
    EXPECT_EQ(bigAt, 33u * 40) << open;
    EXPECT_EQ(last, 63u * 40) << open;

    JQFile_SetReadKeyFrame(reader_, 1);
    JQFile_SetPosition(reader_, 0.0f);
    EXPECT_EQ(Play().keyTimes, (std::vector<uint32_t>{0, 400, 800, 1600, 2000, 2400}));
    JQFile_SetReadKeyFrame(reader_, 0);
    JQFile_CloseFile(reader_);
  }
}

// Writers at full rate with the smallest cache: whenever a writer thread
// falls behind, the cache discards a run of frames and the frame numbers in
// the file jump by as much (how far depends on the machine's load). Every
// video record a file holds comes back.
// One writer handle pushing frames as fast as it can.
struct BusyWriter {
  static constexpr uint32_t kFrames = 3000;
  std::string path;
  bool stopped = false;

  static void Run(void* arg) {
    auto* self = static_cast<BusyWriter*>(arg);
    NotificationLog log;
    JQWriterHandle writer = JQFile_InitWriter();
    JQFile_RegWriteFileCB(writer, &NotificationLog::Callback, log.user());
    JQFile_StartWrite(writer, self->path.c_str());
    for (uint32_t n = 0; n < kFrames; ++n) {
      const Bytes frame = test::Record(n % 25 == 0 ? 14 : 11, n, n % 25 == 0 ? 6000 : 2000);
      JQFile_InputFrame(writer, frame.data(), static_cast<int32_t>(frame.size()), 2);
    }
    JQFile_StopWrite(writer);
    self->stopped = log.WaitFor(2);
    JQFile_ReleaseWriter(writer);
  }
};

TEST_F(ContainerRecordingTest, FilesOfDiscardingWritersReadBackWhole) {
  constexpr int kWriters = 6;
  BusyWriter busy[kWriters];
  CThread threads[kWriters];
  std::vector<std::string> paths;
  for (int w = 0; w < kWriters; ++w) {
    busy[w].path = dir_.File("busy" + std::to_string(w) + ".mp6");
    paths.push_back(busy[w].path);
    ASSERT_TRUE(threads[w].Start(&BusyWriter::Run, &busy[w]));
  }
  for (int w = 0; w < kWriters; ++w) {
    threads[w].Join();
    ASSERT_TRUE(busy[w].stopped) << w;
  }

  for (const std::string& path : paths) {
    const test::WrittenFile file = test::ReadWritten(path);
    ASSERT_TRUE(file.HasHeader());
    ASSERT_EQ(Open(path), 0);
    Playback p = Play();
    EXPECT_EQ(p.real, file.header.videoCount) << path;
    EXPECT_EQ(p.end, -10);
    EXPECT_TRUE(p.failures.empty());
  }
}

}  // namespace
}  // namespace jq
