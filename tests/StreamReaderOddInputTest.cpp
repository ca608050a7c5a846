// Stream files that lie or change under the reader: a length beyond any
// frame, a file that a recorder still writes, a start code inside the
// payload of a torn last record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/FrameHeader.h"
#include "stream/StreamReader.h"
#include "support/Records.h"
#include "support/StreamImage.h"

namespace jq {
namespace {

using test::Bytes;
using test::KeyFrame;
using test::PFrame;
using test::streams::Concat;
using test::streams::Delivery;
using test::streams::FrameNumbers;
using test::streams::ReadAll;
using test::streams::VideoFrames;

using Numbers = std::vector<uint32_t>;

constexpr uint16_t kNoReports = 4;

Numbers Range(uint32_t first, uint32_t last) {
  Numbers v;
  for (uint32_t n = first; n <= last; ++n) v.push_back(n);
  return v;
}

void AppendToFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class StreamReaderOddInputTest : public ::testing::Test {
 protected:
  void OpenPaths(const std::vector<std::string>& paths) {
    std::vector<const char*> raw;
    for (const std::string& p : paths) raw.push_back(p.c_str());
    uint32_t seconds = 0;
    ASSERT_EQ(reader.OpenList(raw.data(), static_cast<int32_t>(raw.size()), &seconds), 0);
  }

  test::streams::StreamFiles files;
  CStreamReader reader;
};

// A key frame header whose length says 100 MiB, in a file that is long
// enough (a hole after the records) for it to fit: it is damage, not a frame
// to allocate and read 100 MiB for. Reading goes on with the records after
// its start code.
TEST_F(StreamReaderOddInputTest, RecordLongerThanAnyFrameIsPassedOver) {
  Bytes lying = KeyFrame(2, 0);
  test::PutLe32(lying, 4, 100u * 1024 * 1024);
  const std::string path =
      files.Write("a.264", Concat({KeyFrame(0), PFrame(1), lying, VideoFrames(3, 7, 10)}));
  const uint64_t tailAt = std::filesystem::file_size(path) + 101u * 1024 * 1024;
  std::filesystem::resize_file(path, tailAt);
  AppendToFile(path, PFrame(10));
  OpenPaths({path});

  std::vector<Delivery> all = ReadAll(reader, kNoReports);
  Numbers expected = {0, 1};
  for (uint32_t n : Range(3, 10)) expected.push_back(n);
  EXPECT_EQ(FrameNumbers(all), expected);
  for (const Delivery& d : all) EXPECT_LE(d.length, kMaxUnindexedRecordSize) << d;
  EXPECT_EQ(all.back().code, -10);
}

// A recorder still writes the file: its last record is cut short at the
// open, and more records follow while it is read.
TEST_F(StreamReaderOddInputTest, FileThatGrowsWhileReadIsReadToItsNewEnd) {
  const Bytes later = VideoFrames(26, 5, 10);
  Bytes atOpen = Concat({VideoFrames(0, 26, 10), Bytes(later.begin(), later.begin() + 40)});
  const std::string path = files.Write("live.264", atOpen);
  OpenPaths({path});
  std::vector<Delivery> first = ReadAll(reader, kNoReports, 3);
  EXPECT_EQ(FrameNumbers(first), Range(0, 2));

  AppendToFile(path, Bytes(later.begin() + 40, later.end()));
  std::vector<Delivery> rest = ReadAll(reader, kNoReports);
  EXPECT_EQ(FrameNumbers(rest), Range(3, 30));
  EXPECT_EQ(rest.back().code, -10);
}

TEST_F(StreamReaderOddInputTest, SeekFindsAKeyFrameWrittenAfterTheOpen) {
  const Bytes atOpen = VideoFrames(0, 10, 10);  // key frame 0, then 1 ... 9
  const std::string path = files.Write("live.264", atOpen);
  OpenPaths({path});
  AppendToFile(path, VideoFrames(10, 10, 10));
  // Inside frame 5: the walk passes 6 ... 9 and reaches the new key frame.
  const uint32_t inFive = 612 + 4 * 112 + 50;
  EXPECT_EQ(reader.SeekToOffset(inFive), 0);
  std::vector<Delivery> next = ReadAll(reader, kNoReports, 2);
  EXPECT_EQ(FrameNumbers(next), (Numbers{10, 11}));
}

// The last record of the first file is torn; its payload holds bytes that
// read as a record header. The search after the torn record takes no
// boundary whose record doesn't end at another one or at the end of the
// file, and so moves on to the next file.
TEST_F(StreamReaderOddInputTest, StartCodeInsideATornPayloadIsNoFrame) {
  Bytes torn = KeyFrame(10, 5000);
  Bytes fake = PFrame(77, 50);
  std::copy(fake.begin(), fake.end(), torn.begin() + 12 + 100);
  // Two fakes: one followed by payload bytes, one running past the end.
  Bytes runsOver = PFrame(78, 4000);
  std::copy(runsOver.begin(), runsOver.begin() + 12, torn.begin() + 12 + 600);
  torn.resize(2000);
  const std::string a = files.Write("a.264", Concat({VideoFrames(0, 10, 10), torn}));
  const std::string b = files.Write("b.264", VideoFrames(11, 5, 10));
  OpenPaths({a, b});

  std::vector<Delivery> all = ReadAll(reader, kNoReports);
  Numbers expected = Range(0, 9);
  for (uint32_t n : Range(11, 15)) expected.push_back(n);
  EXPECT_EQ(FrameNumbers(all), expected);
  EXPECT_EQ(all.back().code, -10);
}

// A record found by a search that is whole and ends at the next record, or
// at the end of the file, is taken.
TEST_F(StreamReaderOddInputTest, SearchTakesARecordThatEndsAtABoundaryOrTheFileEnd) {
  Bytes torn = KeyFrame(5, 5000);
  torn.resize(300);
  const std::string a =
      files.Write("a.264", Concat({VideoFrames(0, 5, 10), torn, PFrame(6), PFrame(7)}));
  OpenPaths({a});
  EXPECT_EQ(FrameNumbers(ReadAll(reader, kNoReports)), (Numbers{0, 1, 2, 3, 4, 6, 7}));
}

}  // namespace
}  // namespace jq
