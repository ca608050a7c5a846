// Annex-B access units: NAL unit boundaries, the codec they belong to, key
// pictures and parameter sets. Payloads of video records are Annex-B access
// units; nothing here decodes a picture.
#ifndef JQFILE_MEDIA_NALUNITS_H_
#define JQFILE_MEDIA_NALUNITS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jqfile::media {

enum class VideoCodec { Unknown, H264, H265 };

// "h264", "h265" or "unknown".
const char *CodecName(VideoCodec codec);
// Accepts h264/avc/264 and h265/hevc/265; Unknown for anything else.
VideoCodec ParseCodecName(const std::string &name);

struct NalUnit {
  const uint8_t *data;  // first byte of the NAL unit header (after the start code)
  size_t size;          // without the start code
};

// The NAL units of an Annex-B buffer (3- or 4-byte start codes). Bytes before
// the first start code are ignored.
std::vector<NalUnit> SplitAnnexB(const uint8_t *data, size_t size);

// The first NAL unit of a picture (H.264 types 1-5, H.265 types 0-31) in an
// Annex-B buffer, found without reading the units after it; false when there
// is none. Parameter sets and SEI come before it.
bool FirstPictureNal(VideoCodec codec, const uint8_t *data, size_t size, NalUnit &nal);

// Decides the codec from the NAL unit types of a key frame's access unit: an
// H.264 IDR picture with its SPS and PPS (types 5, 7, 8), or an H.265 IRAP
// picture with its VPS, SPS and PPS (types 16-21, 32, 33, 34). Unknown when
// neither fits.
VideoCodec DetectCodec(const uint8_t *data, size_t size);

// The NAL unit type in the codec's numbering.
int NalType(VideoCodec codec, const NalUnit &nal);
bool IsKeyPicture(VideoCodec codec, int nalType);    // H.264 IDR; H.265 IRAP
bool IsParameterSet(VideoCodec codec, int nalType);  // SPS/PPS (and H.265 VPS)

// True when the access unit holds a key picture.
bool HasKeyPicture(VideoCodec codec, const uint8_t *data, size_t size);

// Both of the above from one pass over the access unit.
struct AccessUnitKinds {
  bool key = false;               // it holds a key picture
  bool allParameterSets = false;  // SPS and PPS (and, for H.265, VPS)
};
AccessUnitKinds ClassifyAccessUnit(VideoCodec codec, const uint8_t *data, size_t size);

// The parameter sets of an access unit, each behind a 4-byte start code, in
// their order; empty when it has none.
std::vector<uint8_t> ParameterSets(VideoCodec codec, const uint8_t *data, size_t size);

// True when the access unit carries an SPS and a PPS (and, for H.265, a VPS).
bool HasAllParameterSets(VideoCodec codec, const uint8_t *data, size_t size);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_NALUNITS_H_
