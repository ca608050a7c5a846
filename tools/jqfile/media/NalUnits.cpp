/*
 * Finds NAL units by their start codes and classifies them by the type number in their header. The
 * splitter is the base: codec detection, the key picture test and the parameter set functions each
 * run it over a whole access unit and look at the types. No state is kept between calls, and an
 * unknown codec matches no type.
 */
#include "media/NalUnits.h"

#include <algorithm>
#include <cctype>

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
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "h264" || lower == "avc" || lower == "264" || lower == "h.264") return VideoCodec::H264;
  if (lower == "h265" || lower == "hevc" || lower == "265" || lower == "h.265") return VideoCodec::H265;
  return VideoCodec::Unknown;
}

// The units point into the caller's buffer and are valid as long as it is. For 00 00 00 01 67 AA
// 00 00 01 68 the result is two units, 67 AA and 68.
std::vector<NalUnit> SplitAnnexB(const uint8_t *data, size_t size) {
  std::vector<NalUnit> units;
  size_t i = 0;
  size_t start = 0;
  bool inUnit = false;
  // Written as a sum because size - 3 would wrap around for buffers shorter than three bytes.
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (inUnit) {
        size_t end = i;
        // A zero before the start code belongs to the 4-byte form.
        while (end > start && data[end - 1] == 0) --end;
        // Two start codes in a row yield no unit.
        if (end > start) units.push_back({data + start, end - start});
      }
      i += 3;
      start = i;
      inUnit = true;
      continue;
    }
    ++i;
  }
  // The last unit runs to the end of the buffer, and zeros at its end are kept.
  if (inUnit && size > start) units.push_back({data + start, size - start});
  return units;
}

// Gives -1 for an empty unit or an unknown codec, which no type test accepts. Byte 0x65 is type 5
// in H.264; byte 0x40 is type 32 in H.265, where the type sits one bit higher.
int NalType(VideoCodec codec, const NalUnit &nal) {
  if (nal.size == 0) return -1;
  if (codec == VideoCodec::H264) return nal.data[0] & 0x1F;
  if (codec == VideoCodec::H265) return (nal.data[0] >> 1) & 0x3F;
  return -1;
}

bool IsKeyPicture(VideoCodec codec, int nalType) {
  if (codec == VideoCodec::H264) return nalType == 5;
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
    // The mask needs 64 bits for H.265 types up to 63, and -1 must be skipped because a negative
    // shift is undefined.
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

// Every unit must have a valid header for a codec before its types are considered. A key frame
// without its parameter sets therefore gives Unknown, even if its headers fit.
VideoCodec DetectCodec(const uint8_t *data, size_t size) {
  std::vector<NalUnit> units = SplitAnnexB(data, size);
  if (units.empty()) return VideoCodec::Unknown;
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
    // Start codes are written anew, so 3-byte ones become 4-byte ones and the result can be put
    // directly in front of a frame.
    sets.insert(sets.end(), kStartCode, kStartCode + 4);
    sets.insert(sets.end(), nal.data, nal.data + nal.size);
  }
  return sets;
}

// Tests presence by type; whether the picture refers to these sets is not examined.
bool HasAllParameterSets(VideoCodec codec, const uint8_t *data, size_t size) {
  uint64_t seen = TypesSeen(codec, SplitAnnexB(data, size));
  if (codec == VideoCodec::H264) return Has(seen, 7) && Has(seen, 8);
  if (codec == VideoCodec::H265) return Has(seen, 32) && Has(seen, 33) && Has(seen, 34);
  return false;
}

}  // namespace jqfile::media
