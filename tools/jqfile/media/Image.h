// Pictures for thumbnails: decoded frames scaled to RGB, PNG files, and a
// contact sheet with each picture's time written under it.
#ifndef JQFILE_MEDIA_IMAGE_H_
#define JQFILE_MEDIA_IMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "media/Ffmpeg.h"

namespace jqfile::media {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // RGB, 3 bytes a pixel, rows without padding
};

class RgbScaler {
 public:
  // Scales a decoded picture to `width` pixels (its display aspect kept; the
  // height even). Throws CToolError.
  RgbImage Scale(const AVFrame &frame, int width);

 private:
  ScaleContext ctx_;
};

class PngEncoder {
 public:
  std::vector<uint8_t> Encode(const RgbImage &image);

 private:
  CodecContext ctx_;
  Packet packet_;
  Frame frame_;
};

// Pictures of one size in rows of `columns`, each with its label (digits,
// ':' and '.') under it.
RgbImage ContactSheet(const std::vector<RgbImage> &pictures, const std::vector<std::string> &labels,
                      int columns);

// Writes `bytes` to `path`; throws CToolError.
void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_IMAGE_H_
