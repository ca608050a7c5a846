// The index bound of 2^25 entries from both sides: the writer ends a file
// whose index would pass it (so a repair rebuilds every file it writes
// whole), a finalized index beyond it is read whole, and an unfinished file
// of fillers up to it opens fast, stays as it is on disk and is read by key
// frames without a walk over the fillers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "MediaWriterTestSupport.h"
#include "container/ContainerReader.h"
#include "container/ContainerWriter.h"
#include "container/IndexRebuilder.h"
#include "container/KeyFrameTable.h"
#include "support/ContainerImage.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JQ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JQ_SANITIZED 1
#endif
#endif

// Time bounds are for the plain build; sanitizers slow every access, and
// the 32-bit Windows build runs under Wine, whose heap copies a growing
// array of hundreds of MiB instead of remapping it and commits each of its
// pages through the emulator.
#if defined(JQ_SANITIZED)
constexpr double kSlowdown = 20.0;
#elif defined(_WIN32)
constexpr double kSlowdown = 4.0;
#else
constexpr double kSlowdown = 1.0;
#endif

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The file the writer left on disk before finalizing: its header as written
// with the first key frame, and the records.
Bytes UnfinishedCopy(const Bytes& finalized) {
  const uint64_t indexOffset = test::GetLe64(finalized, 56);
  Bytes data(finalized.begin(), finalized.begin() + static_cast<ptrdiff_t>(indexOffset));
  std::fill(data.begin() + 32, data.begin() + 80, 0);
  return data;
}

// The key entries around any position: key flag with no repeat count only
// (a filler of a key frame carries its flag, and is no key entry).
TEST(ContainerIndexBoundTest, KeyFrameTableFindsTheKeyEntriesAroundAnyPosition) {
  CIndexTable index;
  ASSERT_TRUE(index.Reset(8));
  CKeyFrameTable table;
  ASSERT_TRUE(table.Build(index));
  EXPECT_TRUE(table.built());
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.AtOrAfter(0), CKeyFrameTable::kNone);
  EXPECT_EQ(table.AtOrBefore(0), CKeyFrameTable::kNone);

  // Entries: 0 P, 1 key, 2 key's filler (flag kept), 3 P, 4 key, 5 P.
  const IndexEntry key = IndexEntry::ForRecord(100, 50, true);
  for (const IndexEntry& e :
       {IndexEntry::ForRecord(80, 20, false), key,
        IndexEntry{key.offset, key.sizeAndFlags | kEntryRepeatUnit},
        IndexEntry::ForRecord(150, 20, false), IndexEntry::ForRecord(170, 50, true),
        IndexEntry::ForRecord(220, 20, false)}) {
    ASSERT_TRUE(index.Append(e));
  }
  ASSERT_TRUE(table.Build(index));
  EXPECT_EQ(table.first(), 1);
  EXPECT_EQ(table.last(), 4);
  struct Case {
    int32_t at, after, before;
  };
  for (const Case& c : {Case{-1, 1, CKeyFrameTable::kNone}, Case{0, 1, CKeyFrameTable::kNone},
                        Case{1, 1, 1}, Case{2, 4, 1}, Case{3, 4, 1}, Case{4, 4, 4},
                        Case{5, CKeyFrameTable::kNone, 4}, Case{6, CKeyFrameTable::kNone, 4}}) {
    EXPECT_EQ(table.AtOrAfter(c.at), c.after) << c.at;
    EXPECT_EQ(table.AtOrBefore(c.at), c.before) << c.at;
  }
  table.Clear();
  EXPECT_FALSE(table.built());
}

// A writer with a small bound: the frame that would pass it is refused, the
// file finalized before it holds every entry up to the bound, and a crash
// copy of it is rebuilt to the same entries by a reader with that bound.
TEST(ContainerIndexBoundTest, WriterEndsTheFileBeforeItsIndexPassesTheBound) {
  test::TempDir dir;
  const std::string path = dir.File("bound.mp6");
  const uint32_t bound = 5000;
  CContainerWriter writer(DefaultFileSystem(), 64, bound);
  ASSERT_EQ(writer.Open(path.c_str()), 1);
  const Bytes key = test::KeyFrame(0, 20);
  ASSERT_EQ(writer.WriteHeader(key.data(), static_cast<uint32_t>(key.size()), 2, 0), 1);
  uint32_t bytes = 0;
  ASSERT_EQ(writer.Append(key.data(), static_cast<uint32_t>(key.size()), &bytes),
            static_cast<int32_t>(key.size()));
  // Numbers 1000 apart: 999 fillers and the frame, 1000 entries a frame.
  uint32_t accepted = 1;
  for (uint32_t n = 1; n < 10; ++n) {
    const Bytes p = n % 2 == 0 ? test::KeyFrame(n * 1000, 10) : test::PFrame(n * 1000, 10);
    const int32_t written = writer.Append(p.data(), static_cast<uint32_t>(p.size()), &bytes);
    if (written == 0) break;
    ASSERT_EQ(written, static_cast<int32_t>(p.size()));
    ++accepted;
  }
  EXPECT_EQ(accepted, 5u);  // 1 + 4 x 1000 entries; a fifth 1000 would pass
  EXPECT_EQ(writer.entryCount(), 4001u);
  // Audio adds no entry and still goes in; the next video frame does not.
  const Bytes audio = test::AudioFrame(0, 8);
  EXPECT_EQ(writer.Append(audio.data(), static_cast<uint32_t>(audio.size()), &bytes),
            static_cast<int32_t>(audio.size()));
  const Bytes tooFar = test::PFrame(5000, 10);
  EXPECT_EQ(writer.Append(tooFar.data(), static_cast<uint32_t>(tooFar.size()), &bytes), 0);
  EXPECT_EQ(writer.Finalize(), 1);
  EXPECT_FALSE(writer.WriteFailed());

  const Bytes finalized = test::ReadFileBytes(path);
  EXPECT_EQ(test::GetLe32(finalized, 44), 4001u);
  const std::string crashed = dir.File("crashed.mp6");
  test::WriteFileBytes(crashed, UnfinishedCopy(finalized));
  for (const std::string& p : {path, crashed}) {
    CContainerReader reader(DefaultFileSystem(), bound);
    const char* paths[] = {p.c_str()};
    uint32_t seconds = 0;
    ASSERT_EQ(reader.OpenList(paths, 1, &seconds), 0) << p;
    EXPECT_EQ(seconds, 4001u * 40 / 1000) << p;
    int32_t end = 0;
    const std::vector<test::Delivery> frames = test::ReadFrames(reader, &end);
    EXPECT_EQ(end, -10) << p;
    size_t video = 0;
    for (const test::Delivery& d : frames) video += d.type != 13 ? 1 : 0;
    EXPECT_EQ(video, 4001u) << p << ": every entry, the last frame's included";
  }
}

// An unfinished 2.4 MB file: one key frame, then 200,000 empty records
// numbered 1000 apart. The scan stops at the bound; the index of 2^25
// entries outweighs the data, so it is not written back, and key-frame and
// backward reading with looping find the one key frame without a walk.
TEST(ContainerIndexBoundTest, FillerFileOpensFastStaysAsItIsAndReadsKeyFramesAtOnce) {
  test::ContainerImage image;
  image.LeaveGapsUnfilled();  // only the records are wanted
  image.AddKey(0, 20);
  for (uint32_t n = 1; n <= 200000; ++n) image.AddP(n * 1000, 0);
  const Bytes unfinished = image.Unfinished();
  test::TempDir dir;
  const std::string path = dir.File("fillers.mp6");
  test::WriteFileBytes(path, unfinished);

  JQReaderHandle reader = JQFile_InitReader();
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  const Clock::time_point t0 = Clock::now();
  ASSERT_EQ(JQFile_OpenFile(reader, paths, 1, &seconds), 0);
  const double openSeconds = SecondsSince(t0);
  EXPECT_LT(openSeconds, 1.0 * kSlowdown);
  std::printf("open of the filler file: %.3f s\n", openSeconds);
  // The scan's bound, whole frames of 1000 entries: 1 + 33,554 x 1000.
  EXPECT_EQ(seconds, uint64_t{33554001} * 40 / 1000);
  EXPECT_EQ(test::ReadFileBytes(path), unfinished) << "the index must not be written back";

  for (uint32_t order : {1u, 0u}) {
    ASSERT_EQ(JQFile_SetReadOrder(reader, order), 0);
    ASSERT_EQ(JQFile_SetReadKeyFrame(reader, 1), 0);
    ASSERT_EQ(JQFile_SetLoop(reader, 1), 0);
    ASSERT_EQ(JQFile_SetPosition(reader, 50.0f), 0);
    constexpr int kCalls = 200;
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      FrameInfo info{};
      ASSERT_EQ(JQFile_GetNextFrame(reader, &info), 0) << order << " " << i;
      EXPECT_EQ(info.type, 14);
      EXPECT_EQ(info.timestampMs, 0u);
    }
    const double perCall = SecondsSince(t1) / kCalls;
    EXPECT_LT(perCall, 0.001 * kSlowdown) << "order " << order;
    std::printf("key-frame call, order %u: %.1f us\n", order, perCall * 1e6);
  }
  JQFile_ReleaseReader(reader);
}

// Through the public interface, at full size: a recorder numbering its
// frames 1000 apart reaches the bound after 33,555 frames. The writer ends
// the file there with -2, the file is read whole, and the copy a crash
// would have left is repaired whole. Hundreds of MiB of index: the plain
// build only.
TEST(ContainerIndexBoundTest, WriterFileAtTheBoundIsReadAndRepairedWhole) {
#if defined(JQ_SANITIZED) || defined(_WIN32) || UINTPTR_MAX <= 0xFFFFFFFFu
  GTEST_SKIP() << "hundreds of MiB of index: run in the plain 64-bit build";
#endif
  test::TempDir dir;
  const std::string path = dir.File("numbered.mp6");
  test::NotificationLog log;
  JQWriterHandle writer = JQFile_InitWriter();
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(JQFile_SetCacheBufferSize(writer, 16 << 20), 0);
  ASSERT_EQ(JQFile_RegWriteFileCB(writer, &test::NotificationLog::Callback, log.user()), 0);
  ASSERT_EQ(JQFile_StartWrite(writer, path.c_str()), 0);
  constexpr uint32_t kAccepted = 33555;
  constexpr uint32_t kEntries = 1 + (kAccepted - 1) * 1000;
  for (uint32_t n = 0; n < kAccepted + 200; ++n) {
    const Bytes frame = n % 100 == 0 ? test::KeyFrame(n * 1000, 20) : test::PFrame(n * 1000, 20);
    ASSERT_EQ(JQFile_InputFrame(writer, frame.data(), static_cast<int32_t>(frame.size()), 2), 0);
    // Paced against the writer thread, so that the cache never drops one.
    if (n % 4096 == 0) {
      ASSERT_TRUE(test::Eventually([&] { return test::BytesWritten(writer) > 0 || n == 0; }));
    }
  }
  ASSERT_TRUE(log.WaitFor(-2, path));
  EXPECT_EQ(JQFile_StopWrite(writer), 0);
  JQFile_ReleaseWriter(writer);
  EXPECT_EQ(log.statuses(), (std::vector<int32_t>{1, -2}));

  const Bytes finalized = test::ReadFileBytes(path);
  ASSERT_GE(finalized.size(), 80u);
  ASSERT_EQ(test::GetLe32(finalized, 44), kEntries);
  const std::string crashed = dir.File("crashed.mp6");
  test::WriteFileBytes(crashed, UnfinishedCopy(finalized));

  for (const std::string& p : {path, crashed}) {
    JQReaderHandle reader = JQFile_InitReader();
    const char* paths[] = {p.c_str()};
    uint32_t seconds = 0;
    ASSERT_EQ(JQFile_OpenFile(reader, paths, 1, &seconds), 0) << p;
    EXPECT_EQ(seconds, uint64_t{kEntries} * 40 / 1000) << p;
    // The last frames, forward to the end: the last entry is the last frame.
    // The second's entry is a filler: reading starts at the frame before
    // its gap.
    ASSERT_EQ(JQFile_SeekToSecond(reader, seconds - 1), 0);
    const uint32_t gapStart = (seconds - 1) * 25 / 1000 * 1000;
    FrameInfo info{};
    FrameInfo last{};
    uint32_t delivered = 0;
    int32_t result = 0;
    while ((result = JQFile_GetNextFrame(reader, &info)) == 0) {
      last = info;
      ++delivered;
    }
    EXPECT_EQ(result, -10) << p;
    EXPECT_EQ(delivered, kEntries - gapStart) << p;
    EXPECT_EQ(last.length, 32u) << p << ": the last frame, not a placeholder";
    EXPECT_EQ(last.timestampMs, (kEntries - 1) * 40u) << p;
    // Every key frame, forward and backward.
    for (uint32_t order : {1u, 0u}) {
      ASSERT_EQ(JQFile_SetReadOrder(reader, order), 0);
      ASSERT_EQ(JQFile_SetReadKeyFrame(reader, 1), 0);
      ASSERT_EQ(JQFile_SetPosition(reader, order == 1 ? 0.0f : 100.0f), 0);
      uint32_t keys = 0;
      while (JQFile_GetNextFrame(reader, &info) == 0) ++keys;
      EXPECT_EQ(keys, (kAccepted + 99) / 100) << p << " order " << order;
    }
    JQFile_ReleaseReader(reader);
  }
  // The crash copy's index outweighs its data: repaired in memory only.
  EXPECT_EQ(test::ReadFileBytes(crashed), UnfinishedCopy(finalized));
}

}  // namespace
}  // namespace jq
