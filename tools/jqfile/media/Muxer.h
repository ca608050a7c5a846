// One video stream of Annex-B access units written into a file through
// FFmpeg's muxers, without re-encoding.
#ifndef JQFILE_MEDIA_MUXER_H_
#define JQFILE_MEDIA_MUXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/Ffmpeg.h"
#include "media/NalUnits.h"

namespace jqfile::media {

// The FFmpeg muxer for an output name: "mp4", "mov", "matroska", "mpegts",
// "h264" or "hevc"; empty when the extension is not one of .mp4 .mov .mkv .ts
// .h264 .264 .h265 .hevc .265.
std::string MuxerForPath(const std::string &path);

// Picture width and height from the parameter sets of a key frame; zeros
// when they cannot be parsed.
void PictureSize(VideoCodec codec, const uint8_t *data, size_t size, int &width, int &height);

// The avcC record (ISO/IEC 14496-15) of Annex-B H.264 parameter sets;
// empty when they hold no SPS and PPS or the SPS cannot be read.
std::vector<uint8_t> AvcDecoderRecord(const uint8_t *sets, size_t size);

class Muxer {
 public:
  // Creates `path` and writes its header. `parameterSets` (Annex-B) describe
  // the stream to the containers that keep them out of band; `timeBase` is
  // one frame period. H.265 in MP4/MOV is tagged hvc1 (the parameter sets in
  // the sample description; the records' own stay in band), the video track of Matroska is the
  // default track; `fastStart` puts an MP4's index in front of its media data; `metadata` are the
  // file's tags (title, comment, creation_time). Throws CToolError.
  Muxer(const std::string &path, const std::string &muxerName, VideoCodec codec,
        const std::vector<uint8_t> &parameterSets, int width, int height, AVRational frameRate,
        bool fastStart = false,
        const std::vector<std::pair<std::string, std::string>> &metadata = {});
  ~Muxer();
  Muxer(const Muxer &) = delete;
  Muxer &operator=(const Muxer &) = delete;

  // `pts`, `dts` and `duration` in frame periods.
  void Write(const uint8_t *data, size_t size, int64_t pts, int64_t dts, int64_t duration,
             bool key);
  // Puts an Annex-B access unit into `packet` in the form this output takes
  // (length-prefixed for H.264 in MP4, MOV and Matroska).
  void Fill(AVPacket *packet, const uint8_t *data, size_t size) const;
  // The same for a packet Fill made (it is left empty).
  void Write(AVPacket *packet, int64_t pts, int64_t dts, int64_t duration, bool key);
  // Writes the trailer and closes the file.
  void Finish();

 private:
  std::string path_;
  OutputContext ctx_;
  AVStream *stream_ = nullptr;
  AVRational timeBase_{};
  Packet packet_;
  bool finished_ = false;
  bool lengthPrefixed_ = false;
};

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_MUXER_H_
