#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stream/StreamReader.h"
#include "support/Records.h"
#include "support/StreamImage.h"

namespace jq {
namespace {

using test::Append;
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
  Bytes image =
      Concat({KeyFrame(0), PFrame(1), PFrame(2), AudioFrame(2), PFrame(3), KeyFrame(4), PFrame(5)});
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
    const uint32_t key = FirstKeyAtOrAfter(
        keys, static_cast<uint64_t>(static_cast<double>(image.size()) * fraction));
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

// Key frames `gaps[i % n]` frame numbers apart, records of `keySize` and
// `minP` to `maxP` bytes of payload between them (an audio record after
// every 7th video record when `audio`).
Bytes GopImage(const std::vector<uint32_t>& gaps, uint32_t frames, uint32_t keySize, uint32_t minP,
               uint32_t maxP, bool audio) {
  Bytes image;
  uint32_t nextKey = 0;
  size_t gap = 0;
  for (uint32_t n = 0; n < frames; ++n) {
    if (n == nextKey) {
      Append(image, KeyFrame(n, keySize + (n * 37) % 1000));
      nextKey += gaps[gap++ % gaps.size()];
    } else {
      Append(image, PFrame(n, minP + (n * 2654435761u) % (maxP - minP + 1)));
    }
    if (audio && n % 7 == 6) Append(image, AudioFrame(n, 160));
  }
  return image;
}

// Seeks size their reads by what earlier seeks found (the key-frame
// numbering, the record sizes), take the key record from where it lies in
// the block read, or read its part past the block after it. None of it may
// change what a seek finds: here the guesses are right (a regular
// numbering), wrong (an irregular one), and records are too large for
// blocks (read header by header).
TEST_F(StreamReaderSeekTest, ManySeeksFindTheFirstKeyFrameAtOrAfterTheTarget) {
  struct Case {
    const char* name;
    std::vector<uint32_t> gaps;
    uint32_t frames, keySize, minP, maxP;
    bool audio;
  };
  const Case cases[] = {
      {"regular, small records", {25}, 3000, 2000, 1000, 2000, false},
      {"irregular, small records, audio", {25, 10, 31, 7}, 3000, 2000, 900, 2100, true},
      {"regular, large records", {25}, 400, 40000, 7800, 9800, false},
      {"key frames of 100 KiB", {12}, 300, 100000, 3000, 9000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = GopImage(c.gaps, c.frames, c.keySize, c.minP, c.maxP, c.audio);
    OpenBytes(image);
    const std::vector<KeyAt> keys = KeyFrames(image);
    uint64_t seed = 5;
    for (int i = 0; i < 300; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const uint32_t target = static_cast<uint32_t>((seed >> 33) % image.size());
      SCOPED_TRACE(target);
      if (target > keys.back().offset) {
        EXPECT_EQ(reader.SeekToOffset(target), -7);
        continue;
      }
      ASSERT_EQ(reader.SeekToOffset(target), 0);
      const uint32_t key = FirstKeyAtOrAfter(keys, target);
      size_t at = 0;
      for (const KeyAt& k : keys) {
        if (k.frameNo == key) at = static_cast<size_t>(k.offset);
      }
      // The key record and the one after it, byte for byte.
      for (int r = 0; r < 2; ++r) {
        FrameInfo info = {};
        info.request = 4;
        ASSERT_EQ(reader.GetNextFrame(&info), 0);
        const size_t size = 12 + test::GetLe32(image, at + 4);
        ASSERT_EQ(info.length, size);
        ASSERT_EQ(0, std::memcmp(info.data, image.data() + at, size));
        at += size;
      }
    }
  }
}

// A file system that counts the positioned reads of the files it opens.
class CountingFileSystem final : public CFileSystem {
 public:
  std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) override {
    return DefaultFileSystem().OpenStream(path, mode);
  }
  std::unique_ptr<CSharedFile> OpenShared(const std::string& path) override {
    std::unique_ptr<CSharedFile> inner = DefaultFileSystem().OpenShared(path);
    if (!inner) return nullptr;
    return std::make_unique<Counted>(std::move(inner), &reads);
  }
  bool Delete(const std::string& path) override { return DefaultFileSystem().Delete(path); }
  std::unique_ptr<CStream> OpenForRepair(const std::string& path) override {
    return DefaultFileSystem().OpenForRepair(path);
  }
  uint64_t reads = 0;

 private:
  class Counted final : public CSharedFile {
   public:
    Counted(std::unique_ptr<CSharedFile> inner, uint64_t* reads)
        : inner_(std::move(inner)), reads_(reads) {}
    bool ReadAt(uint64_t offset, void* dst, size_t size, size_t* got) override {
      ++*reads_;
      return inner_->ReadAt(offset, dst, size, got);
    }
    int64_t Size() override { return inner_->Size(); }

   private:
    std::unique_ptr<CSharedFile> inner_;
    uint64_t* reads_;
  };
};

// A player that has played a recording through and then scrubs back and
// forth over it, never at the same offset twice: every seek with its first
// frame reads the file once, and finds what a reader that never read the
// file finds. Some payloads hold the bytes of a record boundary (a key
// frame's start code with a length that leads nowhere): the search from a
// target before them stops there, with or without what the reader knows.
TEST_F(StreamReaderSeekTest, SeeksOverWhatWasReadTakeOneReadAndFindTheSame) {
  Bytes image;
  for (uint32_t n = 0; n < 1500; ++n) {
    Bytes record =
        n % 25 == 0 ? KeyFrame(n, 2000 + (n * 37) % 1000) : PFrame(n, 900 + (n * 131) % 1100);
    if (n % 97 == 5) {
      // 00 00 01 0E in the payload, followed by a length far past the end.
      const size_t at = 12 + 40;
      const uint8_t fake[] = {0, 0, 1, 14, 0xFF, 0xFF, 0xFF, 0x00};
      std::memcpy(record.data() + at, fake, sizeof fake);
    }
    Append(image, record);
  }
  const std::string path = files.Write("scrub.264", image);
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  CountingFileSystem counting;
  CStreamReader player(counting);
  ASSERT_EQ(player.OpenList(paths, 1, &seconds), 0);
  FrameInfo info = {};
  info.request = 4;
  while (player.GetNextFrame(&info) == 0) {
  }

  const auto fresh = [&](uint32_t target, Bytes* first) {
    CStreamReader once;
    uint32_t s = 0;
    EXPECT_EQ(once.OpenList(paths, 1, &s), 0);
    const int32_t code = once.SeekToOffset(target);
    FrameInfo f = {};
    f.request = 4;
    if (code == 0 && once.GetNextFrame(&f) == 0) first->assign(f.data, f.data + f.length);
    return code;
  };
  uint64_t target = image.size() / 3;
  for (int i = 0; i < 200; ++i) {
    // Forward by 7,001 bytes, back by 3,001: no target comes twice.
    target = i % 2 == 0 ? target + 7001 : target - 3001;
    SCOPED_TRACE(target);
    Bytes expected;
    const int32_t code = fresh(static_cast<uint32_t>(target), &expected);
    const uint64_t before = counting.reads;
    ASSERT_EQ(player.SeekToOffset(static_cast<uint32_t>(target)), code);
    if (code != 0) continue;
    ASSERT_EQ(player.GetNextFrame(&info), 0);
    EXPECT_EQ(counting.reads - before, 1u);
    ASSERT_EQ(info.length, expected.size());
    EXPECT_EQ(0, std::memcmp(info.data, expected.data(), expected.size()));
  }
}

// A player that scrubs back and forth over a recording it has not played
// (forward by 3 s of bytes, back by 1 s, never the same target twice):
// the key frames the seeks before found place the next one, so that most
// seeks with their first frame read the file once, and every seek finds
// what a reader that never read the file finds. Audio between the frames,
// and payloads that hold the bytes of a key frame's header with a number
// out of the sequence (it may be taken for a key frame and misplace the
// guesses), and a numbering that starts again half way change the sizes of
// reads only.
TEST_F(StreamReaderSeekTest, ScrubbingOnAFreshHandleMostlyReadsOnceAndFindsTheSame) {
  Bytes image;
  uint64_t seed = 11;
  for (uint32_t n = 0; n < 6000; ++n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const uint32_t r = static_cast<uint32_t>(seed >> 33);
    const uint32_t number = n < 3000 ? n + 5000 : n - 3000;
    Bytes record = n % 25 == 0 ? KeyFrame(number, 1900 + r % 400) : PFrame(number, 1000 + r % 1000);
    if (n % 211 == 7) {
      // 00 00 01 0E, a plausible length and a frame number far off.
      const size_t at = 12 + 64;
      const uint8_t fake[] = {0, 0, 1, 14, 0x10, 0x02, 0, 0, 0x40, 0x42, 0x0F, 0};
      std::memcpy(record.data() + at, fake, sizeof fake);
    }
    Append(image, record);
    if (n % 9 == 4) Append(image, AudioFrame(n, 160));
  }
  const std::string path = files.Write("fresh.264", image);
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  CountingFileSystem counting;
  CStreamReader player(counting);
  ASSERT_EQ(player.OpenList(paths, 1, &seconds), 0);
  const auto fresh = [&](uint32_t target, Bytes* first) {
    CStreamReader once;
    uint32_t s = 0;
    EXPECT_EQ(once.OpenList(paths, 1, &s), 0);
    const int32_t code = once.SeekToOffset(target);
    FrameInfo f = {};
    f.request = 4;
    if (code == 0 && once.GetNextFrame(&f) == 0) first->assign(f.data, f.data + f.length);
    return code;
  };
  // About a second of records is 25 of them.
  const uint64_t second = image.size() / 240;
  uint64_t target = image.size() / 10;
  uint64_t seeks = 0;
  const uint64_t before = counting.reads;
  for (int i = 0; i < 300; ++i) {
    target = i % 2 == 0 ? target + 3 * second : target - second;
    target %= image.size();
    SCOPED_TRACE(target);
    Bytes expected;
    const int32_t code = fresh(static_cast<uint32_t>(target), &expected);
    ASSERT_EQ(player.SeekToOffset(static_cast<uint32_t>(target)), code);
    if (code != 0) continue;
    FrameInfo info = {};
    info.request = 4;
    ASSERT_EQ(player.GetNextFrame(&info), 0);
    ++seeks;
    ASSERT_EQ(info.length, expected.size());
    EXPECT_EQ(0, std::memcmp(info.data, expected.data(), expected.size()));
  }
  EXPECT_GT(seeks, 250u);
  // Without guesses, about half of these seeks take two reads or more.
  EXPECT_LE(counting.reads - before, seeks + seeks / 5);
}

}  // namespace
}  // namespace jq
