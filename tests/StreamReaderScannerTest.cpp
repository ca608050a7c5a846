// The block searches shared by the stream reader's probe, resynchronisation,
// seeks and backward reading, with blocks small enough that a boundary can be
// put at every place around a block's edge.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/File.h"
#include "stream/StreamScanner.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;

constexpr size_t kBlock = 64;

class StreamReaderScannerTest : public ::testing::Test {
 protected:
  std::unique_ptr<CStream> FileOf(const Bytes& bytes) {
    std::string path = dir.File("scan.bin");
    test::WriteFileBytes(path, bytes);
    return DefaultFileSystem().OpenStream(path, StreamMode::kRead);
  }
  // `size` bytes without a start code, and a key frame header at `at`.
  static Bytes ImageWithHeaderAt(size_t size, size_t at) {
    Bytes bytes(size, 0x80);
    Bytes header = {0, 0, 1, 14, 0xF4, 1, 0, 0, 7, 0, 0, 0};
    std::copy(header.begin(), header.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
  }

  test::TempDir dir;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kBlock + 100);
};

TEST_F(StreamReaderScannerTest, ForwardFindsABoundaryAnywhereAroundBlockEdges) {
  for (size_t at = 0; at + 12 <= 300; ++at) {
    SCOPED_TRACE(at);
    auto file = FileOf(ImageWithHeaderAt(300, at));
    size_t seenAvailable = 0;
    int64_t found = ScanForward(*file, buffer.data(), kBlock, 0, ScanOptions{},
                                [&](int64_t, const uint8_t* p, size_t available) {
                                  seenAvailable = available;
                                  return p[8] == 7;
                                });
    EXPECT_EQ(found, static_cast<int64_t>(at));
    EXPECT_GE(seenAvailable, std::min<size_t>(44, 300 - at));
  }
}

TEST_F(StreamReaderScannerTest, ForwardStartsAtItsOffsetAndEndsAtTheEndOfTheFile) {
  auto file = FileOf(ImageWithHeaderAt(300, 100));
  auto any = [](int64_t, const uint8_t*, size_t) { return true; };
  EXPECT_EQ(ScanForward(*file, buffer.data(), kBlock, 100, ScanOptions{}, any), 100);
  EXPECT_EQ(ScanForward(*file, buffer.data(), kBlock, 101, ScanOptions{}, any), -1);
  EXPECT_EQ(ScanForward(*file, buffer.data(), kBlock, 5000, ScanOptions{}, any), -1);
  // Video-only searches pass over audio boundaries.
  Bytes audio = ImageWithHeaderAt(300, 100);
  audio[103] = 13;
  file = FileOf(audio);
  ScanOptions video;
  video.kind = BoundaryKind::kVideo;
  EXPECT_EQ(ScanForward(*file, buffer.data(), kBlock, 0, video, any), -1);
  EXPECT_EQ(ScanForward(*file, buffer.data(), kBlock, 0, ScanOptions{}, any), 100);
  // A file of zeros, or an empty one, holds nothing.
  file = FileOf(Bytes(1000, 0));
  EXPECT_EQ(ScanForward(*file, buffer.data(), kBlock, 0, ScanOptions{}, any), -1);
  file = FileOf({});
  EXPECT_EQ(ScanForward(*file, buffer.data(), kBlock, 0, ScanOptions{}, any), -1);
}

TEST_F(StreamReaderScannerTest, BackwardFindsAHeaderAnywhereAroundBlockEdges) {
  for (size_t span : {size_t{12}, size_t{44}}) {
    for (size_t at = 0; at + 12 <= 300; ++at) {
      SCOPED_TRACE(testing::Message() << "span " << span << " at " << at);
      auto file = FileOf(ImageWithHeaderAt(300, at));
      int64_t found = ScanBackward(*file, buffer.data(), kBlock, 300, span,
                                   [](int64_t, const uint8_t* p) { return p[3] == 14; });
      // A header whose span would run past the search point is not seen.
      EXPECT_EQ(found, at + span <= 300 ? static_cast<int64_t>(at) : -1);
    }
  }
}

TEST_F(StreamReaderScannerTest, BackwardFindsTheNearestBelowItsStart) {
  Bytes bytes = ImageWithHeaderAt(400, 20);
  Bytes second = ImageWithHeaderAt(400, 250);
  std::copy(second.begin() + 250, second.begin() + 262, bytes.begin() + 250);
  auto file = FileOf(bytes);
  auto key = [](int64_t, const uint8_t* p) { return p[3] == 14; };
  EXPECT_EQ(ScanBackward(*file, buffer.data(), kBlock, 400, 12, key), 250);
  EXPECT_EQ(ScanBackward(*file, buffer.data(), kBlock, 250, 12, key), 20);
  EXPECT_EQ(ScanBackward(*file, buffer.data(), kBlock, 20, 12, key), -1);
  EXPECT_EQ(ScanBackward(*file, buffer.data(), kBlock, 0, 12, key), -1);
}

}  // namespace
}  // namespace jq
