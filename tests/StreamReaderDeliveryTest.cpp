#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stream/StreamReader.h"
#include "support/Records.h"
#include "support/StreamImage.h"

namespace jq {
namespace {

using test::Append;
using test::AudioFrame;
using test::Bytes;
using test::ExtendedRecord;
using test::KeyFrame;
using test::PFrame;
using test::StreamHeaderBytes;
using test::streams::Concat;
using test::streams::Delivery;
using test::streams::FrameNumbers;
using test::streams::ReadAll;
using test::streams::VideoFrames;

using Numbers = std::vector<uint32_t>;

class StreamReaderDeliveryTest : public ::testing::Test {
 protected:
  int32_t OpenList(const std::vector<std::string>& paths) {
    std::vector<const char*> raw;
    for (const std::string& p : paths) raw.push_back(p.c_str());
    uint32_t seconds = 0;
    return reader.OpenList(raw.data(), static_cast<int32_t>(raw.size()), &seconds);
  }
  void OpenImages(const std::vector<Bytes>& images) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < images.size(); ++i) {
      paths.push_back(files.Write("part" + std::to_string(i) + ".264", images[i]));
    }
    ASSERT_EQ(OpenList(paths), 0);
  }
  uint32_t Position() {
    uint32_t ms = 99;
    EXPECT_EQ(reader.GetPosition(&ms), 0);
    return ms;
  }

  test::streams::StreamFiles files;
  CStreamReader reader;
};

TEST_F(StreamReaderDeliveryTest, ForwardDeliversEveryRecordWithItsFields) {
  OpenImages({Concat(
      {StreamHeaderBytes(2, 2, 0x0102), KeyFrame(10), PFrame(11), AudioFrame(11), PFrame(12)})});
  FrameInfo info;
  std::memset(&info, 0xAB, sizeof info);  // fields not written keep this
  info.request = 0;
  ASSERT_EQ(reader.GetNextFrame(&info), 0);
  EXPECT_EQ(info.type, 14);
  EXPECT_EQ(info.reserved[0], 0xAB);
  EXPECT_EQ(info.timestampMs, 0u);
  EXPECT_EQ(info.length, 612u);
  EXPECT_EQ(info.streamParam, 2u);
  EXPECT_EQ(info.data[3], 14);
  EXPECT_EQ(info.data[8], 10);
  EXPECT_EQ(info.status, 0);

  std::vector<Delivery> rest = ReadAll(reader);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0].type, 11);
  EXPECT_EQ(rest[0].timestampMs, 40u);
  EXPECT_EQ(rest[1].type, 13);  // audio: no time, the header's value
  EXPECT_EQ(rest[1].timestampMs, 0u);
  EXPECT_EQ(rest[1].streamParam, 258u);
  EXPECT_EQ(rest[1].status, 1);
  EXPECT_EQ(rest[2].timestampMs, 80u);
  EXPECT_EQ(rest[2].streamParam, 2u);
  EXPECT_EQ(rest[3].code, -10);
  EXPECT_EQ(Position(), 80u);
}

TEST_F(StreamReaderDeliveryTest, TypeIsTheLowFourBitsOfTheTypeByte) {
  Bytes odd = PFrame(2);
  odd[3] = 0x5B;  // neither video nor audio: delivered as an audio record is
  OpenImages({Concat({KeyFrame(0), PFrame(1), odd, PFrame(3)})});
  std::vector<Delivery> all = ReadAll(reader);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[2].type, 0x0B);
  EXPECT_EQ(all[2].timestampMs, 0u);
}

TEST_F(StreamReaderDeliveryTest, MissingFrameNumbersAreReportedOnce) {
  OpenImages({Concat({KeyFrame(100), PFrame(101), KeyFrame(104), PFrame(105)})});
  std::vector<Delivery> all = ReadAll(reader);
  std::vector<Delivery> expected = {{0, 14, 0, 0, 0, 0, 100},   {0, 11, 40, 0, 0, 0, 101},
                                    {-6, 0, 80, 0, 0, 0, 0},    {-6, 0, 120, 0, 0, 0, 0},
                                    {0, 14, 160, 0, 0, 0, 104}, {0, 11, 200, 0, 0, 0, 105},
                                    {-10, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(all, expected);
}

TEST_F(StreamReaderDeliveryTest, AJumpOfAThousandFrameNumbersIsNotReported) {
  // 999 missing numbers are reported one by one; 1000 or more (a restart, or
  // a corrupt number near 2^32) are not.
  for (uint32_t last : {1101u, 1102u, 0xFFFFFFF0u}) {
    OpenImages({Concat({KeyFrame(100), PFrame(101), PFrame(last), PFrame(last + 1)})});
    std::vector<Delivery> all = ReadAll(reader);
    size_t reports = 0;
    for (const Delivery& d : all) reports += d.code == -6 ? 1 : 0;
    EXPECT_EQ(reports, last == 1101u ? 999u : 0u) << last;
    EXPECT_EQ(FrameNumbers(all), (Numbers{100, 101, last, last + 1})) << last;
  }
}

TEST_F(StreamReaderDeliveryTest, NoMissingFrameReportsWithRequest4OrKeyFramesOnly) {
  OpenImages({Concat({KeyFrame(100), PFrame(101), KeyFrame(104), PFrame(105), KeyFrame(110)})});
  EXPECT_EQ(FrameNumbers(ReadAll(reader, 4)), (Numbers{100, 101, 104, 105, 110}));
  for (const Delivery& d : ReadAll(reader, 4)) EXPECT_NE(d.code, -6);

  ASSERT_EQ(reader.SeekToOffset(0), 0);
  reader.SetReadKeyFrame(1);
  std::vector<Delivery> keys = ReadAll(reader);
  EXPECT_EQ(FrameNumbers(keys), (Numbers{100, 104, 110}));
  EXPECT_EQ(keys.size(), 4u);  // three key frames and the end, no report
}

TEST_F(StreamReaderDeliveryTest, AudioTurnsReportsOffThroughTheEleventhVideoRecord) {
  // After the audio record: 104 to 113 (ten), 115 (the eleventh, its gap not
  // reported), 117 (the twelfth: 116 is reported), 118.
  Bytes image = Concat({KeyFrame(100), PFrame(101), AudioFrame(0)});
  for (uint32_t n = 104; n <= 113; ++n) test::Append(image, PFrame(n));
  for (uint32_t n : {115u, 117u, 118u}) test::Append(image, PFrame(n));
  OpenImages({image});
  std::vector<Delivery> all = ReadAll(reader);
  std::vector<int32_t> codes;
  std::vector<uint16_t> status;
  for (const Delivery& d : all) {
    codes.push_back(d.code);
    status.push_back(d.status);
  }
  EXPECT_EQ(codes, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -6, 0, 0, -10}));
  EXPECT_EQ(status, (std::vector<uint16_t>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(all[14].timestampMs, (116u - 100) * 40);
  EXPECT_EQ(all[13].frameNo, 115u);
}

TEST_F(StreamReaderDeliveryTest, ForwardCrossesFilesAndPassesOverTheirHeaders) {
  OpenImages({VideoFrames(0, 5), Concat({StreamHeaderBytes(8, 8, 7), VideoFrames(5, 5)}),
              VideoFrames(10, 3)});
  std::vector<Delivery> all = ReadAll(reader);
  EXPECT_EQ(FrameNumbers(all), (Numbers{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(all.back().code, -10);
  EXPECT_EQ(ReadAll(reader).back().code, -10);  // and stays at the end
}

TEST_F(StreamReaderDeliveryTest, LoopingForwardRestartsAtTheFirstKeyFrameAfterAPause) {
  reader.SetLoop(1);
  OpenImages({Concat({PFrame(0), VideoFrames(1, 4)}), VideoFrames(5, 2)});
  EXPECT_EQ(FrameNumbers(ReadAll(reader, 0, 6)), (Numbers{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Position(), 200u);
  Delivery again = test::streams::Next(reader);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.frameNo, 1u);
  EXPECT_EQ(again.timestampMs, 0u);
  EXPECT_EQ(Position(), 0u);
}

TEST_F(StreamReaderDeliveryTest, BackwardRightAfterOpen) {
  OpenImages({VideoFrames(0, 10), VideoFrames(10, 10)});
  reader.SetReadOrder(0);
  EXPECT_EQ(test::streams::Next(reader).code, -10);
  reader.SetLoop(1);
  Delivery last = test::streams::Next(reader);
  EXPECT_EQ(last.code, 0);
  EXPECT_EQ(last.frameNo, 15u);  // the last key frame of the last file
  EXPECT_EQ(last.type, 14);
  EXPECT_EQ(last.timestampMs, 600u);
}

TEST_F(StreamReaderDeliveryTest, BackwardWalksKeyFramesAcrossFilesAndLoops) {
  OpenImages({VideoFrames(0, 10), VideoFrames(10, 12)});
  EXPECT_EQ(FrameNumbers(ReadAll(reader, 0, 8)), (Numbers{0, 1, 2, 3, 4, 5, 6, 7}));
  reader.SetReadOrder(0);
  // Before 5, the last key frame delivered: 0; then the start of the list.
  std::vector<Delivery> back = ReadAll(reader);
  EXPECT_EQ(FrameNumbers(back), (Numbers{0}));
  EXPECT_EQ(back.back().code, -10);
  uint32_t position = 99;
  EXPECT_EQ(reader.GetPosition(&position), 0);
  EXPECT_EQ(position, 0u);

  reader.SetLoop(1);
  EXPECT_EQ(FrameNumbers(ReadAll(reader, 0, 5)), (Numbers{20, 15, 10, 5, 0}));
  // After a backward delivery forward reading goes on after that key frame.
  reader.SetReadOrder(1);
  EXPECT_EQ(test::streams::Next(reader, 4).frameNo, 1u);
}

TEST_F(StreamReaderDeliveryTest, BackwardInAnExtendedStreamNeedsBothMarkers) {
  Bytes damaged = ExtendedRecord(14, 5, 600);
  damaged[41] ^= 0xFF;  // second marker
  Bytes image = Concat({ExtendedRecord(14, 0, 600), ExtendedRecord(11, 1, 100), damaged,
                        ExtendedRecord(11, 6, 100), ExtendedRecord(14, 10, 600),
                        ExtendedRecord(11, 11, 100)});
  OpenImages({image});
  reader.SetLoop(1);
  reader.SetReadOrder(0);
  std::vector<Delivery> back = ReadAll(reader, 0, 3);
  EXPECT_EQ(FrameNumbers(back), (Numbers{10, 0, 10}));
  EXPECT_EQ(back[0].length, 612u);
}

TEST_F(StreamReaderDeliveryTest, ResyncFindsARecordAcrossABlockBoundary) {
  // Bytes without a start code after the first record, then a record whose
  // start code straddles the end of the first 3 MiB block the search reads.
  Bytes first = KeyFrame(0);
  const size_t block = 3 * 1024 * 1024;
  // The resync searches from just after the 12 bytes read at the garbage.
  size_t searchFrom = first.size() + 12;
  Bytes image =
      Concat({first, Bytes(searchFrom + block - 2 - first.size(), 0xEE), VideoFrames(1, 6)});
  OpenImages({image});
  EXPECT_EQ(FrameNumbers(ReadAll(reader, 4)), (Numbers{0, 1, 2, 3, 4, 5, 6}));
}

// Bytes cut out of a payload (the bytes after it moved up): the record's
// length now runs into the next record, which holds up. The damaged record
// is never delivered with the next one's bytes; its number is missing.
TEST_F(StreamReaderDeliveryTest, ARecordWithBytesCutOutIsNotDelivered) {
  Bytes cut = PFrame(2, 800);
  cut.erase(cut.begin() + 100, cut.begin() + 400);
  OpenImages({Concat({KeyFrame(0), PFrame(1), cut, PFrame(3), KeyFrame(4), PFrame(5, 900)})});
  std::vector<Delivery> all = ReadAll(reader);
  EXPECT_EQ(FrameNumbers(all), (Numbers{0, 1, 3, 4, 5}));
  for (const Delivery& d : all) {
    if (d.code == 0) {
      EXPECT_NE(d.length, 812u);
    }
  }
}

TEST_F(StreamReaderDeliveryTest, CorruptLengthMidFileCostsOneRecord) {
  Bytes corrupt = PFrame(2);
  test::PutLe32(corrupt, 4, 0xFFFFFFF0);
  OpenImages({Concat({KeyFrame(0), PFrame(1), corrupt, PFrame(3), KeyFrame(4), PFrame(5)})});
  std::vector<Delivery> all = ReadAll(reader);
  EXPECT_EQ(FrameNumbers(all), (Numbers{0, 1, 3, 4, 5}));
  EXPECT_EQ(all[2].code, -6);  // frame 2 is missing
  EXPECT_EQ(all[2].timestampMs, 80u);
}

// Bytes that are no record between two records: the search for the next
// record starts right after the first of them, so a record that begins
// among the first 12 is found too.
TEST_F(StreamReaderDeliveryTest, StrayBytesBetweenRecordsCostNoRecord) {
  for (size_t stray : {size_t{1}, size_t{5}, size_t{11}, size_t{12}, size_t{40}}) {
    SCOPED_TRACE(stray);
    OpenImages({Concat({VideoFrames(0, 5), Bytes(stray, 0x55), VideoFrames(5, 5)})});
    std::vector<Delivery> all = ReadAll(reader);
    EXPECT_EQ(FrameNumbers(all), (Numbers{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(all.back().code, -10);
  }
}

TEST_F(StreamReaderDeliveryTest, TruncatedRecordAtTheEndOfAFileMovesToTheNext) {
  Bytes torn = KeyFrame(5, 5000);
  torn.resize(700);
  OpenImages({Concat({VideoFrames(0, 5), torn}), VideoFrames(6, 4)});
  std::vector<Delivery> all = ReadAll(reader, 4);
  EXPECT_EQ(FrameNumbers(all), (Numbers{0, 1, 2, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(all.back().code, -10);
}

TEST_F(StreamReaderDeliveryTest, TruncatedKeyFrameFailsBackwardReading) {
  Bytes torn = KeyFrame(10, 5000);
  torn.resize(900);
  OpenImages({Concat({VideoFrames(0, 10), torn})});
  reader.SetLoop(1);
  reader.SetReadOrder(0);
  EXPECT_EQ(test::streams::Next(reader).code, -10);
}

TEST_F(StreamReaderDeliveryTest, FileGoneWhenReachedEndsDelivery) {
  std::string a = files.Write("a.264", VideoFrames(0, 3));
  std::string b = files.Write("b.264", VideoFrames(3, 3));
  ASSERT_EQ(OpenList({a, b}), 0);
  std::remove(b.c_str());
  std::vector<Delivery> all = ReadAll(reader);
  EXPECT_EQ(FrameNumbers(all), (Numbers{0, 1, 2}));
  EXPECT_EQ(all.back().code, -10);
  EXPECT_EQ(test::streams::Next(reader).code, -10);
}

TEST_F(StreamReaderDeliveryTest, LoopingOverAListThatLostItsFramesEnds) {
  std::string a = files.Write("a.264", VideoFrames(0, 3));
  reader.SetLoop(1);
  ASSERT_EQ(OpenList({a}), 0);
  test::WriteFileBytes(a, Bytes(40, 0x80));  // nothing to deliver any more
  EXPECT_EQ(test::streams::Next(reader).code, -10);
}

// Forward reading takes records from a read-ahead of 256 KiB blocks: records
// straddle its block ends (with tails shorter and longer than the 64 KiB
// moved in front of the next block), one is larger than a block, and a
// missing frame number is reported and its record delivered after the
// report. Every record comes out whole, byte for byte.
TEST_F(StreamReaderDeliveryTest, ForwardReadOfAFileLargerThanTheReadAheadDeliversEveryByte) {
  Bytes image;
  std::vector<size_t> starts;
  auto add = [&](const Bytes& record) {
    starts.push_back(image.size());
    Append(image, record);
  };
  uint32_t n = 0;
  for (int i = 0; i < 400; ++i, ++n) {
    add(i % 25 == 0 ? KeyFrame(n, 3000) : PFrame(n, 500 + (n * 2654435761u) % 4000));
    if (i % 9 == 4) add(AudioFrame(n, 200));
  }
  // Blocks start at multiples of 256 KiB so far: this key frame starts 70
  // to 74 KiB before a block's end, and its tail is read again whole.
  constexpr size_t kBlock = 256 * 1024;
  while (image.size() % kBlock < kBlock - 74 * 1024 || image.size() % kBlock > kBlock - 70 * 1024) {
    add(PFrame(n++, 3000));
  }
  add(KeyFrame(n++, 100 * 1024));
  add(PFrame(n++, 300 * 1024));  // larger than a block
  for (int i = 0; i < 300; ++i, ++n) {
    if (i == 20) n += 2;  // two numbers missing, well after the last audio record
    add(PFrame(n, 1000 + (n * 40503u) % 3000));
  }
  ASSERT_GT(image.size(), 3u * 256 * 1024);
  OpenImages({image});

  size_t next = 0;
  int reports = 0;
  for (;;) {
    FrameInfo info = {};
    const int32_t code = reader.GetNextFrame(&info);
    if (code == -6) {
      ++reports;
      continue;
    }
    if (code != 0) {
      EXPECT_EQ(code, -10);
      break;
    }
    ASSERT_LT(next, starts.size());
    const size_t size = (next + 1 < starts.size() ? starts[next + 1] : image.size()) - starts[next];
    ASSERT_EQ(info.length, size) << "record " << next;
    ASSERT_EQ(0, std::memcmp(info.data, image.data() + starts[next], size)) << "record " << next;
    ++next;
  }
  EXPECT_EQ(next, starts.size());
  EXPECT_EQ(reports, 2);
}

}  // namespace
}  // namespace jq
