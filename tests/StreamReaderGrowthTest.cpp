// Stream files that a recorder is still writing, read through the public
// functions: a record cut at the growing end, growth and then backward
// reading, seeks from one thread while another reads, and a preallocated
// file with a long zero tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "JQReadWriterSDK.h"
#include "platform/Sync.h"
#include "support/Records.h"
#include "support/StreamImage.h"
#include "support/TestThread.h"

namespace {

using jq::test::Bytes;
using jq::test::KeyFrame;
using jq::test::PFrame;
using jq::test::streams::Concat;
using jq::test::streams::VideoFrames;

using Numbers = std::vector<uint32_t>;

constexpr int32_t kEnd = -10;

void AppendToFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// True when `frame` holds a whole record as the test files build them: the
// start code, the length, and the payload derived from the frame number.
bool HoldsARecord(const FrameInfo& frame) {
  const uint8_t* p = frame.data;
  if (p == nullptr || frame.length < 12 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  const uint32_t payload = Le32(p + 4);
  if (payload + 12 != frame.length) return false;
  const uint32_t frameNo = Le32(p + 8);
  for (uint32_t i = 0; i < payload; ++i) {
    if (p[12 + i] != static_cast<uint8_t>(0x80 | ((frameNo * 7 + i) & 0x7F))) return false;
  }
  return true;
}

// One reader handle on a list of stream files.
class Reader {
 public:
  Reader() : handle_(JQFile_InitReader()) {}
  ~Reader() { JQFile_ReleaseReader(handle_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int32_t Open(const std::vector<std::string>& paths) {
    std::vector<const char*> raw;
    for (const std::string& p : paths) raw.push_back(p.c_str());
    uint32_t seconds = 0;
    return JQFile_OpenFile(handle_, raw.data(), static_cast<int32_t>(raw.size()), &seconds);
  }

  // Reads until a result other than 0 (missing-frame reports included):
  // the frame numbers delivered, then that result as the last element's
  // code in `*last`. Every frame must hold its whole record.
  Numbers ReadToEnd(int32_t* last, size_t limit = 10000) {
    Numbers numbers;
    for (size_t i = 0; i < limit; ++i) {
      FrameInfo frame = {};
      const int32_t code = JQFile_GetNextFrame(handle_, &frame);
      if (code != 0) {
        *last = code;
        return numbers;
      }
      EXPECT_TRUE(HoldsARecord(frame)) << "after frame " << (numbers.empty() ? 0 : numbers.back());
      numbers.push_back(Le32(frame.data + 8));
    }
    *last = 0;
    return numbers;
  }

  JQReaderHandle handle() const { return handle_; }

 private:
  JQReaderHandle handle_;
};

Numbers Range(uint32_t first, uint32_t last) {
  Numbers v;
  for (uint32_t n = first; n <= last; ++n) v.push_back(n);
  return v;
}

class StreamReaderGrowthTest : public ::testing::Test {
 protected:
  jq::test::streams::StreamFiles files;
};

// The recorder has written only the first bytes of a record when the
// reader reaches the end: the end is answered, and once the recorder has
// completed the record and gone on, the record and those after it are
// delivered, with no frame number reported missing.
TEST_F(StreamReaderGrowthTest, RecordCutAtTheGrowingEndIsDeliveredOnceWhole) {
  const Bytes cutRecord = KeyFrame(10, 300000);
  for (size_t cut : {size_t{5}, size_t{12}, size_t{200}, size_t{290000}}) {
    SCOPED_TRACE(cut);
    const std::string path = files.Write(
        "live" + std::to_string(cut) + ".264",
        Concat({VideoFrames(0, 10, 5), Bytes(cutRecord.begin(), cutRecord.begin() + cut)}));
    Reader reader;
    ASSERT_EQ(reader.Open({path}), 0);
    int32_t last = 0;
    EXPECT_EQ(reader.ReadToEnd(&last), Range(0, 9));
    EXPECT_EQ(last, kEnd);
    // Asked again before the recorder went on: still the end.
    EXPECT_EQ(reader.ReadToEnd(&last), Numbers{});
    EXPECT_EQ(last, kEnd);

    AppendToFile(path,
                 Concat({Bytes(cutRecord.begin() + cut, cutRecord.end()), VideoFrames(11, 9, 5)}));
    EXPECT_EQ(reader.ReadToEnd(&last), Range(10, 19));
    EXPECT_EQ(last, kEnd);
  }
}

// A recorder writes records in pieces of any size while the reader follows
// it, polling at the end: every record is delivered once, in order, and no
// frame number is reported missing.
TEST_F(StreamReaderGrowthTest, FollowingARecorderDeliversEveryRecord) {
  constexpr uint32_t kFrames = 600;
  Bytes all;
  size_t atOpen = 0;  // inside frame 3: the open sees a span
  for (uint32_t n = 0; n < kFrames; ++n) {
    if (n == 3) atOpen = all.size() + 5;
    jq::test::Append(all,
                     n % 25 == 0 ? KeyFrame(n, 20000 + n * 7) : PFrame(n, 100 + (n * 977) % 9000));
  }
  const std::string path = files.Write("follow.264", Bytes(all.begin(), all.begin() + atOpen));
  Reader reader;
  ASSERT_EQ(reader.Open({path}), 0);

  std::atomic<bool> written{false};
  Numbers numbers;
  {
    jq::test::CTestThread recorder([&] {
      uint32_t x = 7;
      for (size_t at = atOpen; at < all.size();) {
        x = x * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(all.size() - at, 1 + (x >> 8) % 6000);
        AppendToFile(path, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                 all.begin() + static_cast<std::ptrdiff_t>(at + piece)));
        at += piece;
        if ((x >> 20) % 4 == 0) jq::SleepMs(1);
      }
      written.store(true);
    });
    for (;;) {
      const bool wasWritten = written.load();
      int32_t last = 0;
      const Numbers more = reader.ReadToEnd(&last);
      numbers.insert(numbers.end(), more.begin(), more.end());
      ASSERT_EQ(last, kEnd);
      if (wasWritten) break;
    }
  }
  EXPECT_EQ(numbers, Range(0, kFrames - 1));
}

// The last file of a list is being written from its stream header on: the
// reader meets it with only part of the header, or the header and part of
// the first record.
TEST_F(StreamReaderGrowthTest, GrowingLastFileThatOpensWithAStreamHeader) {
  const Bytes next = Concat({jq::test::StreamHeaderBytes(2, 2, 0x1234), VideoFrames(10, 10, 5)});
  for (size_t cut : {size_t{0}, size_t{10}, size_t{16}, size_t{21}, size_t{40}}) {
    SCOPED_TRACE(cut);
    const std::string a = files.Write("a" + std::to_string(cut) + ".264", VideoFrames(0, 10, 5));
    const std::string b = files.Write("b" + std::to_string(cut) + ".264", next);
    Reader reader;
    // The span is taken from the last file whole; then it is cut, as it was
    // when its recorder began it.
    ASSERT_EQ(reader.Open({a, b}), 0);
    std::filesystem::resize_file(b, cut);
    int32_t last = 0;
    EXPECT_EQ(reader.ReadToEnd(&last), Range(0, 9));
    EXPECT_EQ(last, kEnd);
    EXPECT_EQ(reader.ReadToEnd(&last), Numbers{});
    AppendToFile(b, Bytes(next.begin() + cut, next.end()));
    EXPECT_EQ(reader.ReadToEnd(&last), Range(10, 19));
    EXPECT_EQ(last, kEnd);
  }
}

// A one-file list read to its end, then grown and read again, and then read
// backward: the end is the end of the file each time, and backward reading
// walks the key frames down to the first and ends there, as on the same
// file whole from the start.
TEST_F(StreamReaderGrowthTest, GrowthThenBackwardReadsAsAWholeFileDoes) {
  const Bytes atOpen = VideoFrames(0, 20, 5);
  const Bytes grown = VideoFrames(20, 30, 5);
  const Bytes grownAgain = VideoFrames(50, 5, 5);
  const std::string path = files.Write("live.264", atOpen);
  const std::string whole = files.Write("whole.264", Concat({atOpen, grown, grownAgain}));

  Reader reader;
  ASSERT_EQ(reader.Open({path}), 0);
  int32_t last = 0;
  EXPECT_EQ(reader.ReadToEnd(&last), Range(0, 19));
  EXPECT_EQ(last, kEnd);
  AppendToFile(path, grown);
  EXPECT_EQ(reader.ReadToEnd(&last), Range(20, 49));
  EXPECT_EQ(last, kEnd);
  // And a second growth, after more calls at the end.
  EXPECT_EQ(reader.ReadToEnd(&last), Numbers{});
  AppendToFile(path, grownAgain);
  EXPECT_EQ(reader.ReadToEnd(&last), Range(50, 54));
  EXPECT_EQ(last, kEnd);

  const Numbers keysDown = {45, 40, 35, 30, 25, 20, 15, 10, 5, 0};
  ASSERT_EQ(JQFile_SetReadOrder(reader.handle(), 0), 0);
  EXPECT_EQ(reader.ReadToEnd(&last), keysDown);
  EXPECT_EQ(last, kEnd);
  // Looping is off: the start stays the start.
  EXPECT_EQ(reader.ReadToEnd(&last), Numbers{});
  EXPECT_EQ(last, kEnd);
  uint32_t durationMs = 0, size = 0, positionMs = 99;
  EXPECT_EQ(JQFile_GetFileInfo(reader.handle(), &durationMs, &size), 0);
  EXPECT_EQ(JQFile_GetPosition(reader.handle(), &positionMs), 0);
  EXPECT_EQ(positionMs, 0u);
  // Forward again from the start.
  ASSERT_EQ(JQFile_SetReadOrder(reader.handle(), 1), 0);
  ASSERT_EQ(JQFile_SeekToSecond(reader.handle(), 0), 0);
  EXPECT_EQ(reader.ReadToEnd(&last), Range(0, 54));
  EXPECT_EQ(last, kEnd);

  // The same file whole from the start, read forward to its end and then
  // backward.
  Reader wholeReader;
  ASSERT_EQ(wholeReader.Open({whole}), 0);
  EXPECT_EQ(wholeReader.ReadToEnd(&last), Range(0, 54));
  EXPECT_EQ(last, kEnd);
  ASSERT_EQ(JQFile_SetReadOrder(wholeReader.handle(), 0), 0);
  EXPECT_EQ(wholeReader.ReadToEnd(&last), keysDown);
  EXPECT_EQ(last, kEnd);
}

// The growth of the last file of a list is read there, and backward reading
// then walks back across the list.
TEST_F(StreamReaderGrowthTest, GrowthOfTheLastFileOfAListIsReadThere) {
  const std::string a = files.Write("a.264", VideoFrames(0, 10, 5));
  const std::string b = files.Write("b.264", VideoFrames(10, 10, 5));
  Reader reader;
  ASSERT_EQ(reader.Open({a, b}), 0);
  int32_t last = 0;
  EXPECT_EQ(reader.ReadToEnd(&last), Range(0, 19));
  EXPECT_EQ(last, kEnd);
  AppendToFile(b, VideoFrames(20, 10, 5));
  EXPECT_EQ(reader.ReadToEnd(&last), Range(20, 29));
  ASSERT_EQ(JQFile_SetReadOrder(reader.handle(), 0), 0);
  EXPECT_EQ(reader.ReadToEnd(&last), (Numbers{20, 15, 10, 5, 0}));
  EXPECT_EQ(last, kEnd);
}

// One thread reads a list while another seeks it by fraction and by second
// and switches the order and key-frames-only mode. Every frame delivered
// holds its whole record; the reading thread looks at a frame's bytes only
// when no call of the other thread came between (the frame stays valid
// until the next call on the handle, from whichever thread).
TEST_F(StreamReaderGrowthTest, SeeksFromAnotherThreadWhileReading) {
  const std::string a = files.Write("a.264", VideoFrames(0, 300, 10, 3000, 700));
  const std::string b = files.Write("b.264", VideoFrames(300, 300, 10, 3000, 700));
  Reader reader;
  ASSERT_EQ(reader.Open({a, b}), 0);
  const JQReaderHandle handle = reader.handle();

  jq::CLock checking;              // held by the reader thread while it checks a frame
  std::atomic<uint64_t> calls{0};  // calls of the seeking thread that have returned
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> checked{0};
  {
    jq::test::CTestThread seeker([&] {
      uint32_t x = 12345;
      while (!done.load()) {
        x = x * 1103515245u + 12345u;
        jq::CScopedLock hold(checking);
        switch ((x >> 16) % 5) {
          case 0:
            JQFile_SetPosition(handle, static_cast<float>((x >> 8) % 100) / 100.0f);
            break;
          case 1:
            JQFile_SeekToSecond(handle, (x >> 8) % 30);
            break;
          case 2:
            JQFile_SetReadOrder(handle, (x >> 8) & 1);
            break;
          case 3:
            JQFile_SetReadKeyFrame(handle, (x >> 9) & 1);
            break;
          default: {
            uint32_t ms = 0;
            JQFile_GetPosition(handle, &ms);
          }
        }
        calls.fetch_add(1);
        // Room for the reader to get a frame in between, however the two
        // threads are scheduled.
        if ((x >> 20) % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    // Reads until a few hundred frames came with no seek in between, or a
    // bound on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0;
         i < 4000 || (checked.load() < 200 && std::chrono::steady_clock::now() < deadline); ++i) {
      const uint64_t before = calls.load();
      FrameInfo frame = {};
      const int32_t code = JQFile_GetNextFrame(handle, &frame);
      if (code != 0) continue;
      jq::CScopedLock hold(checking);
      if (calls.load() != before) continue;
      checked.fetch_add(1);
      if (!HoldsARecord(frame)) bad.fetch_add(1);
    }
    done.store(true);
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(checked.load(), 0);
  EXPECT_GT(calls.load(), 0u);
}

// A preallocated stream file that its recorder filled with five records
// only: zeros follow to 4 GiB (a sparse file), and the last record's length
// is damaged. The open takes no time for the zeros, and reports the span up
// to the last record, whose frames are delivered.
TEST_F(StreamReaderGrowthTest, ZeroTailOfAPreallocatedFile) {
  Bytes damaged = PFrame(4);
  jq::test::PutLe32(damaged, 4, 0x00123456);
  const std::string path =
      files.Write("prealloc.264", Concat({KeyFrame(0), PFrame(1), PFrame(2), PFrame(3), damaged}));
  std::error_code error;
  std::filesystem::resize_file(path, 4ull << 30, error);
  if (error) GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();

  Reader reader;
  const auto start = std::chrono::steady_clock::now();
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  ASSERT_EQ(JQFile_OpenFile(reader.handle(), paths, 1, &seconds), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  uint32_t durationMs = 0, size = 0;
  ASSERT_EQ(JQFile_GetFileInfo(reader.handle(), &durationMs, &size), 0);
  EXPECT_EQ(durationMs, 160u);  // frame 4 at 25 frames a second
  EXPECT_EQ(seconds, 1u);

  for (uint32_t n = 0; n < 4; ++n) {
    FrameInfo frame = {};
    ASSERT_EQ(JQFile_GetNextFrame(reader.handle(), &frame), 0);
    EXPECT_TRUE(HoldsARecord(frame));
    EXPECT_EQ(Le32(frame.data + 8), n);
    EXPECT_EQ(frame.timestampMs, n * 40);
  }
}

// The last file of a list has a zero tail longer than the 3 MiB where the
// end of the span is looked for: the span ends at its last record, and the
// file stays in the list.
TEST_F(StreamReaderGrowthTest, ZeroTailOfTheLastFileOfAList) {
  const std::string a = files.Write("a.264", VideoFrames(0, 10, 5));
  const std::string b =
      files.Write("b.264", Concat({jq::test::StreamHeaderBytes(2, 2, 0), VideoFrames(10, 15, 5)}));
  std::filesystem::resize_file(b, 5u << 20);
  Reader reader;
  ASSERT_EQ(reader.Open({a, b}), 0);
  uint32_t durationMs = 0, size = 0;
  ASSERT_EQ(JQFile_GetFileInfo(reader.handle(), &durationMs, &size), 0);
  EXPECT_EQ(durationMs, 24u * 40);
  int32_t last = 0;
  EXPECT_EQ(reader.ReadToEnd(&last), Range(0, 24));
  EXPECT_EQ(last, kEnd);
}

}  // namespace
