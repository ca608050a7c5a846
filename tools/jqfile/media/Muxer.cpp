#include "media/Muxer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Tool.h"

namespace jqfile::media {

std::string MuxerForPath(const std::string &path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "mp4" || ext == "m4v") return "mp4";
  if (ext == "mov") return "mov";
  if (ext == "mkv") return "matroska";
  if (ext == "ts") return "mpegts";
  if (ext == "h264" || ext == "264") return "h264";
  if (ext == "h265" || ext == "hevc" || ext == "265") return "hevc";
  return {};
}

void PictureSize(VideoCodec codec, const uint8_t *data, size_t size, int &width, int &height) {
  width = 0;
  height = 0;
  AVCodecID id = codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  ParserContext parser(av_parser_init(id));
  CodecContext avctx(avcodec_alloc_context3(nullptr));
  if (!parser || !avctx || size > (1U << 30)) return;
  avctx->codec_id = id;
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), data, size);
  uint8_t *outData = nullptr;
  int outSize = 0;
  // A payload that is not what the codec says makes the parser complain;
  // the caller deals with a size of zero.
  int level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  av_parser_parse2(parser.get(), avctx.get(), &outData, &outSize, padded.data(),
                   static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  av_log_set_level(level);
  width = parser->width > 0 ? parser->width : avctx->width;
  height = parser->height > 0 ? parser->height : avctx->height;
}

Muxer::Muxer(const std::string &path, const std::string &muxerName, VideoCodec codec,
             const std::vector<uint8_t> &parameterSets, int width, int height, AVRational frameRate)
    : path_(path), packet_(NewPacket()) {
  AVFormatContext *raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, muxerName.c_str(), path.c_str());
  if (rc < 0 || raw == nullptr) throw CToolError(path + ": no muxer for this output: " + AvError(rc));
  ctx_.reset(raw);
  stream_ = avformat_new_stream(raw, nullptr);
  if (stream_ == nullptr) throw CToolError("out of memory");
  AVCodecParameters *par = stream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  if (!parameterSets.empty()) {
    size_t n = parameterSets.size();
    par->extradata = static_cast<uint8_t *>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) throw CToolError("out of memory");
    std::memcpy(par->extradata, parameterSets.data(), n);
    par->extradata_size = static_cast<int>(n);
  }
  timeBase_ = av_inv_q(frameRate);
  stream_->time_base = timeBase_;
  stream_->avg_frame_rate = frameRate;
  stream_->r_frame_rate = frameRate;
  if ((raw->oformat->flags & AVFMT_NOFILE) == 0) {
    rc = avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) throw CToolError(path + ": cannot create the file: " + AvError(rc));
  }
  rc = avformat_write_header(raw, nullptr);
  if (rc < 0) throw CToolError(path + ": writing the header failed: " + AvError(rc));
}

Muxer::~Muxer() = default;

void Muxer::Write(const uint8_t *data, size_t size, int64_t pts, int64_t duration, bool key) {
  if (size > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
    throw CToolError(path_ + ": a frame is too large");
  }
  int rc = av_new_packet(packet_.get(), static_cast<int>(size));
  if (rc < 0) throw CToolError("out of memory");
  std::memcpy(packet_->data, data, size);
  packet_->pts = pts;
  packet_->dts = pts;
  packet_->duration = duration;
  packet_->stream_index = stream_->index;
  if (key) packet_->flags |= AV_PKT_FLAG_KEY;
  av_packet_rescale_ts(packet_.get(), timeBase_, stream_->time_base);
  rc = av_write_frame(ctx_.get(), packet_.get());
  av_packet_unref(packet_.get());
  if (rc < 0) throw CToolError(path_ + ": writing a frame failed: " + AvError(rc));
}

void Muxer::Finish() {
  if (finished_) return;
  finished_ = true;
  int rc = av_write_trailer(ctx_.get());
  if (rc < 0) throw CToolError(path_ + ": writing the end of the file failed: " + AvError(rc));
  if (ctx_->pb != nullptr && ctx_->pb->error < 0) {
    throw CToolError(path_ + ": writing failed: " + AvError(ctx_->pb->error));
  }
  if ((ctx_->oformat->flags & AVFMT_NOFILE) == 0) {
    rc = avio_closep(&ctx_->pb);
    if (rc < 0) throw CToolError(path_ + ": closing the file failed: " + AvError(rc));
  }
}

}  // namespace jqfile::media
