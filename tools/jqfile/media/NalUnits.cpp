/*
 * Finds the NAL units of Annex-B buffers by their start codes and sorts them by the type in their
 * header. SplitAnnexB returns views into the caller's buffer, which must outlive them. NalType
 * turns a unit into a number or -1, and the predicates on types build on it. DetectCodec,
 * ClassifyAccessUnit and HasAllParameterSets gather the types into a 64-bit mask, so they see
 * which types occur but not their order or number. No state is kept between calls.
 */
#include "media/NalUnits.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace jqfile::media {

const char *CodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264:
      return "h264";
    case VideoCodec::H265:
      return "h265";
    case VideoCodec::Unknown:
      break;
  }
  return "unknown";
}

VideoCodec ParseCodecName(const std::string &name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "h264" || lower == "avc" || lower == "264" || lower == "h.264")
    return VideoCodec::H264;
  if (lower == "h265" || lower == "hevc" || lower == "265" || lower == "h.265")
    return VideoCodec::H265;
  return VideoCodec::Unknown;
}

std::vector<NalUnit> SplitAnnexB(const uint8_t *data, size_t size) {
  std::vector<NalUnit> units;
  size_t i = 0;
  size_t start = 0;
  bool inUnit = false;
  // A start code ends in the byte 1: memchr finds the candidates, which is
  // what makes this cheap on the slice data that fills an access unit.
  while (i + 3 <= size) {
    // The 1 of a start code at i stands at i + 2 at the earliest. The loop condition leaves at
    // least one byte to search, and j is at least 2, so both bytes before it can be read.
    const void *one = std::memchr(data + i + 2, 1, size - i - 2);
    if (one == nullptr) break;
    size_t j = static_cast<size_t>(static_cast<const uint8_t *>(one) - data);
    if (data[j - 1] != 0 || data[j - 2] != 0) {
      // The next search begins at i + 2, which is j + 1, just past this 1.
      i = j - 1;
      continue;
    }
    if (inUnit) {
      // In 00 00 01 67 AA 00 00 00 01 68 the second 1 is at j = 8, so end starts at 6 and drops to
      // 5, leaving the unit 67 AA. Two start codes in a row give no unit.
      size_t end = j - 2;
      // A zero before the start code belongs to the 4-byte form.
      while (end > start && data[end - 1] == 0) --end;
      if (end > start) units.push_back({data + start, end - start});
    }
    i = j + 1;
    start = i;
    inUnit = true;
  }
  // The last unit runs to the end of the buffer, and zeros at its end stay in it.
  if (inUnit && size > start) units.push_back({data + start, size - start});
  return units;
}

bool FirstPictureNal(VideoCodec codec, const uint8_t *data, size_t size, NalUnit &nal) {
  size_t i = 0;
  while (i + 3 <= size) {
    const void *one = std::memchr(data + i + 2, 1, size - i - 2);
    if (one == nullptr) return false;
    size_t j = static_cast<size_t>(static_cast<const uint8_t *>(one) - data);
    // Set before the tests, so that each continue resumes behind this 1. A start code that ends
    // the buffer has no header byte to read.
    i = j - 1;
    if (data[j - 1] != 0 || data[j - 2] != 0 || j + 1 >= size) continue;
    // The size reaches to the end of the buffer, not to the next start code, since that is not
    // searched for.
    NalUnit unit{data + j + 1, size - j - 1};
    int type = NalType(codec, unit);
    bool picture = codec == VideoCodec::H264 ? type >= 1 && type <= 5 : type >= 0 && type <= 31;
    if (picture) {
      nal = unit;
      return true;
    }
  }
  return false;
}

// H.264 keeps the type in the low five bits (0x65 gives 5), H.265 in the six bits below the top
// one (0x26 gives 19). An empty unit or an unknown codec gives -1, which lies outside every range
// tested here.
int NalType(VideoCodec codec, const NalUnit &nal) {
  if (nal.size == 0) return -1;
  if (codec == VideoCodec::H264) return nal.data[0] & 0x1F;
  if (codec == VideoCodec::H265) return (nal.data[0] >> 1) & 0x3F;
  return -1;
}

bool IsKeyPicture(VideoCodec codec, int nalType) {
  if (codec == VideoCodec::H264) return nalType == 5;
  // Type 21 (CRA) is a key picture here, although PictureOrder::StartsGroup does not start a group
  // at it.
  if (codec == VideoCodec::H265) return nalType >= 16 && nalType <= 21;
  return false;
}

bool IsParameterSet(VideoCodec codec, int nalType) {
  if (codec == VideoCodec::H264) return nalType == 7 || nalType == 8;
  if (codec == VideoCodec::H265) return nalType >= 32 && nalType <= 34;
  return false;
}

namespace {

// Bit masks of the NAL unit types seen: H.264 types 0-31, H.265 types 0-63.
uint64_t TypesSeen(VideoCodec codec, const std::vector<NalUnit> &units) {
  uint64_t seen = 0;
  for (const NalUnit &nal : units) {
    int type = NalType(codec, nal);
    // Shifting by -1 would be undefined; the largest type, 63, still fits the mask.
    if (type >= 0) seen |= uint64_t{1} << type;
  }
  return seen;
}

bool Has(uint64_t seen, int type) { return (seen >> type) & 1U; }

bool ValidHeader(VideoCodec codec, const NalUnit &nal) {
  if (nal.size == 0 || (nal.data[0] & 0x80) != 0) return false;  // forbidden zero bit
  if (codec == VideoCodec::H265) {
    // Two header bytes; the temporal id plus one is never 0.
    return nal.size >= 2 && (nal.data[1] & 0x07) != 0;
  }
  return true;
}

}  // namespace

VideoCodec DetectCodec(const uint8_t *data, size_t size) {
  std::vector<NalUnit> units = SplitAnnexB(data, size);
  if (units.empty()) return VideoCodec::Unknown;
  // A single unit with an invalid header rules the codec out for the whole buffer.
  auto fits = [&units](VideoCodec codec) {
    return std::all_of(units.begin(), units.end(),
                       [codec](const NalUnit &nal) { return ValidHeader(codec, nal); });
  };
  // H.265 first: its two-byte headers are the stricter test, and an H.265
  // VPS/SPS/PPS/IRAP set read as H.264 types would not give 5, 7 and 8.
  if (fits(VideoCodec::H265)) {
    uint64_t seen = TypesSeen(VideoCodec::H265, units);
    bool irap = false;
    for (int type = 16; type <= 21; ++type) irap = irap || Has(seen, type);
    // The H.264 header bytes 0x67, 0x68 and 0x65 read as H.265 types 51, 52 and 50, so such a key
    // frame goes on to the H.264 test.
    if (irap && Has(seen, 32) && Has(seen, 33) && Has(seen, 34)) return VideoCodec::H265;
  }
  if (fits(VideoCodec::H264)) {
    uint64_t seen = TypesSeen(VideoCodec::H264, units);
    if (Has(seen, 5) && Has(seen, 7) && Has(seen, 8)) return VideoCodec::H264;
  }
  return VideoCodec::Unknown;
}

bool HasKeyPicture(VideoCodec codec, const uint8_t *data, size_t size) {
  for (const NalUnit &nal : SplitAnnexB(data, size)) {
    if (IsKeyPicture(codec, NalType(codec, nal))) return true;
  }
  return false;
}

std::vector<uint8_t> ParameterSets(VideoCodec codec, const uint8_t *data, size_t size) {
  std::vector<uint8_t> sets;
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  for (const NalUnit &nal : SplitAnnexB(data, size)) {
    if (!IsParameterSet(codec, NalType(codec, nal))) continue;
    // Each set gets the 4-byte form, whichever form the input had; repeated sets are kept.
    sets.insert(sets.end(), kStartCode, kStartCode + 4);
    sets.insert(sets.end(), nal.data, nal.data + nal.size);
  }
  return sets;
}

namespace {

bool AllSets(VideoCodec codec, uint64_t seen) {
  if (codec == VideoCodec::H264) return Has(seen, 7) && Has(seen, 8);
  if (codec == VideoCodec::H265) return Has(seen, 32) && Has(seen, 33) && Has(seen, 34);
  return false;
}

}  // namespace

bool HasAllParameterSets(VideoCodec codec, const uint8_t *data, size_t size) {
  return AllSets(codec, TypesSeen(codec, SplitAnnexB(data, size)));
}

AccessUnitKinds ClassifyAccessUnit(VideoCodec codec, const uint8_t *data, size_t size) {
  uint64_t seen = TypesSeen(codec, SplitAnnexB(data, size));
  AccessUnitKinds kinds;
  // Tries each type the mask can hold and stops at the first key type present.
  for (int type = 0; type < 64 && !kinds.key; ++type)
    kinds.key = Has(seen, type) && IsKeyPicture(codec, type);
  kinds.allParameterSets = AllSets(codec, seen);
  return kinds;
}

}  // namespace jqfile::media
