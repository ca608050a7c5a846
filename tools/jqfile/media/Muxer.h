// One video stream of Annex-B access units written into a file through
// FFmpeg's muxers, without re-encoding.
#ifndef JQFILE_MEDIA_MUXER_H_
#define JQFILE_MEDIA_MUXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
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

class Muxer {
 public:
  // Creates `path` and writes its header. `parameterSets` (Annex-B) describe
  // the stream to the containers that keep them out of band; `timeBase` is
  // one frame period. Throws CToolError.
  Muxer(const std::string &path, const std::string &muxerName, VideoCodec codec,
        const std::vector<uint8_t> &parameterSets, int width, int height, AVRational frameRate);
  ~Muxer();
  Muxer(const Muxer &) = delete;
  Muxer &operator=(const Muxer &) = delete;

  // `pts` and `duration` in frame periods.
  void Write(const uint8_t *data, size_t size, int64_t pts, int64_t duration, bool key);
  // Writes the trailer and closes the file.
  void Finish();

 private:
  std::string path_;
  OutputContext ctx_;
  AVStream *stream_ = nullptr;
  AVRational timeBase_{};
  Packet packet_;
  bool finished_ = false;
};

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_MUXER_H_
