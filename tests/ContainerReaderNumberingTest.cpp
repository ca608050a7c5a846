// Frame numbers as recordings carry them (gaps, jumps, counter resets,
// repeated numbers) through every road of a container file: written and
// finalized, left unfinished and repaired from the sidecar or by the scan,
// and built by another writer that leaves its gaps unfilled. Every road must
// deliver every video record once, give each frame one time in every reading
// mode, and repair a file into the index its writer would have finalized.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ContainerWriterTestSupport.h"
#include "container/ContainerReader.h"
#include "container/ContainerWriter.h"
#include "format/FrameTime.h"
#include "support/ContainerImage.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;

// Frame numbers from `first`, `count` of them, wrapping at 2^32.
std::vector<uint32_t> Run(uint32_t first, uint32_t count) {
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < count; ++i) numbers.push_back(first + i);
  return numbers;
}

std::vector<uint32_t> Join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Sequence {
  const char* name;
  std::vector<uint32_t> frameNos;  // as the camera numbered them
};

std::vector<Sequence> Sequences() {
  return {
      {"no gap", Run(0, 45)},
      {"gap of 1", Join(Run(0, 20), Run(21, 25))},
      {"gap of 999", Join(Run(0, 20), Run(1019, 25))},
      {"gap of 1000", Join(Run(0, 20), Run(1020, 25))},
      {"gap of 1500", Join(Run(0, 20), Run(1520, 25))},
      {"gap right after the first frame", Join({0}, Run(5, 44))},
      {"jump near 2^32", Join(Run(0, 20), Run(0xFFFFFFF0u, 25))},  // wraps to 0..8
      {"counter reset to 0", Join(Run(0, 25), Run(0, 20))},
      {"repeated number", Join(Run(0, 23), Run(22, 22))},
  };
}

// A key frame every 10th frame of the file; audio after every 7th frame and
// after the last one.
bool IsKeyAt(size_t i) { return i % 10 == 0; }
bool AudioAfter(size_t i, size_t count) { return i % 7 == 3 || i + 1 == count; }

class ContainerReaderNumberingTest : public ::testing::Test {
 protected:
  // The file a writer finalizes from the sequence.
  Bytes Written(const Sequence& s) {
    const std::string path = dir.File("written.mp6");
    {
      CContainerWriter writer;
      EXPECT_EQ(writer.Open(path.c_str()), 1);
      for (size_t i = 0; i < s.frameNos.size(); ++i) {
        Bytes frame = test::Record(IsKeyAt(i) ? 14 : 11, s.frameNos[i], IsKeyAt(i) ? 600 : 100);
        uint32_t bytes = 0;
        if (i == 0) {
          EXPECT_EQ(writer.WriteHeader(frame.data(), 612, 2, 0), 1);
        }
        EXPECT_EQ(writer.Append(frame.data(), static_cast<uint32_t>(frame.size()), &bytes),
                  static_cast<int32_t>(frame.size()));
        if (AudioAfter(i, s.frameNos.size())) {
          Bytes audio = test::AudioFrame(0, 40);
          EXPECT_EQ(writer.Append(audio.data(), static_cast<uint32_t>(audio.size()), &bytes),
                    static_cast<int32_t>(audio.size()));
        }
      }
    }
    return test::ReadFileBytes(path);
  }

  // The same recording from a writer that leaves every gap unfilled.
  static Bytes OtherWriters(const Sequence& s) {
    test::ContainerImage image;
    image.LeaveGapsUnfilled();
    for (size_t i = 0; i < s.frameNos.size(); ++i) {
      image.AddVideo(IsKeyAt(i) ? 14 : 11, s.frameNos[i] - s.frameNos[0], IsKeyAt(i) ? 600 : 100);
      if (AudioAfter(i, s.frameNos.size())) image.AddAudio(40);
    }
    return image.Finalized();
  }

  // What the writer of `finalized` left on disk before finalizing it: the
  // header as written with the first key frame and the records.
  static Bytes UnfinishedCopy(const Bytes& finalized) {
    const uint64_t indexOffset = test::GetLe64(finalized, 56);
    Bytes data(finalized.begin(), finalized.begin() + static_cast<ptrdiff_t>(indexOffset));
    std::fill(data.begin() + 32, data.begin() + 80, 0);
    return data;
  }
  // Its sidecar: the whole groups of 20 entries, lagging the index.
  static Bytes SidecarOf(const Bytes& finalized) {
    const uint32_t n = test::GetLe32(finalized, 44);
    const uint64_t indexOffset = test::GetLe64(finalized, 56);
    const size_t kept = n == 0 ? 0 : 20 * ((n - 1) / 20);
    return Bytes(finalized.begin() + static_cast<ptrdiff_t>(indexOffset),
                 finalized.begin() + static_cast<ptrdiff_t>(indexOffset + 8 * kept));
  }

  void Open(const std::string& path) {
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    ASSERT_EQ(reader.OpenList(paths, 1, &seconds), 0);
  }

  // Checks the three reading modes over the file at `path` (finalized, or
  // repaired by the open) against the index of the finalized file at
  // `reference` (its own by default).
  void CheckDelivery(const std::string& path, const std::string& what,
                     const std::string& reference = "") {
    Open(path);
    const test::WrittenFile file = test::ReadWritten(reference.empty() ? path : reference);
    const std::vector<IndexEntry>& index = file.index;
    ASSERT_EQ(index.size(), file.header.entryCount) << what;

    // The video records in file order, and how many audio records there are.
    std::vector<uint32_t> videoOffsets;
    size_t audioCount = 0;
    for (uint64_t at = 80; at + 12 <= file.header.indexOffset;) {
      const uint32_t size = test::GetLe32(file.bytes, static_cast<size_t>(at) + 4) + 12;
      if (file.bytes[static_cast<size_t>(at) + 3] == 13) {
        ++audioCount;
      } else {
        videoOffsets.push_back(static_cast<uint32_t>(at));
      }
      at += size;
    }

    // Forward: entry k delivers its record at time k, a filler a
    // placeholder; every audio record comes in between.
    int32_t end = 0;
    std::vector<test::Delivery> frames = test::ReadFrames(reader, &end);
    EXPECT_EQ(end, -10) << what;
    size_t k = 0;
    size_t audioSeen = 0;
    std::vector<uint32_t> deliveredOffsets;
    for (const test::Delivery& d : frames) {
      if (d.type == 13) {
        ++audioSeen;
        continue;
      }
      ASSERT_LT(k, index.size()) << what;
      EXPECT_EQ(d.timeMs, ContainerFrameTimeMs(static_cast<int32_t>(k), 40.0f)) << what << " " << k;
      if (index[k].IsFiller()) {
        EXPECT_EQ(d.length, 12u) << what << " entry " << k;
        EXPECT_EQ(d.frameNo, k) << what;
      } else {
        EXPECT_EQ(d.length, index[k].RecordSize()) << what << " entry " << k;
        EXPECT_EQ(d.frameNo, test::GetLe32(file.bytes, index[k].offset + 8)) << what;
        deliveredOffsets.push_back(index[k].offset);
      }
      ++k;
    }
    EXPECT_EQ(k, index.size()) << what;
    EXPECT_EQ(audioSeen, audioCount) << what;
    EXPECT_EQ(deliveredOffsets, videoOffsets) << what << ": every video record once, in order";

    // Key frames only, then backward: the key entries at the same times.
    std::vector<std::pair<uint32_t, uint32_t>> keys;  // frame number field, time
    for (size_t e = 0; e < index.size(); ++e) {
      if (!index[e].IsKey()) continue;
      keys.push_back({test::GetLe32(file.bytes, index[e].offset + 8),
                      ContainerFrameTimeMs(static_cast<int32_t>(e), 40.0f)});
    }
    auto pairs = [](const std::vector<test::Delivery>& ds) {
      std::vector<std::pair<uint32_t, uint32_t>> out;
      for (const test::Delivery& d : ds) out.push_back({d.frameNo, d.timeMs});
      return out;
    };
    reader.SetPosition(0.0f);
    reader.SetReadKeyFrame(1);
    EXPECT_EQ(pairs(test::ReadFrames(reader, &end)), keys) << what << " key frames";
    EXPECT_EQ(end, -10);
    reader.SetReadOrder(0);
    reader.SetPosition(100.0f);
    std::vector<std::pair<uint32_t, uint32_t>> backward(keys.rbegin(), keys.rend());
    EXPECT_EQ(pairs(test::ReadFrames(reader, &end)), backward) << what << " backward";
    EXPECT_EQ(end, -10);
    reader.Close();
  }

  test::TempDir dir;
  CContainerReader reader;
};

TEST_F(ContainerReaderNumberingTest, EveryRoadDeliversEveryRecordAtOneTime) {
  int i = 0;
  for (const Sequence& s : Sequences()) {
    const std::string stem = "rec" + std::to_string(i++);
    const Bytes finalized = Written(s);
    const std::string written = dir.File(stem + "-final.mp6");
    test::WriteFileBytes(written, finalized);
    CheckDelivery(written, std::string(s.name) + ", finalized");

    // Repaired with the sidecar kept and with it removed: the file the
    // writer would have finalized, byte for byte. An index larger than the
    // frame data stays in memory: the file is left as it was.
    const uint64_t indexOffset = test::GetLe64(finalized, 56);
    const bool outweighs = uint64_t{test::GetLe32(finalized, 44)} * 8 > indexOffset - 80;
    for (bool sidecar : {true, false}) {
      const std::string path = dir.File(stem + (sidecar ? "-side.mp6" : "-scan.mp6"));
      const Bytes unfinished = UnfinishedCopy(finalized);
      test::WriteFileBytes(path, unfinished);
      if (sidecar) test::WriteFileBytes(dir.File(stem + "-side.idx0"), SidecarOf(finalized));
      const std::string what = std::string(s.name) + (sidecar ? ", sidecar road" : ", scan road");
      Open(path);
      reader.Close();
      EXPECT_EQ(test::ReadFileBytes(path), outweighs ? unfinished : finalized) << what;
      CheckDelivery(path, what, written);
    }

    const std::string other = dir.File(stem + "-other.mp6");
    test::WriteFileBytes(other, OtherWriters(s));
    CheckDelivery(other, std::string(s.name) + ", another writer");
  }
}

// The sequences make the fillers they should: the table above would pass on
// an index without any.
TEST_F(ContainerReaderNumberingTest, WriterFillsOnlyGapsOfOneTo999) {
  const std::vector<std::pair<const char*, uint32_t>> fillers = {
      {"no gap", 0},         {"gap of 1", 1},           {"gap of 999", 999},
      {"gap of 1000", 0},    {"gap of 1500", 0},        {"gap right after the first frame", 4},
      {"jump near 2^32", 0}, {"counter reset to 0", 0}, {"repeated number", 0}};
  std::vector<Sequence> sequences = Sequences();
  ASSERT_EQ(sequences.size(), fillers.size());
  for (size_t i = 0; i < sequences.size(); ++i) {
    const Bytes file = Written(sequences[i]);
    EXPECT_EQ(test::GetLe32(file, 44), sequences[i].frameNos.size() + fillers[i].second)
        << sequences[i].name;
    EXPECT_EQ(test::GetLe32(file, 32), sequences[i].frameNos.size()) << sequences[i].name;
  }
}

}  // namespace
}  // namespace jq
