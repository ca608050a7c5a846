/*
 * Turns decoded frames into RGB pictures, encodes them as PNG and lays them out as a labelled
 * sheet. RgbScaler makes the RgbImage that both PngEncoder and ContactSheet take, and a sheet is
 * itself an RgbImage that can be encoded. The scaler and the encoder keep their FFmpeg contexts
 * between calls, so one object should serve a whole series of pictures. Pixels are packed RGB with
 * no padding between rows, which the copies rely on.
 */
#include "media/Image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Tool.h"

namespace jqfile::media {

RgbImage RgbScaler::Scale(const AVFrame &frame, int width) {
  if (frame.width <= 0 || frame.height <= 0) throw CToolError("a decoded picture has no size");
  // Pixels need not be square, so their ratio goes into the aspect. A 704x576 frame with 12:11
  // pixels has an aspect of 1.333, and width 320 then gives height 240.
  double aspect = static_cast<double>(frame.width) / frame.height;
  if (frame.sample_aspect_ratio.num > 0 && frame.sample_aspect_ratio.den > 0) {
    aspect *= av_q2d(frame.sample_aspect_ratio);
  }
  RgbImage image;
  image.width = std::max(2, width);
  // Halving, rounding and doubling gives the nearest even height, with 2 as the least.
  image.height = std::max(2, static_cast<int>(image.width / aspect / 2.0 + 0.5) * 2);
  // FFmpeg reuses the old context if the sizes and format still match, and frees it otherwise.
  // Ownership is therefore released to the call and taken back from its result.
  ctx_.reset(sws_getCachedContext(
      ctx_.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
      image.width, image.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!ctx_) throw CToolError("cannot scale a decoded picture");
  image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
  uint8_t *dst[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {image.width * 3, 0, 0, 0};
  sws_scale(ctx_.get(), frame.data, frame.linesize, 0, frame.height, dst, dstStride);
  return image;
}

// The encoder is opened for one picture size and kept until a picture of another size arrives.
std::vector<uint8_t> PngEncoder::Encode(const RgbImage &image) {
  if (!ctx_ || ctx_->width != image.width || ctx_->height != image.height) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) throw CToolError("FFmpeg has no PNG encoder");
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_) throw CToolError("out of memory");
    ctx_->width = image.width;
    ctx_->height = image.height;
    ctx_->pix_fmt = AV_PIX_FMT_RGB24;
    ctx_->time_base = AVRational{1, 25};
    int rc = avcodec_open2(ctx_.get(), codec, nullptr);
    if (rc < 0) throw CToolError("cannot start the PNG encoder: " + AvError(rc));
    packet_ = NewPacket();
    frame_ = NewFrame();
  }
  // Drops the previous picture's buffer. This also clears the size and format, so they are set
  // again before the new buffer is requested.
  av_frame_unref(frame_.get());
  frame_->width = image.width;
  frame_->height = image.height;
  frame_->format = AV_PIX_FMT_RGB24;
  int rc = av_frame_get_buffer(frame_.get(), 0);
  if (rc < 0) throw CToolError("out of memory");
  // FFmpeg may pad its rows, so linesize can exceed width * 3 and the picture has to be copied row
  // by row.
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(frame_->data[0] + static_cast<ptrdiff_t>(y) * frame_->linesize[0],
                image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3,
                static_cast<size_t>(image.width) * 3);
  }
  rc = avcodec_send_frame(ctx_.get(), frame_.get());
  // A packet is expected straight after each frame; being asked for more input counts as a
  // failure.
  if (rc >= 0) rc = avcodec_receive_packet(ctx_.get(), packet_.get());
  if (rc < 0) throw CToolError("PNG encoding failed: " + AvError(rc));
  std::vector<uint8_t> bytes(packet_->data, packet_->data + packet_->size);
  av_packet_unref(packet_.get());
  return bytes;
}

namespace {

// 3x5 glyphs, one row a byte, bit 2 the leftmost pixel.
struct Glyph {
  char c;
  uint8_t rows[5];
};
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {':', {0, 2, 0, 2, 0}}, {'.', {0, 0, 0, 0, 2}},
};
constexpr int kScale = 2;
// 16 pixels: the text is 10 high and is drawn 3 below the picture, which leaves 3 under it.
constexpr int kLabelHeight = 5 * kScale + 6;

// The rectangle is clipped to the image, so callers may pass one that lies partly or wholly
// outside.
void Fill(RgbImage &image, int x, int y, int w, int h, uint8_t value) {
  for (int row = std::max(0, y); row < std::min(image.height, y + h); ++row) {
    for (int col = std::max(0, x); col < std::min(image.width, x + w); ++col) {
      uint8_t *p = &image.pixels[(static_cast<size_t>(row) * static_cast<size_t>(image.width) +
                                  static_cast<size_t>(col)) *
                                 3];
      p[0] = p[1] = p[2] = value;
    }
  }
}

void DrawText(RgbImage &image, int x, int y, const std::string &text) {
  for (char c : text) {
    for (const Glyph &glyph : kGlyphs) {
      if (glyph.c != c) continue;
      for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 3; ++col) {
          if ((glyph.rows[row] >> (2 - col)) & 1) {
            Fill(image, x + col * kScale, y + row * kScale, kScale, kScale, 255);
          }
        }
      }
    }
    // Three glyph columns and one blank, 8 pixels in all. A character without a glyph leaves a
    // space of the same width.
    x += 4 * kScale;
  }
}

}  // namespace

// The first picture sets the cell size; larger ones are cropped at the right and bottom, smaller
// ones leave background. Seven 160x120 pictures in 3 columns need (7 + 2) / 3 = 3 rows of 164x140
// cells, a sheet of 492x420. No pictures give an empty 0x0 image.
RgbImage ContactSheet(const std::vector<RgbImage> &pictures, const std::vector<std::string> &labels,
                      int columns) {
  RgbImage sheet;
  if (pictures.empty()) return sheet;
  int n = static_cast<int>(pictures.size());
  // Keeps the divisor at 1 or more and avoids empty columns when there are few pictures.
  columns = std::max(1, std::min(columns, n));
  int rows = (n + columns - 1) / columns;
  int cellW = pictures.front().width + 4;
  int cellH = pictures.front().height + kLabelHeight + 4;
  sheet.width = columns * cellW;
  sheet.height = rows * cellH;
  sheet.pixels.assign(static_cast<size_t>(sheet.width) * static_cast<size_t>(sheet.height) * 3, 32);
  for (int i = 0; i < n; ++i) {
    const RgbImage &pic = pictures[static_cast<size_t>(i)];
    int x0 = (i % columns) * cellW + 2;
    int y0 = (i / columns) * cellH + 2;
    int w = std::min(pic.width, cellW - 4);
    int h = std::min(pic.height, cellH - 4 - kLabelHeight);
    for (int y = 0; y < h; ++y) {
      std::memcpy(&sheet.pixels[(static_cast<size_t>(y0 + y) * static_cast<size_t>(sheet.width) +
                                 static_cast<size_t>(x0)) *
                                3],
                  &pic.pixels[static_cast<size_t>(y) * static_cast<size_t>(pic.width) * 3],
                  static_cast<size_t>(w) * 3);
    }
    // The list of labels may be shorter than that of the pictures; the rest stay without text.
    if (static_cast<size_t>(i) < labels.size())
      DrawText(sheet, x0 + 2, y0 + h + 3, labels[static_cast<size_t>(i)]);
  }
  return sheet;
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) throw CToolError(path + ": cannot create the file");
  // The close is checked too, as buffered bytes may be written only then. After a short write
  // release() is not reached, and the unique_ptr closes the file.
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() ||
      std::fclose(f.release()) != 0) {
    throw CToolError(path + ": writing failed");
  }
}

}  // namespace jqfile::media
