#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/StreamReader.h"
#include "support/Records.h"
#include "support/StreamImage.h"

namespace jq {
namespace {

using test::AudioFrame;
using test::Bytes;
using test::KeyFrame;
using test::PFrame;
using test::StreamHeaderBytes;
using test::streams::Concat;
using test::streams::Next;
using test::streams::VideoFrames;

// Offsets and frame numbers of the key frames of an image of records.
struct KeyAt {
  uint64_t offset;
  uint32_t frameNo;
};
std::vector<KeyAt> KeyFrames(const Bytes& image, size_t from = 0) {
  std::vector<KeyAt> keys;
  for (size_t at = from; at + 12 <= image.size(); at += 12 + test::GetLe32(image, at + 4)) {
    if (image[at + 3] == 14) keys.push_back({at, test::GetLe32(image, at + 8)});
  }
  return keys;
}
uint32_t FirstKeyAtOrAfter(const std::vector<KeyAt>& keys, uint64_t offset) {
  for (const KeyAt& k : keys) {
    if (k.offset >= offset) return k.frameNo;
  }
  ADD_FAILURE() << "no key frame after " << offset;
  return 0;
}

class StreamReaderSeekTest : public ::testing::Test {
 protected:
  void OpenBytes(const Bytes& bytes) {
    std::string path = files.Write("a.264", bytes);
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    ASSERT_EQ(reader.OpenList(paths, 1, &seconds), 0);
  }

  test::streams::StreamFiles files;
  CStreamReader reader;
};

// About 8 MiB: the searches of the open and of the seeks cross 3 MiB blocks.
Bytes LargeImage() { return VideoFrames(0, 1300, 10, 20000, 5000); }

TEST_F(StreamReaderSeekTest, SetPositionIsAFractionOfTheFileSize) {
  Bytes image = LargeImage();
  OpenBytes(image);
  std::vector<KeyAt> keys = KeyFrames(image);
  for (float fraction : {0.5f, 0.0f, 0.25f, 0.75f}) {
    SCOPED_TRACE(fraction);
    ASSERT_EQ(reader.SetPosition(fraction), 0);
    auto middle = static_cast<uint64_t>(static_cast<double>(image.size()) * fraction);
    test::streams::Delivery d = Next(reader);
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.type, 14);
    EXPECT_EQ(d.frameNo, FirstKeyAtOrAfter(keys, middle));
  }
}

TEST_F(StreamReaderSeekTest, TargetsAtOrBeyondTheEndGiveMinus9AndChangeNothing) {
  OpenBytes(VideoFrames(0, 60));  // 2360 ms: 2 whole seconds
  ASSERT_EQ(Next(reader).frameNo, 0u);
  for (float fraction : {1.0f, 50.0f, -0.5f}) EXPECT_EQ(reader.SetPosition(fraction), -9);
  EXPECT_EQ(reader.SeekToSecond(1000), -9);
  EXPECT_EQ(reader.SeekToOffset(0xFFFFFFFF), -9);
  EXPECT_EQ(Next(reader).frameNo, 1u);
}

TEST_F(StreamReaderSeekTest, SeekToSecondTakesTheShareOfTheSpan) {
  Bytes image = Concat({StreamHeaderBytes(2, 2, 0), LargeImage()});
  OpenBytes(image);
  std::vector<KeyAt> keys = KeyFrames(image, 16);
  // The span is 1299 frames of 40 ms: 51 whole seconds.
  ASSERT_EQ(reader.SeekToSecond(25), 0);
  auto target = static_cast<uint64_t>(25.0 / 51 * static_cast<double>(image.size()));
  EXPECT_EQ(Next(reader).frameNo, FirstKeyAtOrAfter(keys, target));
  // Second 0 is the first key frame, past the stream header.
  ASSERT_EQ(reader.SeekToSecond(0), 0);
  EXPECT_EQ(Next(reader).frameNo, 0u);
  // The whole span or more targets the size itself.
  EXPECT_EQ(reader.SeekToSecond(51), -9);
  EXPECT_EQ(reader.SeekToSecond(0x80000000u), 0);  // negative as a signed value: second 0
  // A seek does not move the reported position.
  uint32_t position = 0;
  EXPECT_EQ(reader.GetPosition(&position), 0);
  EXPECT_EQ(position, 0u);
}

TEST_F(StreamReaderSeekTest, SeekIntoAPredictedFrameWalksToTheNextKeyFrame) {
  Bytes image = Concat({KeyFrame(0), PFrame(1), PFrame(2), AudioFrame(2), PFrame(3), KeyFrame(4),
                        PFrame(5)});
  OpenBytes(image);
  uint32_t insideP1 = 612 + 12 + 50;
  ASSERT_EQ(reader.SeekToOffset(insideP1), 0);
  std::vector<test::streams::Delivery> all = test::streams::ReadAll(reader);
  EXPECT_EQ(test::streams::FrameNumbers(all), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(all[0].code, 0);  // no missing-frame report after a seek
}

TEST_F(StreamReaderSeekTest, SeekWalkTakesAKeyTypeWithItsTopBitSet) {
  Bytes flagged = KeyFrame(3);
  flagged[3] = 0x8E;
  OpenBytes(Concat({KeyFrame(0), PFrame(1), PFrame(2), flagged, PFrame(4)}));
  ASSERT_EQ(reader.SeekToOffset(700), 0);
  test::streams::Delivery d = Next(reader, 4);
  EXPECT_EQ(d.frameNo, 3u);
  EXPECT_EQ(d.type, 0x0E);
}

TEST_F(StreamReaderSeekTest, NoKeyFrameAfterTheTargetGivesMinus7AndKeepsThePosition) {
  Bytes broken = PFrame(7);
  test::PutLe32(broken, 4, 5);  // its length points into its own payload
  struct Case {
    const char* what;
    Bytes image;
  } cases[] = {
      {"only predicted frames after it", Concat({KeyFrame(0), PFrame(1), PFrame(2), PFrame(3)})},
      {"a broken chain", Concat({KeyFrame(0), PFrame(1), PFrame(2), broken, KeyFrame(8)})},
      {"no boundary after it", Concat({KeyFrame(0), PFrame(1), Bytes(5000, 0x80)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenBytes(c.image);
    ASSERT_EQ(Next(reader).frameNo, 0u);
    EXPECT_EQ(reader.SeekToOffset(700), -7);
    EXPECT_EQ(Next(reader).frameNo, 1u);
  }
}

TEST_F(StreamReaderSeekTest, BackwardAfterASeekContinuesBeforeTheLastKeyFrameDelivered) {
  OpenBytes(VideoFrames(0, 30));
  std::vector<test::streams::Delivery> all = test::streams::ReadAll(reader, 0, 12);
  ASSERT_EQ(all.back().frameNo, 11u);  // the last key frame delivered is 10
  ASSERT_EQ(reader.SetPosition(0.5f), 0);
  reader.SetReadOrder(0);
  EXPECT_EQ(Next(reader).frameNo, 5u);
}

// The key record a seek finds is delivered from the seek's own read; the
// frames after it follow in file order, whatever comes between: another
// seek, a failed seek, or a change of direction.
TEST_F(StreamReaderSeekTest, ReadingAfterASeekGoesOnFromTheKeyFrameItFound) {
  Bytes image = LargeImage();
  OpenBytes(image);
  std::vector<KeyAt> keys = KeyFrames(image);
  for (float fraction : {0.5f, 0.1f, 0.9f}) {
    SCOPED_TRACE(fraction);
    ASSERT_EQ(reader.SetPosition(fraction), 0);
    const uint32_t key =
        FirstKeyAtOrAfter(keys, static_cast<uint64_t>(static_cast<double>(image.size()) * fraction));
    for (uint32_t k = 0; k < 12; ++k) {
      test::streams::Delivery d = Next(reader);
      ASSERT_EQ(d.code, 0);
      ASSERT_EQ(d.frameNo, key + k);
      EXPECT_EQ(d.type, k % 10 == 0 ? 14 : 11);
    }
  }
  // A seek, then one that fails: reading starts at the first one's target.
  ASSERT_EQ(reader.SetPosition(0.3f), 0);
  const uint32_t key =
      FirstKeyAtOrAfter(keys, static_cast<uint64_t>(static_cast<double>(image.size()) * 0.3));
  EXPECT_EQ(reader.SetPosition(2.0f), -9);
  EXPECT_EQ(Next(reader).frameNo, key);
  EXPECT_EQ(Next(reader).frameNo, key + 1);
  // Backward right after a seek steps back from the last key frame
  // delivered; forward again goes on after the record read backward.
  ASSERT_EQ(reader.SetPosition(0.6f), 0);
  reader.SetReadOrder(0);
  EXPECT_EQ(Next(reader).frameNo, key - 10);
  reader.SetReadOrder(1);
  test::streams::Delivery d = Next(reader);
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.frameNo, key - 9);
}

}  // namespace
}  // namespace jq
