// FFmpeg's C headers, owners for its objects and its error texts.
#ifndef JQFILE_MEDIA_FFMPEG_H_
#define JQFILE_MEDIA_FFMPEG_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace jqfile::media {

// The text of an FFmpeg error code.
std::string AvError(int code);

struct InputCloser {
  void operator()(AVFormatContext *ctx) const { avformat_close_input(&ctx); }
};
using InputContext = std::unique_ptr<AVFormatContext, InputCloser>;

// Frees an output context, closing its file first.
struct OutputCloser {
  void operator()(AVFormatContext *ctx) const;
};
using OutputContext = std::unique_ptr<AVFormatContext, OutputCloser>;

struct CodecContextFree {
  void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct PacketFree {
  void operator()(AVPacket *pkt) const { av_packet_free(&pkt); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct FrameFree {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

struct BsfFree {
  void operator()(AVBSFContext *ctx) const { av_bsf_free(&ctx); }
};
using BsfContext = std::unique_ptr<AVBSFContext, BsfFree>;

struct SwsFree {
  void operator()(SwsContext *ctx) const { sws_freeContext(ctx); }
};
using ScaleContext = std::unique_ptr<SwsContext, SwsFree>;

struct ParserClose {
  void operator()(AVCodecParserContext *ctx) const { av_parser_close(ctx); }
};
using ParserContext = std::unique_ptr<AVCodecParserContext, ParserClose>;

Packet NewPacket();
Frame NewFrame();

// Only FFmpeg's errors reach stderr (its informational chatter does not).
void QuietFfmpegLog();

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_FFMPEG_H_
