/*
 * Writes one video stream into a container file through libavformat, without re-encoding.
 * MuxerForPath and PictureSize find the muxer name and dimensions that the Muxer constructor
 * takes; the constructor describes the stream and writes the header, each Write adds a frame, and
 * Finish writes the trailer and closes the file. The header fixes the form of the payloads: when
 * AvcDecoderRecord can build an avcC record for MP4, MOV or Matroska, lengthPrefixed_ is set and
 * Fill must turn each Annex-B access unit into length-prefixed units.
 */
#include "media/Muxer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Tool.h"

namespace jqfile::media {

// Gives an empty string for an unknown or absent extension and leaves the choice to the caller.
// Case does not matter: CLIP.MKV gives matroska, while a.b/clip has no extension.
std::string MuxerForPath(const std::string &path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  // tolower is undefined for negative values, so the characters pass through unsigned char.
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

namespace {

// The SPS's RBSP bits from its first byte after the NAL header, emulation
// prevention bytes removed; enough for the fields an avcC record repeats.
class SpsBits {
 public:
  SpsBits(const uint8_t *data, size_t size) {
    for (size_t i = 1; i < size && bytes_.size() < 64; ++i) {
      // In 00 00 03 the 3 only keeps the payload from looking like a start code, and leaving it in
      // would shift all later fields. The test looks at the raw input, not at the bytes kept.
      if (i >= 3 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0) continue;
      bytes_.push_back(data[i]);
    }
  }
  bool Bit(uint32_t &out) {
    // Running out of bits is reported, not read as zeros, so a truncated SPS makes the record
    // fail.
    if (pos_ >= bytes_.size() * 8) return false;
    out = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1U;
    ++pos_;
    return true;
  }
  bool Bits(int n, uint32_t &out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t b = 0;
      if (!Bit(b)) return false;
      out = out << 1 | b;
    }
    return true;
  }
  // Exp-Golomb: n zeros, a one, then n more bits. For 00101 that is two zeros and a rest of 1, so
  // 4 - 1 + 1 = 4.
  bool Golomb(uint32_t &out) {
    int zeros = 0;
    uint32_t b = 0;
    while (Bit(b) && b == 0) {
      // With at most 31 zeros the shift below stays defined and the largest result still fits 32
      // bits.
      if (++zeros > 31) return false;
    }
    if (b != 1) return false;
    uint32_t rest = 0;
    if (!Bits(zeros, rest)) return false;
    out = (uint32_t{1} << zeros) - 1 + rest;
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace

// Builds the avcC record from Annex-B parameter sets. An empty result means it cannot be done, and
// the constructor then stays with Annex-B.
std::vector<uint8_t> AvcDecoderRecord(const uint8_t *sets, size_t size) {
  std::vector<NalUnit> sps;
  std::vector<NalUnit> pps;
  for (const NalUnit &nal : SplitAnnexB(sets, size)) {
    int type = NalType(VideoCodec::H264, nal);
    // Types 7 and 8 are SPS and PPS. The record copies bytes 1 to 3 of the SPS, hence the minimum
    // of 4, and stores each length in 16 bits, hence the maximum.
    if (type == 7 && nal.size >= 4 && nal.size <= 0xFFFF) sps.push_back(nal);
    if (type == 8 && nal.size >= 1 && nal.size <= 0xFFFF) pps.push_back(nal);
  }
  // The record has five bits for the SPS count and eight for the PPS count.
  if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255) return {};
  const uint8_t *first = sps[0].data;
  // Version 1, then profile, compatibility flags and level from the first SPS. The low two bits of
  // 0xFF announce four-byte lengths, which Fill must match; two SPS make the last byte 0xE2.
  std::vector<uint8_t> record = {1,        first[1], first[2],
                                 first[3], 0xFF,     static_cast<uint8_t>(0xE0 | sps.size())};
  auto put = [&record](const NalUnit &nal) {
    record.push_back(static_cast<uint8_t>(nal.size >> 8));
    record.push_back(static_cast<uint8_t>(nal.size));
    record.insert(record.end(), nal.data, nal.data + nal.size);
  };
  for (const NalUnit &nal : sps) put(nal);
  record.push_back(static_cast<uint8_t>(pps.size()));
  for (const NalUnit &nal : pps) put(nal);
  uint32_t profile = first[1];
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
      profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
      profile == 139 || profile == 134 || profile == 135) {
    // The high profiles' chroma format and bit depths follow.
    SpsBits bits(first, sps[0].size);
    uint32_t skip = 0;
    uint32_t chroma = 0;
    uint32_t lumaDepth = 0;
    uint32_t chromaDepth = 0;
    uint32_t separate = 0;
    // The 24 bits are the profile, flags and level, followed by the SPS id. The separate-plane
    // flag is present only for chroma format 3 and must be read then, or the depths after it would
    // be misread. Depths are stored minus 8, so 6 means 14 bits.
    if (!bits.Bits(24, skip) || !bits.Golomb(skip) || !bits.Golomb(chroma) || chroma > 3 ||
        (chroma == 3 && !bits.Bit(separate)) || !bits.Golomb(lumaDepth) ||
        !bits.Golomb(chromaDepth) || lumaDepth > 6 || chromaDepth > 6) {
      return {};
    }
    // The reserved high bits are ones: 8-bit 4:2:0 video gives FD F8 F8.
    record.push_back(static_cast<uint8_t>(0xFC | chroma));
    record.push_back(static_cast<uint8_t>(0xF8 | lumaDepth));
    record.push_back(static_cast<uint8_t>(0xF8 | chromaDepth));
    record.push_back(0);  // no SPS extensions
  }
  return record;
}

void PictureSize(VideoCodec codec, const uint8_t *data, size_t size, int &width, int &height) {
  width = 0;
  height = 0;
  AVCodecID id = codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  ParserContext parser(av_parser_init(id));
  CodecContext avctx(avcodec_alloc_context3(nullptr));
  // The limit keeps the size within the int that the parser takes.
  if (!parser || !avctx || size > (1U << 30)) return;
  avctx->codec_id = id;
  // The data is one whole access unit, so the parser need not look for the start of the next to
  // find its end.
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  // FFmpeg's bit readers can read past the end of the data, so they need zeroed padding there.
  std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), data, size);
  uint8_t *outData = nullptr;
  int outSize = 0;
  // A payload that is not what the codec says makes the parser complain;
  // the caller deals with a size of zero.
  int level = av_log_get_level();
  // The log level is global to the process, so it is put back right after the parse.
  av_log_set_level(AV_LOG_QUIET);
  av_parser_parse2(parser.get(), avctx.get(), &outData, &outSize, padded.data(),
                   static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  av_log_set_level(level);
  width = parser->width > 0 ? parser->width : avctx->width;
  height = parser->height > 0 ? parser->height : avctx->height;
}

Muxer::Muxer(const std::string &path, const std::string &muxerName, VideoCodec codec,
             const std::vector<uint8_t> &parameterSets, int width, int height, AVRational frameRate,
             bool fastStart, const std::vector<std::pair<std::string, std::string>> &metadata)
    : path_(path), packet_(NewPacket()) {
  AVFormatContext *raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, muxerName.c_str(), path.c_str());
  if (rc < 0 || raw == nullptr)
    throw CToolError(path + ": no muxer for this output: " + AvError(rc));
  // From here ctx_ owns the context and releases it if a later step throws.
  ctx_.reset(raw);
  stream_ = avformat_new_stream(raw, nullptr);
  if (stream_ == nullptr) throw CToolError("out of memory");
  AVCodecParameters *par = stream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  // H.264 into MP4, MOV or Matroska: an avcC record and length-prefixed
  // access units, written as they come, where Annex-B would make the muxer
  // rewrite every access unit.
  std::vector<uint8_t> extradata = parameterSets;
  if (codec == VideoCodec::H264 &&
      (muxerName == "mp4" || muxerName == "mov" || muxerName == "matroska")) {
    std::vector<uint8_t> record = AvcDecoderRecord(parameterSets.data(), parameterSets.size());
    if (!record.empty()) {
      extradata = std::move(record);
      lengthPrefixed_ = true;
    }
  }
  if (!extradata.empty()) {
    size_t n = extradata.size();
    // libavformat frees the extradata along with the stream, so it must come from FFmpeg's own
    // allocator.
    par->extradata = static_cast<uint8_t *>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) throw CToolError("out of memory");
    std::memcpy(par->extradata, extradata.data(), n);
    par->extradata_size = static_cast<int>(n);
  }
  bool isoMedia = muxerName == "mp4" || muxerName == "mov";
  // hvc1: players on every platform take it; the records keep their
  // parameter sets in band as well, which decoders accept.
  if (isoMedia && codec == VideoCodec::H265) par->codec_tag = MKTAG('h', 'v', 'c', '1');
  stream_->disposition = AV_DISPOSITION_DEFAULT;
  for (const auto &tag : metadata)
    av_dict_set(&raw->metadata, tag.first.c_str(), tag.second.c_str(), 0);
  // One tick is one frame, the unit callers give times in. The muxer may replace the stream's time
  // base while writing the header, so Write converts from this copy: at 25 frames per second, time
  // 3 becomes 1536 in a base of 1/12800.
  timeBase_ = av_inv_q(frameRate);
  stream_->time_base = timeBase_;
  stream_->avg_frame_rate = frameRate;
  stream_->r_frame_rate = frameRate;
  if ((raw->oformat->flags & AVFMT_NOFILE) == 0) {
    rc = avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) throw CToolError(path + ": cannot create the file: " + AvError(rc));
  }
  AVDictionary *muxerOptions = nullptr;
  if (isoMedia && fastStart) av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
  rc = avformat_write_header(raw, &muxerOptions);
  // Options the muxer did not use are left in the dictionary, so it is freed here before the
  // result is checked.
  av_dict_free(&muxerOptions);
  if (rc < 0) throw CToolError(path + ": writing the header failed: " + AvError(rc));
}

Muxer::~Muxer() = default;

void Muxer::Fill(AVPacket *packet, const uint8_t *data, size_t size) const {
  std::vector<NalUnit> units;
  size_t total = size;
  if (lengthPrefixed_) {
    units = SplitAnnexB(data, size);
    total = 0;
    // Every start code, whether three or four bytes long, is replaced by a four-byte length, so
    // the total can differ from the input size.
    for (const NalUnit &nal : units) total += 4 + nal.size;
  }
  // av_new_packet takes an int and adds the padding to it.
  if (total > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
    throw CToolError(path_ + ": a frame is too large");
  }
  if (av_new_packet(packet, static_cast<int>(total)) < 0) throw CToolError("out of memory");
  if (!lengthPrefixed_) {
    std::memcpy(packet->data, data, size);
    return;
  }
  uint8_t *at = packet->data;
  for (const NalUnit &nal : units) {
    // The length is written with its high byte first: 300 becomes 00 00 01 2C.
    auto n = static_cast<uint32_t>(nal.size);
    at[0] = static_cast<uint8_t>(n >> 24);
    at[1] = static_cast<uint8_t>(n >> 16);
    at[2] = static_cast<uint8_t>(n >> 8);
    at[3] = static_cast<uint8_t>(n);
    std::memcpy(at + 4, nal.data, nal.size);
    at += 4 + nal.size;
  }
}

void Muxer::Write(const uint8_t *data, size_t size, int64_t pts, int64_t dts, int64_t duration,
                  bool key) {
  Fill(packet_.get(), data, size);
  Write(packet_.get(), pts, dts, duration, key);
}

// Times are in frames. The payload must already have the form Fill produces, and the packet is
// emptied whether or not the write succeeds, so it can be reused.
void Muxer::Write(AVPacket *packet, int64_t pts, int64_t dts, int64_t duration, bool key) {
  packet->pts = pts;
  packet->dts = dts;
  packet->duration = duration;
  packet->stream_index = stream_->index;
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  av_packet_rescale_ts(packet, timeBase_, stream_->time_base);
  int rc = av_write_frame(ctx_.get(), packet);
  av_packet_unref(packet);
  if (rc < 0) throw CToolError(path_ + ": writing a frame failed: " + AvError(rc));
}

// Call it after the last frame: MP4, for one, gets its index only with the trailer. The flag is
// set first, so a second call does nothing even if the first one threw.
void Muxer::Finish() {
  if (finished_) return;
  finished_ = true;
  int rc = av_write_trailer(ctx_.get());
  if (rc < 0) throw CToolError(path_ + ": writing the end of the file failed: " + AvError(rc));
  // Output is buffered, so an error from an earlier write may show up only in the I/O context.
  if (ctx_->pb != nullptr && ctx_->pb->error < 0) {
    throw CToolError(path_ + ": writing failed: " + AvError(ctx_->pb->error));
  }
  if ((ctx_->oformat->flags & AVFMT_NOFILE) == 0) {
    // Closing flushes the last buffered bytes, so its result counts as a write error too.
    rc = avio_closep(&ctx_->pb);
    if (rc < 0) throw CToolError(path_ + ": closing the file failed: " + AvError(rc));
  }
}

}  // namespace jqfile::media
