/*
 * Decodes the video of one recording with FFmpeg and reports which frames fail, without keeping a
 * picture. Each frame sent gets a running number, handed over as its timestamp; the number comes
 * back with the picture and leads to the frame's index entry and time. Sending and receiving
 * alternate until the recording ends, then the decoder is drained, and frames still without a
 * verdict count as failed.
 */
#include "media/Decode.h"

#include <cstdio>
#include <cstring>

#include "FileProbe.h"
#include "Reader.h"
#include "Tool.h"
#include "media/Ffmpeg.h"
#include "media/NalUnits.h"

namespace jqfile::media {
namespace {

// Limits only the listed findings; undecodableCount goes on counting past it.
const size_t kListed = 20;

// The record offset of index entry `entry` of a finalized container, or -1.
int64_t EntryOffset(const std::string& path, const FileProbe& probe, int64_t entry) {
  if (!probe.container || !probe.finalized || entry < 0 ||
      static_cast<uint64_t>(entry) >= probe.entries) {
    return -1;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  // Index entries are 8 bytes apart and begin with the record offset, little-endian; entry 5 is
  // read at indexOffset + 40.
  uint8_t bytes[4] = {};
  bool ok =
      std::fseek(file, static_cast<long>(probe.indexOffset + 8 * static_cast<uint64_t>(entry)),
                 SEEK_SET) == 0 &&
      std::fread(bytes, 1, 4, file) == 4;
  std::fclose(file);
  return ok ? static_cast<int64_t>(ReadLe32(bytes)) : -1;
}

}  // namespace

DecodeResult DecodeRecording(const std::string& path) {
  QuietFfmpegLog();
  av_log_set_level(AV_LOG_QUIET);  // what fails is listed, the decoder's words are noise
  DecodeResult result;
  CReader reader;
  reader.Open({path}, EOpenMode::kReadOnly);
  CodecContext ctx;
  Packet packet = NewPacket();
  Frame picture = NewFrame();
  // What was sent, by the number handed to the decoder as pts: entry and time.
  std::vector<std::pair<int64_t, uint32_t>> sent;
  // Marks the frames that have a verdict. The first one stands, so a frame is counted once, as
  // decoded or as undecodable.
  std::vector<bool> seen;
  auto fail = [&](size_t number, const std::string& why) {
    if (number >= sent.size() || seen[number]) return;
    seen[number] = true;
    ++result.undecodableCount;
    if (result.undecodable.size() >= kListed) return;
    result.undecodable.push_back(Finding{"undecodable", sent[number].first, sent[number].second,
                                         EntryOffset(path, reader.probe(), sent[number].first),
                                         why});
  };
  auto receive = [&]() {
    for (;;) {
      int rc = avcodec_receive_frame(ctx.get(), picture.get());
      if (rc < 0) return;
      auto number = static_cast<size_t>(picture->best_effort_timestamp);
      if (picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        fail(number, "the picture decodes with errors");
      } else if (number < sent.size() && !seen[number]) {
        seen[number] = true;
        ++result.decoded;
      }
      av_frame_unref(picture.get());
    }
  };
  jqfile::Frame frame;
  int64_t entry = -1;  // containers: the index entry of the video frame
  while (reader.Read(frame)) {
    if (frame.IsMissing()) continue;
    // Placeholders occupy index entries too, so they are counted before being skipped.
    if (!frame.IsAudio()) ++entry;
    if (!frame.IsVideo()) continue;
    if (!ctx) {
      // Decoding can only begin at a key frame; earlier frames are not sent and so are not counted
      // as failures.
      if (!frame.IsKey()) continue;
      VideoCodec codec = DetectCodec(frame.Payload(), frame.PayloadSize());
      if (codec == VideoCodec::Unknown) {
        result.skipped = "the first key frame is not Annex-B H.264 or H.265";
        return result;
      }
      const AVCodec* decoder =
          avcodec_find_decoder(codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
      if (decoder == nullptr)
        throw CToolError(std::string("FFmpeg has no ") + CodecName(codec) + " decoder");
      ctx.reset(avcodec_alloc_context3(decoder));
      if (!ctx) throw CToolError("out of memory");
      ctx->thread_count = 1;
      // Has damaged pictures delivered with their flags set instead of dropped, so that receive
      // can give the more exact reason.
      ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
      if (avcodec_open2(ctx.get(), decoder, nullptr) < 0)
        throw CToolError("cannot start the decoder");
    }
    size_t number = sent.size();
    sent.emplace_back(reader.isContainer() ? entry : -1, frame.timeMs);
    seen.push_back(false);
    if (av_new_packet(packet.get(), static_cast<int>(frame.PayloadSize())) < 0) {
      throw CToolError("out of memory");
    }
    std::memcpy(packet->data, frame.Payload(), frame.PayloadSize());
    packet->pts = packet->dts = static_cast<int64_t>(number);
    if (frame.IsKey()) packet->flags |= AV_PKT_FLAG_KEY;
    int rc = avcodec_send_packet(ctx.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc < 0 && rc != AVERROR(EAGAIN)) fail(number, "the decoder refuses it: " + AvError(rc));
    receive();
  }
  if (!ctx) {
    result.skipped = "no key frame to start from";
    return result;
  }
  // A null packet tells the decoder that no more input follows, so it releases the pictures it
  // still holds back for reordering. Checking for frames without a picture makes sense only after
  // this.
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  // A frame that never came out of the decoder did not decode.
  for (size_t i = 0; i < sent.size(); ++i) fail(i, "no picture came out of the decoder");
  return result;
}

}  // namespace jqfile::media
