// The block searches shared by the stream reader's probe, resynchronisation,
// seeks and backward reading, with blocks small enough that a boundary can be
// put at every place around a block's edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// A stream over bytes in memory, so that searches over several MiB can be
// repeated with a header moved around cheaply.
class MemoryStream final : public CStream {
 public:
  explicit MemoryStream(Bytes& bytes) : bytes_(bytes) {}
  size_t Read(void* dst, size_t size) override {
    if (pos_ >= bytes_.size()) return 0;
    size_t n = std::min(size, bytes_.size() - static_cast<size_t>(pos_));
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Write(const void*, size_t) override { return 0; }
  bool Seek(int64_t offset, SeekFrom from) override {
    int64_t base = from == SeekFrom::kBegin     ? 0
                   : from == SeekFrom::kCurrent ? static_cast<int64_t>(pos_)
                                                : static_cast<int64_t>(bytes_.size());
    if (base + offset < 0) return false;
    pos_ = static_cast<uint64_t>(base + offset);
    return true;
  }
  int64_t Tell() override { return static_cast<int64_t>(pos_); }
  bool Flush() override { return true; }

 private:
  Bytes& bytes_;
  uint64_t pos_ = 0;
};

// Offsets, counted from where a search starts, around the ends of the
// growing blocks (the 64 KiB first block and every doubling up to 3 MiB) in
// the first 8 MiB; each block after the first starts `overlap` bytes before
// the end of the one before it.
std::vector<int64_t> AroundGrowingBlockEdges(int64_t overlap) {
  std::vector<int64_t> edges;
  int64_t total = 0;
  for (size_t block = kFirstScanBlockSize; total < 8 * 1024 * 1024;
       block = GrowBlock(block, kScanBlockSize)) {
    total += static_cast<int64_t>(block) - (edges.empty() ? 0 : overlap);
    edges.push_back(total);
  }
  std::vector<int64_t> around;
  for (int64_t edge : edges) {
    // Up to 2 x 44 below an edge covers the bytes a block keeps for the next.
    for (int64_t d :
         {-90, -89, -88, -47, -46, -45, -44, -43, -42, -13, -12, -11, -4, -3, -2, -1, 0, 1, 2}) {
      around.push_back(edge + d);
    }
  }
  return around;
}

void PutKeyHeader(Bytes& bytes, size_t at, uint8_t tag) {
  const uint8_t header[12] = {0, 0, 1, 14, 0xF4, 1, 0, 0, tag, 0, 0, 0};
  std::memcpy(bytes.data() + at, header, sizeof header);
}

// The searches of a reader, with its 3 MiB buffer: a search starts small and
// grows its block, and finds exactly what one 3 MiB block after another finds.
TEST(StreamReaderScannerGrowthTest, ForwardResultDoesNotDependOnWhereBlocksEnd) {
  const int64_t from = 1000;
  Bytes bytes(12 * 1024 * 1024, 0x80);
  std::vector<uint8_t> buffer(kScanBlockSize + 100);
  MemoryStream file(bytes);
  auto tagged = [](int64_t, const uint8_t* p, size_t) { return p[8] == 7; };
  // A forward block keeps the 43 bytes at its end for the next one.
  for (int64_t rel : AroundGrowingBlockEdges(43)) {
    SCOPED_TRACE(rel);
    auto at = static_cast<size_t>(from + rel);
    PutKeyHeader(bytes, at, 7);
    PutKeyHeader(bytes, at + 20, 7);  // a later one must not win
    PutKeyHeader(bytes, at - 30, 6);  // one the visitor passes over
    size_t seenAvailable = 0;
    int64_t found = ScanForward(file, buffer.data(), kScanBlockSize, from, ScanOptions{},
                                [&](int64_t o, const uint8_t* p, size_t available) {
                                  seenAvailable = available;
                                  return tagged(o, p, available);
                                });
    EXPECT_EQ(found, static_cast<int64_t>(at));
    EXPECT_GE(seenAvailable, 44u);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at - 30),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + 32), 0x80);
  }
}

TEST(StreamReaderScannerGrowthTest, BackwardResultDoesNotDependOnWhereBlocksEnd) {
  Bytes bytes(12 * 1024 * 1024, 0x80);
  const auto before = static_cast<int64_t>(bytes.size() - 1000);
  std::vector<uint8_t> buffer(kScanBlockSize + 100);
  MemoryStream file(bytes);
  for (size_t span : {size_t{12}, size_t{44}}) {
    // The highest start offset whose span lies below `before`.
    const int64_t top = before - static_cast<int64_t>(span);
    for (int64_t rel : AroundGrowingBlockEdges(0)) {
      SCOPED_TRACE(testing::Message() << "span " << span << " at top - " << rel);
      auto at = static_cast<size_t>(top - rel);
      PutKeyHeader(bytes, at, 7);
      PutKeyHeader(bytes, at - 20, 7);  // a lower one must not win
      PutKeyHeader(bytes, at + 12, 6);  // a higher one the search passes over
      int64_t found = ScanBackward(file, buffer.data(), kScanBlockSize, before, span,
                                   [](int64_t, const uint8_t* p) { return p[8] == 7; });
      EXPECT_EQ(found, static_cast<int64_t>(at));
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at - 20),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + 24), 0x80);
    }
    // A header whose span reaches past the search point is not seen.
    PutKeyHeader(bytes, static_cast<size_t>(top + 1), 7);
    int64_t found = ScanBackward(file, buffer.data(), kScanBlockSize, before, span,
                                 [](int64_t, const uint8_t* p) { return p[8] == 7; });
    EXPECT_EQ(found, -1);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(top + 1),
              bytes.begin() + static_cast<std::ptrdiff_t>(top + 13), 0x80);
  }
}

}  // namespace
}  // namespace jq
