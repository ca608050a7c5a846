/*
 * Pins the on-disk layout and the time arithmetic of the recording format with fixed numbers.
 * Header tests build records with the support helpers, decode them and compare fields, or encode a
 * header and read the raw bytes back at absolute offsets, so an encoder and decoder that share the
 * same mistake still fail. Time and classification tests feed boundary values to free functions.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "format/ContainerHeader.h"
#include "format/FrameExtension.h"
#include "format/FrameHeader.h"
#include "format/FrameTime.h"
#include "format/IndexEntry.h"
#include "format/NtscType.h"
#include "format/SidecarName.h"
#include "format/StreamHeader.h"
#include "support/Records.h"

namespace jq {
namespace {

using test::Bytes;

// Scanning from -3 to 40 also catches a code accepted by mistake between or around the listed
// ones, including zero and negatives.
TEST(NtscType, ListedCodesOnly) {
  const int32_t ntsc[] = {7, 8, 9, 10, 14, 23, 24, 25, 26, 30};
  for (int32_t code = -3; code <= 40; ++code) {
    bool listed = std::find(std::begin(ntsc), std::end(ntsc), code) != std::end(ntsc);
    EXPECT_EQ(IsNtscType(code), listed ? 1 : 0) << "code " << code;
  }
}

// The multiplication comes before the division: 3 * 1000 / 29 is 103, while 3 * (1000 / 29) would
// give 102. In the last case the product exceeds 32 bits and the result keeps just the low 32 bits
// of 160000000000.
TEST(FrameTime, StreamTimesTruncate) {
  struct Case {
    uint32_t frameNo;
    int32_t fps;
    uint32_t ms;
  } cases[] = {{3, 25, 120},   {3, 29, 103},
               {29, 29, 1000}, {0, 29, 0},
               {25, 25, 1000}, {4000000000u, 25, static_cast<uint32_t>(160000000000ull)}};
  for (const Case& c : cases) {
    EXPECT_EQ(StreamFrameTimeMs(c.frameNo, c.fps), c.ms) << c.frameNo << " at " << c.fps;
  }
}

// Comparing bit patterns fixes the periods to exact floats, 40.0 and the single-precision value
// nearest 33.33333, where a tolerance would let a slightly different constant through.
TEST(FrameTime, ContainerPeriodAndRounding) {
  uint32_t bits;
  std::memcpy(&bits, &kNtscFramePeriodMs, 4);
  EXPECT_EQ(bits, 0x42055555u);
  std::memcpy(&bits, &kPalFramePeriodMs, 4);
  EXPECT_EQ(bits, 0x42200000u);

  EXPECT_EQ(ContainerFramePeriodMs(1), kNtscFramePeriodMs);
  EXPECT_EQ(ContainerFramePeriodMs(0), kPalFramePeriodMs);
  EXPECT_EQ(ContainerFramePeriodMs(2), kPalFramePeriodMs);  // only 1 selects NTSC

  EXPECT_EQ(ContainerFrameTimeMs(3, kPalFramePeriodMs), 120u);
  // The exact product is about 99.999996, which single precision rounds to 100. Truncating a wider
  // product would give 99.
  EXPECT_EQ(ContainerFrameTimeMs(3, kNtscFramePeriodMs), 100u);
  EXPECT_EQ(ContainerFrameTimeMs(1, kNtscFramePeriodMs), 33u);
}

TEST(FrameTime, ContainerDurations) {
  EXPECT_EQ(ContainerDurationMs(25, 0), 1000u);
  EXPECT_EQ(ContainerDurationMs(25, 1), 833u);  // 833.25 truncated
  // 30 * 33.33 is 999.9, hence 999. Durations therefore do not use the 33.33333 frame period,
  // which would give 1000 here.
  EXPECT_EQ(ContainerDurationMs(30, 1), 999u);
  EXPECT_EQ(ContainerDurationMs(5, 2), 166u);  // any non-zero flag counts 33.33
  EXPECT_EQ(ContainerDurationMs(0, 1), 0u);
}

TEST(FrameHeader, RoundTripAndBoundaries) {
  Bytes record = test::KeyFrame(77, 600);
  FrameHeader header = FrameHeader::DecodeFrom(record.data());
  EXPECT_EQ(header.type, kKeyFrameType);
  EXPECT_EQ(header.length, 600u);
  EXPECT_EQ(header.frameNo, 77u);
  // The length field counts the payload alone; the record adds the 12 header bytes.
  EXPECT_EQ(header.RecordSize(), 612u);

  uint8_t encoded[kFrameHeaderSize];
  header.EncodeTo(encoded);
  EXPECT_EQ(0, std::memcmp(encoded, record.data(), kFrameHeaderSize));

  uint8_t bytes[4] = {0, 0, 1, 0};
  // Type 13 starts a record but not a video record, so the two boundary checks differ for that one
  // value.
  for (int type = 0; type < 256; ++type) {
    bytes[3] = static_cast<uint8_t>(type);
    EXPECT_EQ(IsRecordBoundary(bytes), type == 14 || type == 11 || type == 13) << type;
    EXPECT_EQ(IsVideoBoundary(bytes), type == 14 || type == 11) << type;
  }
  // 0x8E is 14 with bit 7 set, so it still counts as a key type.
  EXPECT_TRUE(IsKeyTypeIgnoringTopBit(0x8E));
  EXPECT_FALSE(IsKeyTypeIgnoringTopBit(0x0B));
}

// The minimum length depends on the type: 500 for 14, 12 for 11 and none for 13. The upper limit
// is exclusive, so 0x2FFFFF passes and 0x300000 fails.
TEST(FrameHeader, Plausibility) {
  struct Case {
    uint8_t type;
    uint32_t length;
    bool plausible;
  } cases[] = {{14, 499, false},      {14, 500, true},      {11, 11, false},
               {11, 12, true},        {13, 0, true},        {14, 0x2FFFFF, true},
               {14, 0x300000, false}, {13, 0x300000, false}};
  for (const Case& c : cases) {
    FrameHeader header;
    header.type = c.type;
    header.length = c.length;
    EXPECT_EQ(IsPlausibleRecord(header), c.plausible) << int(c.type) << " " << c.length;
  }
}

TEST(FrameExtension, BothMarkersRequired) {
  Bytes record = test::ExtendedRecord(14, 1, 600, 17, 8);
  EXPECT_TRUE(HasFrameExtension(record.data()));
  EXPECT_EQ(ExtensionVideoStandard(record.data()), 17);
  EXPECT_EQ(ExtensionAudioFormat(record.data()), 8);
  // Flipping all eight bits changes the byte whatever it held, while the first marker stays
  // intact.
  record[41] ^= 0xFF;  // second marker damaged
  EXPECT_FALSE(HasFrameExtension(record.data()));
}

TEST(StreamHeader, ValidityAndValueByteOrder) {
  Bytes header = test::StreamHeaderBytes(8, 8, 0x0102);
  StreamHeader stream = StreamHeader::DecodeStream(header.data());
  EXPECT_TRUE(stream.IsValid());
  EXPECT_EQ(stream.typeCode, 8);
  EXPECT_EQ(stream.value, 258);  // bytes 01 02, big-endian
  // The same two bytes read little-endian: the stream and container forms differ in the order of
  // this value, so the wrong decoder swaps it without an error.
  EXPECT_EQ(StreamHeader::DecodeContainer(header.data()).value, 0x0201);

  // The type code is stored twice, and a header whose copies disagree is invalid even with good
  // magic.
  Bytes differing = test::StreamHeaderBytes(8, 9, 0);
  EXPECT_FALSE(StreamHeader::DecodeStream(differing.data()).IsValid());
  Bytes badMagic = header;
  badMagic[3] = 'X';
  EXPECT_FALSE(StreamHeader::DecodeStream(badMagic.data()).IsValid());
}

// Each field gets its own value so that two swapped fields show up, and the 64-bit ones have both
// halves non-zero to expose a truncated write.
TEST(ContainerHeader, FieldOffsets) {
  ContainerHeader header = ContainerHeader::Defaults();
  header.stream.typeCode = header.stream.typeCopy = 8;
  header.stream.value = 0x0304;
  header.videoStandard = 1;
  header.videoCount = 0x11;
  header.keyCount = 0x12;
  header.maxRecordSize = 0x13;
  header.entryCount = 0x14;
  header.durationMs = 0x15;
  header.indexSize = 0x16;
  header.indexOffset = 0x1700000018ull;
  header.fileEnd = 0x1900000020ull;

  // The 0xEE fill shows that encoding writes zeros into bytes 8-15 and 72-79 instead of leaving
  // the buffer's old content there.
  Bytes bytes(kContainerHeaderSize, 0xEE);
  header.EncodeTo(bytes.data());
  EXPECT_EQ(0, std::memcmp(bytes.data(), "JQDV", 4));
  EXPECT_EQ(bytes[4], 8);
  EXPECT_EQ(bytes[5], 8);
  EXPECT_EQ(bytes[6], 0x04);  // audio value little-endian
  EXPECT_EQ(bytes[7], 0x03);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(test::GetLe32(bytes, 16), 0xA0B0C0D0u);
  EXPECT_EQ(test::GetLe32(bytes, 20), 0x2001u);
  EXPECT_EQ(test::GetLe32(bytes, 24), 80u);
  EXPECT_EQ(test::GetLe32(bytes, 28), 1u);
  // The six counters lie in consecutive words from offset 32 to 52, holding 0x11 to 0x16 in order.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(test::GetLe32(bytes, 32 + 4 * i), 0x11 + i);
  EXPECT_EQ(test::GetLe64(bytes, 56), 0x1700000018ull);
  EXPECT_EQ(test::GetLe64(bytes, 64), 0x1900000020ull);
  for (int i = 72; i < 80; ++i) EXPECT_EQ(bytes[i], 0) << i;

  ContainerHeader back = ContainerHeader::DecodeFrom(bytes.data());
  EXPECT_TRUE(back.IsContainer());
  EXPECT_EQ(back.stream.value, 0x0304);
  EXPECT_EQ(back.entryCount, 0x14u);
  EXPECT_EQ(back.indexOffset, 0x1700000018ull);
  EXPECT_EQ(back.fileEnd, 0x1900000020ull);
}

TEST(ContainerHeader, AcceptsOnlyMarkerAndVersion) {
  ContainerHeader header = ContainerHeader::Defaults();
  EXPECT_TRUE(header.IsContainer());
  header.version = 0x2000;
  EXPECT_FALSE(header.IsContainer());
  // A version other than the default 0x2001 is accepted here, so the check is not a plain
  // equality.
  header.version = 0x3000;
  EXPECT_TRUE(header.IsContainer());
  header.marker = 0xA0B0C0D1;
  EXPECT_FALSE(header.IsContainer());
}

TEST(IndexEntry, BitsAndKeyTest) {
  IndexEntry key = IndexEntry::ForRecord(80, 612, true);
  EXPECT_EQ(key.sizeAndFlags, 0x80000000u | 612u);
  EXPECT_TRUE(key.IsKey());
  EXPECT_EQ(key.RecordSize(), 612u);

  IndexEntry filler = IndexEntry::Filler(key, 2);
  EXPECT_EQ(filler.offset, 80u);
  // The size takes the low 21 bits and the repeat count starts at bit 21: 612 with a count of 2
  // gives 0x400264. A filler keeps the key's offset and size but drops its top-bit flag.
  EXPECT_EQ(filler.sizeAndFlags, 612u | 2u * 0x200000u);
  EXPECT_EQ(filler.RepeatCount(), 2u);
  EXPECT_FALSE(filler.IsKey());

  // A key flag with a repeat count is not a key entry.
  IndexEntry odd{0, 0x80000000u | 0x200000u | 10u};
  EXPECT_TRUE(odd.HasKeyFlag());
  EXPECT_FALSE(odd.IsKey());

  uint8_t bytes[kIndexEntrySize];
  filler.EncodeTo(bytes);
  IndexEntry back = IndexEntry::DecodeFrom(bytes);
  EXPECT_EQ(back.offset, filler.offset);
  EXPECT_EQ(back.sizeAndFlags, filler.sizeAndFlags);
}

// The replacement also reaches directory names, so mp6/cam1.mp6 becomes idx0/cam1.idx0. A name
// without a lower-case match comes back unchanged.
TEST(SidecarName, EveryOccurrenceCaseSensitive) {
  struct Case {
    const char* data;
    const char* sidecar;
  } cases[] = {{"rec/cam1.MP6", "rec/cam1.MP6"},
               {"rec/cam1.mp6", "rec/cam1.idx0"},
               {"mp6/cam1.mp6", "idx0/cam1.idx0"},
               {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(SidecarNameFor(c.data), c.sidecar) << c.data;
    // An unchanged name means there is no separate sidecar, which is what HasSidecarName reports.
    EXPECT_EQ(HasSidecarName(c.data), std::string(c.data) != c.sidecar) << c.data;
  }
}

}  // namespace
}  // namespace jq
