/*
 * Helpers around FFmpeg's C API that turn error codes into text, allocate owned packets and frames
 * or throw std::bad_alloc, and close outputs.
 */
#include "media/Ffmpeg.h"

#include <new>

namespace jqfile::media {

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

void OutputCloser::operator()(AVFormatContext *ctx) const {
  if (ctx == nullptr) return;
  // Formats flagged AVFMT_NOFILE do their own I/O, so pb is closed only for the others, before the
  // context holding it is freed.
  if (ctx->oformat != nullptr && (ctx->oformat->flags & AVFMT_NOFILE) == 0 && ctx->pb != nullptr) {
    avio_closep(&ctx->pb);
  }
  avformat_free_context(ctx);
}

Packet NewPacket() {
  Packet pkt(av_packet_alloc());
  if (!pkt) throw std::bad_alloc();
  return pkt;
}

Frame NewFrame() {
  Frame frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}

void QuietFfmpegLog() { av_log_set_level(AV_LOG_ERROR); }

}  // namespace jqfile::media
