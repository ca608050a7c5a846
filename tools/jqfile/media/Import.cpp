#include "media/Import.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <ostream>
#include <thread>

#include "media/Ffmpeg.h"
#include "Tool.h"
#include "media/NalUnits.h"
#include "media/RecorderSession.h"

#include "Progress.h"

namespace jqfile::media {

bool IsNtscTypeCode(int typeCode) {
  switch (typeCode) {
    case 7: case 8: case 9: case 10: case 14: case 23: case 24: case 25: case 26: case 30:
      return true;
    default:
      return false;
  }
}

namespace {

constexpr int kPalTypeCode = 2;   // 25 frames per second
constexpr int kNtscTypeCode = 7;  // about 30 frames per second
// The readers take a jump of this many frame numbers as a restart of the
// numbering, not as a gap.
constexpr int64_t kLargestGap = 999;

struct AccessUnit {
  std::vector<uint8_t> data;
  int64_t ts = 0;
  bool key = false;
};

bool NearRate(double rate, double target) { return std::fabs(rate - target) < 0.01; }

class Importer {
 public:
  Importer(const ImportOptions &options, std::ostream &out, std::ostream &err)
      : options_(options), out_(out), err_(err) {}
  void Run();

 private:
  void OpenInput();
  void ChooseRate();
  void Take(AVPacket *pkt);
  void Record(const AccessUnit &au);

  const ImportOptions &options_;
  std::ostream &out_;
  std::ostream &err_;
  InputContext input_;
  AVStream *stream_ = nullptr;
  VideoCodec codec_ = VideoCodec::Unknown;
  BsfContext bsf_;
  std::vector<uint8_t> parameterSets_;
  double sourceRate_ = 0;
  int typeCode_ = kPalTypeCode;
  AVRational frameRate_{25, 1};  // of the frame numbering
  std::unique_ptr<RecorderSession> recorder_;
  std::unique_ptr<CProgress> progress_;
  double duration_ = 0;  // of the source in seconds, 0 unknown
  std::deque<AccessUnit> held_;  // the group of pictures before the clip start
  bool haveFirstTs_ = false;
  int64_t firstTs_ = 0;    // of the source's first packet: clip times count from it
  int64_t lastTs_ = 0;
  bool started_ = false;
  bool done_ = false;
  int64_t startTs_ = 0;    // of the first recorded frame: frame numbers count from it
  int64_t lastNumber_ = -1;
  int64_t frames_ = 0;
  int64_t keyFrames_ = 0;
  int64_t gaps_ = 0;
  int64_t missing_ = 0;
  int64_t reordered_ = 0;
  bool reorders_ = false;  // the source shows pictures in another order than it codes them
  bool haveDtsOffset_ = false;
  int64_t dtsOffset_ = 0;  // pts - dts of the first packet
  int64_t shortened_ = 0;
  int64_t withSetsAdded_ = 0;
  std::chrono::steady_clock::time_point wallStart_;
};

void Importer::OpenInput() {
  AVFormatContext *raw = nullptr;
  int rc = avformat_open_input(&raw, options_.input.c_str(), nullptr, nullptr);
  if (rc < 0) {
    throw CToolError(options_.input + ": FFmpeg cannot read it: " + AvError(rc), kExitUnreadable);
  }
  input_.reset(raw);
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) {
    throw CToolError(options_.input + ": FFmpeg finds no streams in it: " + AvError(rc),
                     kExitUnreadable);
  }
  int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw CToolError(options_.input + ": no video stream", kExitUnreadable);
  stream_ = raw->streams[index];
  AVCodecID id = stream_->codecpar->codec_id;
  if (id == AV_CODEC_ID_H264) {
    codec_ = VideoCodec::H264;
  } else if (id == AV_CODEC_ID_HEVC) {
    codec_ = VideoCodec::H265;
  } else {
    throw CToolError(options_.input + ": the video is " + avcodec_get_name(id) +
                         ", not H.264 or H.265 (a recording holds those only)",
                     kExitUnreadable);
  }
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (static_cast<int>(i) != index) raw->streams[i]->discard = AVDISCARD_ALL;
  }
  // MP4 and Matroska keep NAL units length-prefixed with the parameter sets
  // out of band; the filter gives Annex-B with the sets in front of key frames.
  const AVBitStreamFilter *filter =
      av_bsf_get_by_name(codec_ == VideoCodec::H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
  AVBSFContext *bsf = nullptr;
  if (filter == nullptr || av_bsf_alloc(filter, &bsf) < 0) throw CToolError("out of memory");
  bsf_.reset(bsf);
  avcodec_parameters_copy(bsf->par_in, stream_->codecpar);
  bsf->time_base_in = stream_->time_base;
  rc = av_bsf_init(bsf);
  if (rc < 0) throw CToolError(options_.input + ": cannot convert its video to Annex-B: " + AvError(rc));
  const AVCodecParameters *par = bsf->par_out;
  if (par->extradata_size >= 4 && par->extradata[0] == 0 && par->extradata[1] == 0) {
    parameterSets_ = ParameterSets(codec_, par->extradata, static_cast<size_t>(par->extradata_size));
  }
}

void Importer::ChooseRate() {
  AVRational r = stream_->r_frame_rate;
  if (r.num <= 0 || r.den <= 0) r = stream_->avg_frame_rate;
  sourceRate_ = r.num > 0 && r.den > 0 ? av_q2d(r) : 0;
  if (options_.typeCode) {
    typeCode_ = *options_.typeCode;
  } else if (NearRate(sourceRate_, 25.0)) {
    typeCode_ = kPalTypeCode;
  } else if (NearRate(sourceRate_, 30000.0 / 1001.0) || NearRate(sourceRate_, 30.0)) {
    typeCode_ = kNtscTypeCode;
  } else {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3f", sourceRate_);
    throw CToolError(options_.input + ": the video runs at " + rate +
                     " frames per second; a recording runs at 25 or 29.97 (give --type-code to "
                     "record it anyway: the frames keep their times at the type code's rate)",
                     kExitUnreadable);
  }
  frameRate_ = IsNtscTypeCode(typeCode_) ? AVRational{30000, 1001} : AVRational{25, 1};
}

void Importer::Record(const AccessUnit &au) {
  if (!started_) {
    started_ = true;
    startTs_ = au.ts;
    wallStart_ = std::chrono::steady_clock::now();
  }
  AVRational tb = stream_->time_base;
  int64_t number = av_rescale_q_rnd(au.ts - startTs_, tb, av_inv_q(frameRate_),
                                    static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  if (number <= lastNumber_) {
    ++reordered_;
    number = lastNumber_ + 1;
  } else if (number - lastNumber_ > kLargestGap + 1 && lastNumber_ >= 0) {
    ++shortened_;
    number = lastNumber_ + kLargestGap + 1;
  }
  if (lastNumber_ >= 0 && number > lastNumber_ + 1) {
    ++gaps_;
    missing_ += number - lastNumber_ - 1;
  }
  if (options_.speed > 0) {
    double seconds = static_cast<double>(au.ts - startTs_) * av_q2d(tb) / options_.speed;
    std::this_thread::sleep_until(wallStart_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(seconds)));
  }
  if (au.key && !HasAllParameterSets(codec_, au.data.data(), au.data.size()) &&
      !parameterSets_.empty()) {
    std::vector<uint8_t> withSets(parameterSets_);
    withSets.insert(withSets.end(), au.data.begin(), au.data.end());
    recorder_->InputVideo(withSets.data(), withSets.size(), true, static_cast<uint32_t>(number),
                          static_cast<uint32_t>(typeCode_));
    ++withSetsAdded_;
  } else {
    recorder_->InputVideo(au.data.data(), au.data.size(), au.key, static_cast<uint32_t>(number),
                          static_cast<uint32_t>(typeCode_));
  }
  lastNumber_ = number;
  ++frames_;
  if (au.key) ++keyFrames_;
}

void Importer::Take(AVPacket *pkt) {
  if (done_ || pkt->size <= 0) return;
  AccessUnit au;
  au.data.assign(pkt->data, pkt->data + pkt->size);
  int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  if (ts == AV_NOPTS_VALUE) {
    // No time at all: one frame after the last one.
    ts = haveFirstTs_ ? lastTs_ + av_rescale_q(1, av_inv_q(frameRate_), stream_->time_base) : 0;
  }
  if (!haveFirstTs_) {
    haveFirstTs_ = true;
    firstTs_ = ts;
  }
  if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE) {
    if (!haveDtsOffset_) {
      haveDtsOffset_ = true;
      dtsOffset_ = pkt->pts - pkt->dts;
    } else if (pkt->pts - pkt->dts != dtsOffset_) {
      reorders_ = true;
    }
  }
  lastTs_ = ts;
  au.ts = ts;
  au.key = HasKeyPicture(codec_, au.data.data(), au.data.size());
  if (HasAllParameterSets(codec_, au.data.data(), au.data.size())) {
    parameterSets_ = ParameterSets(codec_, au.data.data(), au.data.size());
  }
  double t = static_cast<double>(ts - firstTs_) * av_q2d(stream_->time_base);
  if (progress_ && duration_ > 0) progress_->Update(t, duration_);
  if (options_.toSeconds && t >= *options_.toSeconds) {
    done_ = true;
    return;
  }
  if (!started_) {
    if (options_.fromSeconds && t < *options_.fromSeconds) {
      // Before the clip: keep the frames since the last key frame.
      if (au.key) held_.clear();
      if (au.key || !held_.empty()) held_.push_back(std::move(au));
      return;
    }
    while (!held_.empty()) {
      Record(held_.front());
      held_.pop_front();
    }
    if (!started_ && !au.key) return;  // the source starts without a key frame
  }
  Record(au);
}

void Importer::Run() {
  if (options_.fromSeconds && *options_.fromSeconds < 0) throw CToolError("--from is negative", kExitUsage);
  if (options_.fromSeconds && options_.toSeconds && *options_.toSeconds <= *options_.fromSeconds) {
    throw CToolError("--to must lie after --from", kExitUsage);
  }
  if (options_.typeCode && (*options_.typeCode < 0 || *options_.typeCode > 255)) {
    throw CToolError("--type-code must lie between 0 and 255", kExitUsage);
  }
  OpenInput();
  ChooseRate();
  if (options_.output.find("mp6") == std::string::npos) {
    err_ << "jqfile import: " << options_.output
         << ": the name holds no \"mp6\", so the writer keeps no sidecar index beside "
            "it while it writes\n";
  }
  recorder_ = std::make_unique<RecorderSession>(options_.output);
  duration_ = input_->duration > 0 ? static_cast<double>(input_->duration) / AV_TIME_BASE : 0;
  progress_ = std::make_unique<CProgress>("import");

  Packet pkt = NewPacket();
  Packet out = NewPacket();
  auto drain = [&]() {
    for (;;) {
      int rc = av_bsf_receive_packet(bsf_.get(), out.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) throw CToolError(options_.input + ": converting a frame failed: " + AvError(rc), kExitDamaged);
      Take(out.get());
      av_packet_unref(out.get());
    }
  };
  for (;;) {
    int rc = av_read_frame(input_.get(), pkt.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      err_ << "jqfile import: " << options_.input << ": reading stopped early: " << AvError(rc) << "\n";
      break;
    }
    if (pkt->stream_index != stream_->index) {
      av_packet_unref(pkt.get());
      continue;
    }
    rc = av_bsf_send_packet(bsf_.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (rc < 0) throw CToolError(options_.input + ": converting a frame failed: " + AvError(rc), kExitDamaged);
    drain();
    if (done_) break;
  }
  if (!done_) {
    av_bsf_send_packet(bsf_.get(), nullptr);
    drain();
  }
  // A clip whose start lies past the last frame.
  while (!held_.empty() && !started_) held_.pop_front();
  progress_.reset();
  if (frames_ == 0) {
    throw CToolError(options_.input + ": no key frame " + (options_.fromSeconds ? "in the clip" : "to start from"), kExitUnreadable);
  }
  recorder_->Finish();
  if (reorders_) {
    err_ << "jqfile import: " << options_.input
         << ": the source reorders its pictures (B-frames); a record has one time, so they are "
            "stored in decoding order: an exported elementary stream decodes unchanged, MP4, MKV "
            "and TS exports carry decoding times\n";
  }
  if (reordered_ > 0) {
    err_ << "jqfile import: " << options_.input << ": " << reordered_
         << " frames came out of time order (reordered pictures); they were numbered in decoding order\n";
  }
  if (shortened_ > 0) {
    err_ << "jqfile import: " << options_.input << ": " << shortened_
         << " gaps of more than " << kLargestGap << " frames were shortened to that length\n";
  }
  if (!options_.quiet) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", std::round(av_q2d(frameRate_) * 1000.0) / 1000.0);
    out_ << options_.output << ": " << frames_ << " frames (" << keyFrames_ << " key), "
         << CodecName(codec_) << ", " << rate << " fps (type code " << typeCode_ << "), "
         << static_cast<double>(lastNumber_ + 1) / av_q2d(frameRate_) << " s";
    if (gaps_ > 0) out_ << ", " << gaps_ << " gaps (" << missing_ << " missing frames)";
    if (withSetsAdded_ > 0) out_ << ", parameter sets put in front of " << withSetsAdded_ << " key frames";
    out_ << "\n";
  }
}

}  // namespace

int RunImport(const ImportOptions &options, std::ostream &out, std::ostream &err) {
  QuietFfmpegLog();
  try {
    Importer importer(options, out, err);
    importer.Run();
    return kExitOk;
  } catch (const CToolError &e) {
    err << "jqfile import: " << e.what() << "\n";
    return e.exitCode();
  } catch (const std::exception &e) {
    err << "jqfile import: " << e.what() << "\n";
    return kExitOutput;
  }
}

}  // namespace jqfile::media
