// Counts and sizes that a container file claims cost no more than the index
// bound and the bytes that arrive: a finalized entry count, a sidecar's size
// and a scan full of fillers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "container/ContainerReader.h"
#include "container/IndexRebuilder.h"
#include "container/IndexTable.h"
#include "support/ContainerImage.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;
using test::ContainerImage;

// Writes `bytes` at `offset` of an existing file, leaving a hole before it.
void PutAt(const std::string& path, uint64_t offset, const Bytes& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes EntryBytes(uint32_t offset, uint32_t word) {
  Bytes entry(8);
  test::PutLe32(entry, 0, offset);
  test::PutLe32(entry, 4, word);
  return entry;
}

// A finalized header that claims 2^32 - 1 entries, over an index region of
// a sparse file that holds more than 2^25: the index stops at 2^25 entries,
// whose last is a key entry placed there (another lies beyond the bound).
// A header that claims more entries than the file holds, over a sparse hole
// of zero entries: the index does not hold up and is rebuilt from the two
// records, with no allocation for what the header claims.
TEST(ContainerReaderBoundsTest, FinalizedEntryCountBeyondTheFileIsRebuiltFromTheRecords) {
  ContainerImage image;
  image.AddKey(0, 20);
  image.AddKey(1, 20);
  Bytes file = image.Finalized();
  const uint64_t indexOffset = test::GetLe64(file, 56);
  const uint32_t secondOffset = image.entries()[1].offset;
  const uint32_t secondWord = image.entries()[1].word;
  test::PutLe32(file, 44, 0xFFFFFFFFu);
  const uint64_t fileSize = indexOffset + (uint64_t{kMaxScannedEntries} + 4096) * 8;
  test::PutLe64(file, 64, fileSize);

  test::TempDir dir;
  const std::string path = dir.File("claims.mp6");
  test::WriteFileBytes(path, file);
  std::filesystem::resize_file(path, fileSize);
  // Key entries at the last place within the bound and beyond it.
  for (uint64_t k : {uint64_t{kMaxScannedEntries} - 1, uint64_t{kMaxScannedEntries} + 100}) {
    PutAt(path, indexOffset + k * 8, EntryBytes(secondOffset, secondWord));
  }

  CContainerReader reader;
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  ASSERT_EQ(reader.OpenList(paths, 1, &seconds), 0);
  // Backward from the last entry: the last record, frame 1.
  ASSERT_EQ(reader.SetReadOrder(0), 0);
  ASSERT_EQ(reader.SetPosition(100.0f), 0);
  FrameInfo info;
  ASSERT_EQ(reader.GetNextFrame(&info), 0);
  EXPECT_EQ(info.type, 14);
  EXPECT_EQ(info.timestampMs, 40u);
  EXPECT_EQ(test::GetLe32(Bytes(info.data, info.data + 12), 8), 1u);
  uint32_t durationMs = 0;
  ASSERT_EQ(reader.GetFileInfo(&durationMs, nullptr), 0);
  EXPECT_EQ(durationMs, 80u);
}

// A sidecar whose size says millions of entries but whose bytes after the
// real ones are a hole: the index grows with the entries that hold up, not
// to the size.
TEST(ContainerReaderBoundsTest, SidecarIndexGrowsWithItsEntriesNotItsSize) {
  ContainerImage image;
  image.AddFrames(30);
  test::TempDir dir;
  const std::string dataPath = dir.File("a.mp6");
  const std::string sidecarPath = dir.File("a.idx0");
  const Bytes data = image.Unfinished();
  test::WriteFileBytes(dataPath, data);
  test::WriteFileBytes(sidecarPath, image.Sidecar(20));
  std::filesystem::resize_file(sidecarPath, 64u * 1024 * 1024);

  std::unique_ptr<CSharedFile> shared = DefaultFileSystem().OpenShared(dataPath);
  ASSERT_TRUE(shared);
  std::unique_ptr<CStream> sidecar = DefaultFileSystem().OpenStream(sidecarPath, StreamMode::kRead);
  ASSERT_TRUE(sidecar);
  CIndexTable index;
  ASSERT_TRUE(index.Reset(kInitialIndexCapacity));
  CIndexRebuilder rebuilder(index, *shared, data.size());
  EXPECT_TRUE(rebuilder.LoadSidecar(*sidecar));
  EXPECT_EQ(index.size(), 20u);
  EXPECT_EQ(index.capacity(), kInitialIndexCapacity);
  rebuilder.Scan();
  EXPECT_EQ(index.size(), 30u);
}

// A scan stops at its entry bound, and the array it grows never passes it.
TEST(ContainerReaderBoundsTest, ScanGrowsTheIndexNoFurtherThanItsBound) {
  ContainerImage image;
  image.AddKey(0, 0);
  image.AddP(1, 0);
  for (uint32_t frameNo = 1001; frameNo <= 20001; frameNo += 1000) image.AddP(frameNo, 0);
  test::TempDir dir;
  const std::string path = dir.File("fillers.mp6");
  const Bytes data = image.Unfinished();
  test::WriteFileBytes(path, data);

  std::unique_ptr<CSharedFile> shared = DefaultFileSystem().OpenShared(path);
  ASSERT_TRUE(shared);
  CIndexTable index;
  ASSERT_TRUE(index.Reset(16));
  const uint32_t bound = 12345;
  CIndexRebuilder rebuilder(index, *shared, data.size(), bound);
  rebuilder.Scan();
  EXPECT_EQ(index.size(), 12002u);
  EXPECT_LE(index.capacity(), bound + kIndexSlackEntries);
}

}  // namespace
}  // namespace jq
