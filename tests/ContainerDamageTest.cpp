// Damaged recordings, as a crash, a power cut or a failing disk leaves
// them: a recording made by the writer, finalized or unfinished (with its
// sidecar or without it), with one kind of damage applied, opened and read
// through the exported functions. Every record outside the damaged bytes
// comes back in order, byte for byte; the damaged stretch reads as
// placeholders (or -7 once an entry), never as a frame; the open changes no
// byte but what a write-back may remove; a second open delivers the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "MediaWriterTestSupport.h"
#include "container/ContainerReader.h"
#include "support/ContainerImage.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;
using test::GetLe32;
using test::GetLe64;

constexpr uint32_t kFrames = 360;
constexpr size_t kMiddleDamage = 64 * 1024;

// One record of the recording as the writer put it in the file.
struct Stored {
  uint64_t offset;
  Bytes bytes;
  bool Video() const { return bytes[3] != 13; }
  uint32_t FrameNo() const { return GetLe32(bytes, 8); }
};

// What one forward pass delivered.
struct Pass {
  std::vector<Bytes> records;          // video and audio, as delivered
  std::vector<uint32_t> videoNumbers;  // frame numbers of video frames
  std::vector<uint32_t> placeholders;  // frame numbers of placeholders
  std::vector<uint32_t> videoTimes;    // times of video frames and placeholders
  std::vector<uint32_t> videoNumbersAndPlaceholders;
  size_t failures = 0;          // -7
  std::vector<int32_t> others;  // any other result but the end
  bool ended = false;
  std::vector<Bytes> keys;  // key frames only, forward
  bool operator==(const Pass& o) const {
    return records == o.records && placeholders == o.placeholders && videoTimes == o.videoTimes &&
           failures == o.failures && keys == o.keys;
  }
};

enum class Variant { kFinalized, kSidecar, kNoSidecar };
enum class Damage {
  kHeaderBytes,
  kPayloadCut,
  kZerosInTheMiddle,
  kRandomInTheMiddle,
  kZeroTail,
  kGarbageTail,
  kTornLastRecord,
  kZeroedIndex,
  kFlippedEntries,
  kStaleSidecar,
};

const char* Name(Variant v) {
  switch (v) {
    case Variant::kFinalized:
      return "finalized";
    case Variant::kSidecar:
      return "unfinished with sidecar";
    case Variant::kNoSidecar:
      return "unfinished without sidecar";
  }
  return "";
}
const char* Name(Damage d) {
  switch (d) {
    case Damage::kHeaderBytes:
      return "3 bytes of a header";
    case Damage::kPayloadCut:
      return "300 bytes cut from a payload";
    case Damage::kZerosInTheMiddle:
      return "64 KiB of zeros";
    case Damage::kRandomInTheMiddle:
      return "64 KiB of random bytes";
    case Damage::kZeroTail:
      return "1 MiB zero tail";
    case Damage::kGarbageTail:
      return "4 KiB of random bytes at the end";
    case Damage::kTornLastRecord:
      return "torn last record";
    case Damage::kZeroedIndex:
      return "zeroed index";
    case Damage::kFlippedEntries:
      return "20 entries flipped";
    case Damage::kStaleSidecar:
      return "stale sidecar";
  }
  return "";
}

class ContainerDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string path = dir_->File("recorded.mp6");
    test::NotificationLog log;
    JQWriterHandle writer = JQFile_InitWriter();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(JQFile_SetCacheBufferSize(writer, 16 * 1024 * 1024), 0);
    ASSERT_EQ(JQFile_RegWriteFileCB(writer, &test::NotificationLog::Callback, log.user()), 0);
    ASSERT_EQ(JQFile_StartWrite(writer, path.c_str()), 0);
    for (uint32_t i = 0; i < kFrames; ++i) {
      const bool key = i % 25 == 0;
      Push(writer, test::Record(key ? 14 : 11, i, key ? 6000 : 1500 + (i * 37) % 700), 2);
      if (i % 10 == 9) Push(writer, test::AudioFrame(i, 160), 5);
    }
    ASSERT_EQ(JQFile_StopWrite(writer), 0);
    ASSERT_TRUE(log.WaitFor(2, path));
    ASSERT_EQ(JQFile_ReleaseWriter(writer), 0);
    recorded_ = new Bytes(test::ReadFileBytes(path));
  }
  static void TearDownTestSuite() {
    delete recorded_;
    delete dir_;
  }
  static void Push(JQWriterHandle writer, const Bytes& frame, uint32_t param) {
    ASSERT_EQ(JQFile_InputFrame(writer, frame.data(), static_cast<int32_t>(frame.size()), param),
              0);
  }

  static uint64_t IndexOffset() { return GetLe64(*recorded_, 56); }
  static uint32_t EntryCount() { return GetLe32(*recorded_, 44); }

  // The records of the recording, in file order.
  static std::vector<Stored> Records(const Bytes& file, uint64_t end) {
    std::vector<Stored> out;
    for (uint64_t at = 80; at + 12 <= end;) {
      const uint64_t size = 12 + GetLe32(file, static_cast<size_t>(at) + 4);
      out.push_back(Stored{at, Bytes(file.begin() + static_cast<ptrdiff_t>(at),
                                     file.begin() + static_cast<ptrdiff_t>(at + size))});
      at += size;
    }
    return out;
  }

  static Pass Play(const std::string& path) {
    Pass p;
    JQReaderHandle reader = JQFile_InitReader();
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    EXPECT_EQ(JQFile_OpenFile(reader, paths, 1, &seconds), 0);
    // A bound far above what the file holds: reading must reach its end.
    for (int i = 0; i < 20000; ++i) {
      FrameInfo info{};
      const int32_t result = JQFile_GetNextFrame(reader, &info);
      if (result == -10) {
        p.ended = true;
        break;
      }
      if (result == -7) {
        ++p.failures;
        continue;
      }
      if (result != 0) {
        p.others.push_back(result);
        if (p.others.size() > 5) break;
        continue;
      }
      Bytes record(info.data, info.data + info.length);
      if (info.type == 13) {
        p.records.push_back(record);
        continue;
      }
      const uint32_t number = GetLe32(record, 8);
      p.videoTimes.push_back(info.timestampMs);
      p.videoNumbersAndPlaceholders.push_back(number);
      if (info.length == 12 && GetLe32(record, 4) == 0) {
        p.placeholders.push_back(number);
      } else {
        p.records.push_back(record);
        p.videoNumbers.push_back(number);
        // A delivered header always agrees with the length delivered.
        EXPECT_EQ(GetLe32(record, 4) + 12u, info.length);
      }
    }
    EXPECT_EQ(JQFile_SetReadKeyFrame(reader, 1), 0);
    EXPECT_EQ(JQFile_SeekToSecond(reader, 0), 0);
    for (int i = 0; i < 200; ++i) {
      FrameInfo info{};
      const int32_t result = JQFile_GetNextFrame(reader, &info);
      if (result == -10) break;
      if (result != 0) continue;
      p.keys.emplace_back(info.data, info.data + info.length);
    }
    EXPECT_EQ(JQFile_CloseFile(reader), 0);
    EXPECT_EQ(JQFile_ReleaseReader(reader), 0);
    return p;
  }

  static test::TempDir* dir_;
  static Bytes* recorded_;
};

test::TempDir* ContainerDamageTest::dir_ = nullptr;
Bytes* ContainerDamageTest::recorded_ = nullptr;

bool AllZero(const Bytes& b, size_t from) {
  return std::all_of(b.begin() + static_cast<ptrdiff_t>(std::min(from, b.size())), b.end(),
                     [](uint8_t x) { return x == 0; });
}

TEST_F(ContainerDamageTest, EveryIntactRecordComesBackAndNothingUnreadIsCut) {
  const std::vector<Stored> stored = Records(*recorded_, IndexOffset());
  ASSERT_GT(stored.size(), kFrames);
  // The records around frame 150 and around the middle of the data.
  const auto videoAt = [&](uint32_t frameNo) {
    for (const Stored& s : stored) {
      if (s.Video() && s.FrameNo() == frameNo) return s;
    }
    return stored.front();
  };
  const Stored victim = videoAt(150);
  const uint64_t middle = IndexOffset() / 2 + 123;
  const Stored& last = stored.back();
  const uint64_t indexBytes = uint64_t{EntryCount()} * 8;

  int counter = 0;
  for (Variant variant : {Variant::kFinalized, Variant::kSidecar, Variant::kNoSidecar}) {
    for (Damage damage : {Damage::kHeaderBytes, Damage::kPayloadCut, Damage::kZerosInTheMiddle,
                          Damage::kRandomInTheMiddle, Damage::kZeroTail, Damage::kGarbageTail,
                          Damage::kTornLastRecord, Damage::kZeroedIndex, Damage::kFlippedEntries,
                          Damage::kStaleSidecar}) {
      const bool finalized = variant == Variant::kFinalized;
      // Index damage needs an index; a stale sidecar, a finalized file.
      if ((damage == Damage::kZeroedIndex || damage == Damage::kFlippedEntries) &&
          variant == Variant::kNoSidecar) {
        continue;
      }
      if (damage == Damage::kStaleSidecar && !finalized) continue;
      SCOPED_TRACE(std::string(Name(variant)) + ", " + Name(damage));

      // The file as the writer left it, before the damage.
      Bytes file = *recorded_;
      Bytes sidecar(file.begin() + static_cast<ptrdiff_t>(IndexOffset()),
                    file.begin() + static_cast<ptrdiff_t>(IndexOffset() +
                                                          8 * (20 * ((EntryCount() - 1) / 20))));
      if (!finalized) {
        file.resize(static_cast<size_t>(IndexOffset()));
        std::fill(file.begin() + 32, file.begin() + 80, 0);
      }
      const bool withSidecar = variant == Variant::kSidecar || damage == Damage::kStaleSidecar;

      // The damaged bytes [from, to) of the data, in the file's offsets
      // before the damage (records that overlap them may be lost).
      uint64_t from = 0, to = 0;
      std::mt19937 random(7);
      switch (damage) {
        case Damage::kHeaderBytes:
          from = victim.offset;
          to = from + 3;
          for (uint64_t i = from; i < to; ++i) file[static_cast<size_t>(i)] = 0xFF;
          break;
        case Damage::kPayloadCut:
          from = victim.offset + 100;
          to = from + 300;
          file.erase(file.begin() + static_cast<ptrdiff_t>(from),
                     file.begin() + static_cast<ptrdiff_t>(to));
          break;
        case Damage::kZerosInTheMiddle:
        case Damage::kRandomInTheMiddle:
          from = middle;
          to = from + kMiddleDamage;
          for (uint64_t i = from; i < to; ++i) {
            file[static_cast<size_t>(i)] =
                damage == Damage::kZerosInTheMiddle ? 0 : static_cast<uint8_t>(random());
          }
          break;
        case Damage::kZeroTail:
          file.resize(file.size() + 1024 * 1024, 0);
          break;
        case Damage::kGarbageTail:
          // Unfinished, the last record cannot chain: no record follows it,
          // nor the end. (Finalized, the index lies between them.)
          if (!finalized) {
            from = last.offset;
            to = UINT64_MAX;
          }
          for (int i = 0; i < 4096; ++i) file.push_back(static_cast<uint8_t>(random()));
          break;
        case Damage::kTornLastRecord:
          from = last.offset + 20;
          to = UINT64_MAX;
          file.resize(static_cast<size_t>(from));
          break;
        case Damage::kZeroedIndex:
          if (finalized) {
            std::fill(file.begin() + static_cast<ptrdiff_t>(IndexOffset()), file.end(), 0);
          } else {
            std::fill(sidecar.begin(), sidecar.end(), 0);
          }
          break;
        case Damage::kFlippedEntries: {
          Bytes& index = finalized ? file : sidecar;
          const size_t base = finalized ? static_cast<size_t>(IndexOffset()) : 0;
          const size_t entries = finalized ? EntryCount() : sidecar.size() / 8;
          for (int i = 0; i < 20; ++i) {
            const size_t k = random() % entries;
            index[base + 8 * k + random() % 8] ^= static_cast<uint8_t>(1u << (random() % 8));
          }
          break;
        }
        case Damage::kStaleSidecar:
          break;
      }

      const std::string stem = dir_->File("case" + std::to_string(++counter) + ".");
      const std::string path = stem + "mp6";
      test::WriteFileBytes(path, file);
      if (withSidecar) test::WriteFileBytes(stem + "idx0", sidecar);

      const Pass first = Play(path);
      const Bytes after = test::ReadFileBytes(path);

      // Every record outside the damaged bytes, in order, byte for byte.
      std::vector<Bytes> intact;
      std::set<uint32_t> lostVideo;
      uint32_t lastIntactVideo = 0;
      for (const Stored& s : stored) {
        const bool hit = s.offset < to && s.offset + s.bytes.size() > from;
        if (hit) {
          if (s.Video()) lostVideo.insert(s.FrameNo());
          continue;
        }
        intact.push_back(s.bytes);
        if (s.Video()) lastIntactVideo = s.FrameNo();
      }
      EXPECT_EQ(first.records.size(), intact.size());
      EXPECT_TRUE(first.records == intact) << "the records delivered differ";
      EXPECT_TRUE(first.ended);
      EXPECT_TRUE(first.others.empty());

      // The damaged stretch: placeholders or -7 for the lost frames between
      // intact ones, each frame number once, at its own time.
      std::vector<uint32_t> expectedNumbers;
      for (uint32_t k = 0; k <= lastIntactVideo; ++k) expectedNumbers.push_back(k);
      std::vector<uint32_t> numbers = first.videoNumbersAndPlaceholders;
      EXPECT_EQ(numbers.size() + first.failures, expectedNumbers.size());
      for (uint32_t p : first.placeholders) EXPECT_TRUE(lostVideo.count(p) == 1) << p;
      for (size_t i = 0; i < first.videoTimes.size(); ++i) {
        EXPECT_EQ(first.videoTimes[i], numbers[i] * 40u);
      }
      // Key frames only: the intact key frames, in order.
      std::vector<Bytes> intactKeys;
      for (const Bytes& r : intact) {
        if (r[3] == 14) intactKeys.push_back(r);
      }
      EXPECT_TRUE(first.keys == intactKeys)
          << first.keys.size() << " key frames, not " << intactKeys.size();

      // On disk: a finalized file is never written; an unfinished one only
      // gains its index and header, losing at most zeros or a torn record.
      if (finalized && damage != Damage::kPayloadCut && damage != Damage::kTornLastRecord) {
        EXPECT_TRUE(after == file) << "a finalized file was written";
      } else if (after != file) {
        const uint64_t end = GetLe64(after, 56);
        ASSERT_GE(end, 80u);
        ASSERT_LE(end, file.size());
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 32, file.begin()));
        EXPECT_TRUE(std::equal(after.begin() + 80, after.begin() + static_cast<ptrdiff_t>(end),
                               file.begin() + 80));
        EXPECT_EQ(after.size(), end + 8 * GetLe32(after, 44));
        const bool zeros = AllZero(file, static_cast<size_t>(end));
        const bool torn = damage == Damage::kTornLastRecord && end == last.offset;
        const bool oldIndex =
            file.size() - end == indexBytes && GetLe32(file, static_cast<size_t>(end)) == 80;
        EXPECT_TRUE(zeros || torn || oldIndex) << "the write-back removed bytes it could not read";
      }
      if (damage == Damage::kZeroTail || damage == Damage::kTornLastRecord) {
        // What a power cut leaves is cut by the repair of an unfinished file.
        if (!finalized || damage == Damage::kTornLastRecord) {
          EXPECT_TRUE(after != file) << "the repair was not written back";
        }
      }
      if (damage == Damage::kGarbageTail) {
        // Bytes that are no record, no zeros and no index stay: the repair
        // lives in memory, the sidecar stays with the file.
        EXPECT_TRUE(after == file) << "bytes that could not be read were cut";
        EXPECT_EQ(std::filesystem::exists(stem + "idx0"), withSidecar);
      }
      if (damage == Damage::kStaleSidecar) {
        EXPECT_FALSE(std::filesystem::exists(stem + "idx0"));
      }

      // A second open delivers the same.
      const Pass second = Play(path);
      EXPECT_TRUE(second == first) << "the second open delivered otherwise";
    }
  }
}

// Video frame numbers (placeholders included) and results other than 0 of
// one pass, in the order they came: a result r is entered as 1000 + r.
std::vector<int64_t> Sequence(CContainerReader& reader) {
  std::vector<int64_t> out;
  for (int i = 0; i < 100; ++i) {
    FrameInfo info{};
    const int32_t result = reader.GetNextFrame(&info);
    if (result == 0) {
      if (info.type != 13) out.push_back(GetLe32(Bytes(info.data, info.data + 12), 8));
      continue;
    }
    out.push_back(1000 + result);
    if (result == -10) break;
  }
  return out;
}

// One bit of the first record's start code: the record is no frame (the
// writer would refuse it too); every later one is delivered.
TEST(ContainerDamageRecordTest, AFirstRecordWithABrokenStartCodeIsNeverDelivered) {
  test::ContainerImage image;
  image.AddFrames(10, 5);
  Bytes file = image.Finalized();
  file[80 + 2] ^= 0x04;
  test::TempDir dir;
  const std::string path = dir.File("first.mp6");
  test::WriteFileBytes(path, file);
  CContainerReader reader;
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  ASSERT_EQ(reader.OpenList(paths, 1, &seconds), 0);
  const std::vector<int64_t> seen = Sequence(reader);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 990}));
  EXPECT_EQ(test::ReadFileBytes(path), file);
}

// A record that fails its check on an index already rebuilt from the
// records (here: damaged after the open) is reported with -7 once, and
// reading moves on to the next entry, in every mode.
TEST(ContainerDamageRecordTest, ARecordFailingOnARebuiltIndexIsMinusSevenOnce) {
  test::ContainerImage image;
  image.AddFrames(10, 5);
  test::TempDir dir;
  const uint32_t victim = image.entries()[5].offset;
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    const std::string path = dir.File("rebuilt" + std::to_string(mode) + ".mp6");
    test::WriteFileBytes(path, image.Unfinished());
    // Held open for writing: the repair stays in memory.
    std::FILE* holder = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(holder, nullptr);
    CContainerReader reader;
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    ASSERT_EQ(reader.OpenList(paths, 1, &seconds), 0);
    // The length field of frame 5 (a key frame) is damaged after the open.
    std::fseek(holder, victim + 4, SEEK_SET);
    std::fputc(0xFF, holder);
    std::fflush(holder);
    if (mode == 0) {
      EXPECT_EQ(Sequence(reader), (std::vector<int64_t>{0, 1, 2, 3, 4, 993, 6, 7, 8, 9, 990}));
    } else if (mode == 1) {
      reader.SetReadKeyFrame(1);
      EXPECT_EQ(Sequence(reader), (std::vector<int64_t>{0, 993, 990}));
    } else {
      reader.SetReadOrder(0);
      reader.SetPosition(100.0f);
      EXPECT_EQ(Sequence(reader), (std::vector<int64_t>{993, 0, 990}));
    }
    std::fclose(holder);
  }
}

}  // namespace
}  // namespace jq
