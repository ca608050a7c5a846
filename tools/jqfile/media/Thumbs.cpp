/*
 * Decodes key frames into PNG files or one contact sheet. RunThumbs wraps Run and turns its
 * exceptions into messages and exit codes. Run checks the options and the folder, then sends each
 * chosen key frame through decoder, scaler and encoder; single thumbnails are written at once,
 * while sheet pictures are collected until reading ends. Times count from the first key frame. A
 * frame that does not decode is reported and skipped, but it changes the exit code.
 */
#include "media/Thumbs.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "Output.h"
#include "Progress.h"
#include "Reader.h"
#include "Tool.h"
#include "media/Ffmpeg.h"
#include "media/Image.h"
#include "media/NalUnits.h"

namespace jqfile::media {

namespace {

// "HH:MM:SS.mmm"
std::string ClockText(int64_t ms) {
  char text[32];
  // 3723045 ms gives 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 45 ms: "01:02:03.045".
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return text;
}

// "thumb-HHMMSS.mmm.png"
std::string ThumbName(int64_t ms) {
  char text[48];
  std::snprintf(text, sizeof text, "thumb-%02lld%02lld%02lld.%03lld.png",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return text;
}

// Decodes single key frames, each on its own.
class KeyFrameDecoder {
 public:
  explicit KeyFrameDecoder(VideoCodec codec) : packet_(NewPacket()), frame_(NewFrame()) {
    const AVCodec *decoder =
        avcodec_find_decoder(codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (decoder == nullptr)
      throw CToolError(std::string("FFmpeg has no ") + CodecName(codec) + " decoder");
    ctx_.reset(avcodec_alloc_context3(decoder));
    if (!ctx_) throw CToolError("out of memory");
    // Frame threading would delay the output by some pictures; with one thread there is no such
    // delay.
    ctx_->thread_count = 1;
    int rc = avcodec_open2(ctx_.get(), decoder, nullptr);
    if (rc < 0) throw CToolError("cannot start the decoder: " + AvError(rc));
  }

  // The decoded picture, or null when the frame does not decode.
  const AVFrame *Decode(const uint8_t *data, size_t size) {
    // frame_ is reused, so a picture returned earlier is lost from here on. The caller has to be
    // done with it before the next Decode.
    av_frame_unref(frame_.get());
    // av_new_packet also allocates the padding that the decoder needs behind the data.
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) throw CToolError("out of memory");
    std::memcpy(packet_->data, data, size);
    packet_->flags |= AV_PKT_FLAG_KEY;
    int rc = avcodec_send_packet(ctx_.get(), packet_.get());
    // The decoder keeps its own reference to what it accepted, so the packet can be emptied
    // whether or not the send succeeded.
    av_packet_unref(packet_.get());
    bool got = false;
    if (rc >= 0) {
      avcodec_send_packet(ctx_.get(), nullptr);  // drain: the picture comes out now
      while (!got) {
        rc = avcodec_receive_frame(ctx_.get(), frame_.get());
        if (rc < 0) break;
        got = true;
      }
      // Drop anything else still held, so the next picture stands alone.
      Frame extra = NewFrame();
      while (avcodec_receive_frame(ctx_.get(), extra.get()) >= 0) av_frame_unref(extra.get());
    }
    // A drained decoder takes no more packets until it is flushed. The flush also clears what a
    // rejected packet may have left behind.
    avcodec_flush_buffers(ctx_.get());
    return got ? frame_.get() : nullptr;
  }

 private:
  CodecContext ctx_;
  Packet packet_;
  Frame frame_;
};

int Run(const ThumbsOptions &options, std::ostream &out, std::ostream &err) {
  if (options.width < 16 || options.width > 4096)
    throw CToolError("--width must lie between 16 and 4096", kExitUsage);
  if (options.everySeconds && *options.everySeconds <= 0)
    throw CToolError("--every must be positive", kExitUsage);
  CReader reader;
  // Opened before the folder is created, so an input that cannot be opened leaves no empty folder
  // behind.
  reader.Open(options.inputs, EOpenMode::kReadOnly);
  for (const std::string &input : options.inputs) {
    std::error_code same;
    // The overload with an error code returns false for a folder that does not exist yet, where
    // the other one would throw.
    if (std::filesystem::equivalent(input, options.outputDir, same)) {
      throw CToolError(options.outputDir + ": is an input; give a folder for the thumbnails",
                       kExitUsage);
    }
  }
  std::error_code ec;
  if (std::filesystem::exists(options.outputDir, ec) &&
      !std::filesystem::is_directory(options.outputDir, ec)) {
    auto type = std::filesystem::status(options.outputDir, ec).type();
    throw CToolError(
        options.outputDir +
            (type == std::filesystem::file_type::fifo ? ": is a FIFO" : ": is a file") +
            ", not a folder for the thumbnails",
        kExitUsage);
  }
  std::filesystem::create_directories(options.outputDir, ec);
  // This test decides, not ec: it holds for a new folder as well as for one that was already
  // there.
  if (!std::filesystem::is_directory(options.outputDir)) {
    throw CToolError(options.outputDir + ": cannot create the folder");
  }
  std::filesystem::path dir(options.outputDir);
  reader.SetKeyFramesOnly(true);
  VideoCodec codec = options.codec.empty() ? VideoCodec::Unknown : ParseCodecName(options.codec);
  if (!options.codec.empty() && codec == VideoCodec::Unknown) {
    throw CToolError("--codec " + options.codec + ": not h264 or h265", kExitUsage);
  }
  std::unique_ptr<KeyFrameDecoder> decoder;
  RgbScaler scaler;
  PngEncoder png;
  std::vector<RgbImage> pictures;
  std::vector<std::string> labels;
  CProgress progress("thumbs");
  bool haveT0 = false;
  uint32_t t0 = 0;
  bool taken = false;
  int64_t lastTaken = 0;
  int written = 0;
  nlohmann::ordered_json listing = nlohmann::ordered_json::array();
  int failed = 0;
  jqfile::Frame item;
  while (reader.Read(item)) {
    if (!item.IsKey()) continue;
    if (!haveT0) {
      haveT0 = true;
      t0 = item.timeMs;
    }
    // Computed in signed 64 bits, so a time before t0 turns negative instead of wrapping around.
    int64_t rel = static_cast<int64_t>(item.timeMs) - static_cast<int64_t>(t0);
    progress.Update(static_cast<double>(rel), reader.durationMs());
    // The distance counts from the last picture taken, not from a fixed grid. With --every 60 and
    // a picture at 0 s, a key frame at 58 s is skipped, one at 62 s is taken, and the next may
    // come from 122 s on.
    if (taken && options.everySeconds &&
        static_cast<double>(rel - lastTaken) < *options.everySeconds * 1000.0) {
      continue;
    }
    // Created late because the codec may have to be found from the first key frame's payload. The
    // decoder then serves the whole run.
    if (!decoder) {
      if (codec == VideoCodec::Unknown) codec = DetectCodec(item.Payload(), item.PayloadSize());
      if (codec == VideoCodec::Unknown) {
        throw CToolError(reader.displayName() +
                             ": the first key frame is not Annex-B H.264 or H.265; "
                             "give --codec to name the codec",
                         kExitUnreadable);
      }
      decoder = std::make_unique<KeyFrameDecoder>(codec);
    }
    const AVFrame *picture = decoder->Decode(item.Payload(), item.PayloadSize());
    if (picture == nullptr) {
      ++failed;
      progress.Clear();
      err << "jqfile thumbs: " << reader.displayName() << ": the key frame at " << ClockText(rel)
          << " does not decode\n";
      // lastTaken stays as it was, so the next key frame is tried at once rather than a full
      // interval later.
      continue;
    }
    taken = true;
    lastTaken = rel;
    RgbImage image = scaler.Scale(*picture, options.width);
    if (options.sheet) {
      // pictures and labels grow together: entry i of one belongs to entry i of the other. All
      // scaled pictures stay in memory until the sheet is drawn.
      pictures.push_back(std::move(image));
      labels.push_back(ClockText(rel));
      continue;
    }
    std::string path = (dir / ThumbName(rel)).string();
    std::vector<uint8_t> bytes = png.Encode(image);
    WriteOutputFile(path, options.inputs, options.overwrite, bytes.data(), bytes.size());
    // The progress display is cleared before anything is printed, so the two do not mix on a
    // terminal.
    progress.Clear();
    if (options.json) {
      listing.push_back({{"time_s", static_cast<double>(rel) / 1000.0}, {"path", path}});
    } else {
      out << ClockText(rel) << "  " << path << std::endl;
    }
    ++written;
  }
  progress.Clear();
  if (options.sheet && !pictures.empty()) {
    std::string path = (dir / "sheet.png").string();
    std::vector<uint8_t> bytes = png.Encode(ContactSheet(pictures, labels, options.columns));
    WriteOutputFile(path, options.inputs, options.overwrite, bytes.data(), bytes.size());
    if (options.json) {
      listing.push_back({{"sheet", path},
                         {"key_frames", pictures.size()},
                         {"from", labels.front()},
                         {"to", labels.back()}});
    } else {
      out << path << ": " << pictures.size() << " key frames from " << labels.front() << " to "
          << labels.back() << "\n";
    }
    // The loop does not count in sheet mode, so without this the check for zero pictures below
    // would always fail the run.
    written = static_cast<int>(pictures.size());
  }
  if (options.json) {
    nlohmann::ordered_json doc;
    doc["inputs"] = options.inputs;
    doc["thumbnails"] = listing;
    doc["failed"] = failed;
    // Printed before the check below, so the document comes out even when no picture was decoded.
    out << doc.dump(2) << "\n";
  }
  if (written == 0)
    throw CToolError(reader.displayName() + ": no key frame could be decoded", kExitDamaged);
  // Some pictures were written, but a single failed one is enough for the damaged exit code.
  return failed > 0 ? kExitDamaged : kExitOk;
}

}  // namespace

int RunThumbs(const ThumbsOptions &options, std::ostream &out, std::ostream &err) {
  QuietFfmpegLog();
  try {
    return Run(options, out, err);
  } catch (const CToolError &e) {
    // A CToolError brings its own exit code; other standard exceptions, such as those of
    // std::filesystem, end as kExitOutput.
    err << "jqfile thumbs: " << e.what() << "\n";
    return e.exitCode();
  } catch (const std::exception &e) {
    err << "jqfile thumbs: " << e.what() << "\n";
    return kExitOutput;
  }
}

}  // namespace jqfile::media
