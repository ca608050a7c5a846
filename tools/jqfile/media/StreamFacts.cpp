/*
 * Runs libavcodec's parser over one key frame, without decoding a picture, and carries the result
 * on as JSON and as a line of text. ReadStreamFactsOfRecord strips the record's header and
 * extension and passes the rest to ReadStreamFacts; StreamFactsText works from the JSON that
 * StreamFactsJson builds. A failure travels the same way: known stays false, the JSON is null, and
 * the text says that the codec is neither of the two.
 */
#include "media/StreamFacts.h"

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "media/Ffmpeg.h"
#include "media/NalUnits.h"

namespace jqfile::media {

namespace {

constexpr size_t kFrameHeaderSize = 12;
constexpr size_t kExtensionSize = 32;

uint32_t Le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string Chroma(const AVPixFmtDescriptor *desc) {
  if (desc == nullptr) return {};
  // Must come before the shift tests: a grey format has no chroma shifts either and would pass for
  // 4:4:4.
  if (desc->nb_components == 1) return "4:0:0";
  if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1) return "4:2:0";
  if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0) return "4:2:2";
  if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0) return "4:4:4";
  return {};
}

}  // namespace

StreamFacts ReadStreamFacts(const uint8_t *payload, size_t size) {
  StreamFacts facts;
  VideoCodec codec = DetectCodec(payload, size);
  // The size limit of 1 GiB keeps the cast to int in the parser call from overflowing.
  if (codec == VideoCodec::Unknown || size > (1U << 30)) return facts;
  AVCodecID id = codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  ParserContext parser(av_parser_init(id));
  CodecContext avctx(avcodec_alloc_context3(nullptr));
  if (!parser || !avctx) return facts;
  avctx->codec_id = id;
  // Tells the parser that the input is one whole frame, so it does not hold data back to look for
  // the start of the next.
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  // libavcodec may read beyond the end of its input and requires zeroed padding there, which the
  // caller's buffer need not have.
  std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), payload, size);
  uint8_t *outData = nullptr;
  int outSize = 0;
  // The log level is global to the process, so it is put back right after the call.
  int logLevel = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  av_parser_parse2(parser.get(), avctx.get(), &outData, &outSize, padded.data(),
                   static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  av_log_set_level(logLevel);
  facts.codec = CodecName(codec);
  facts.width = parser->width > 0 ? parser->width : avctx->width;
  facts.height = parser->height > 0 ? parser->height : avctx->height;
  if (facts.width <= 0 || facts.height <= 0) {
    // The codec stays filled in here, but known is false, and StreamFactsJson goes by known alone.
    facts.width = facts.height = 0;
    return facts;
  }
  facts.known = true;
  const char *profile = avcodec_profile_name(id, avctx->profile);
  if (profile != nullptr) facts.profile = profile;
  if (avctx->level > 0) {
    // H.264 gives ten times the level, H.265 thirty times.
    int scale = codec == VideoCodec::H265 ? 30 : 10;
    char text[16];
    if (avctx->level % scale == 0) {
      std::snprintf(text, sizeof text, "%d", avctx->level / scale);
    } else {
      // H.264 level 31 gives 3 and 1 * 10 / 10, so "3.1". H.265 level 93 gives 3 and 3 * 10 / 30,
      // also "3.1"; 120 divides evenly and gives "4".
      std::snprintf(text, sizeof text, "%d.%d", avctx->level / scale,
                    (avctx->level % scale) * 10 / scale);
    }
    facts.level = text;
  }
  // A format the parser did not set has no descriptor; chroma then stays empty and bitDepth 0.
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parser->format));
  facts.chroma = Chroma(desc);
  if (desc != nullptr) facts.bitDepth = desc->comp[0].depth;
  return facts;
}

StreamFacts ReadStreamFactsOfRecord(const uint8_t *record, size_t length) {
  // A record of exactly 12 bytes is a header without payload and yields no facts.
  if (record == nullptr || length <= kFrameHeaderSize) return {};
  const uint8_t *payload = record + kFrameHeaderSize;
  size_t size = length - kFrameHeaderSize;
  if (size >= kExtensionSize && Le32(payload) == 0x06070809U && Le32(payload + 28) == 0x0A0B0C0DU) {
    payload += kExtensionSize;
    size -= kExtensionSize;
  }
  return ReadStreamFacts(payload, size);
}

nlohmann::ordered_json StreamFactsJson(const StreamFacts &facts) {
  if (!facts.known) return nullptr;
  auto orNull = [](const std::string &text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
  };
  nlohmann::ordered_json json;
  json["codec"] = facts.codec;
  json["profile"] = orNull(facts.profile);
  json["level"] = orNull(facts.level);
  json["width"] = facts.width;
  json["height"] = facts.height;
  json["chroma_format"] = orNull(facts.chroma);
  json["bit_depth"] =
      facts.bitDepth > 0 ? nlohmann::ordered_json(facts.bitDepth) : nlohmann::ordered_json(nullptr);
  return json;
}

std::string StreamFactsText(const nlohmann::ordered_json &facts) {
  if (!facts.is_object()) return "not H.264 or H.265 (no parameter sets in the first key frame)";
  // Codec, width and height are read without a type test because StreamFactsJson fills them in
  // each object. The other keys may be null but must exist: operator[] on a const object does not
  // allow a missing key.
  std::string text = facts["codec"].get<std::string>();
  if (facts["profile"].is_string()) text += " " + facts["profile"].get<std::string>();
  if (facts["level"].is_string()) text += " level " + facts["level"].get<std::string>();
  text += ", " + std::to_string(facts["width"].get<int>()) + "x" +
          std::to_string(facts["height"].get<int>());
  if (facts["chroma_format"].is_string()) text += ", " + facts["chroma_format"].get<std::string>();
  if (facts["bit_depth"].is_number())
    text += " " + std::to_string(facts["bit_depth"].get<int>()) + "-bit";
  return text;
}

}  // namespace jqfile::media
