/*
 * Copies the video stream of a media file into one or more recorder container files without
 * re-encoding it. Run checks the options, then OpenInput, ChooseRate and the RecorderSession are
 * set up in that order, since the rate needs the stream and every later step needs the rate. Each
 * demuxed packet then passes through the Annex-B filter to Take, which settles its decoding time,
 * to Place, which applies the clip bounds and finds key frames, and to Record, which turns the
 * time into a frame number and feeds the recorder. Packets can wait in two queues on the way:
 * untimed_ until a decoding time is known, and held_ until the clip start is reached.
 */
#include "media/Import.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Output.h"
#include "Progress.h"
#include "Tool.h"
#include "media/Ffmpeg.h"
#include "media/NalUnits.h"
#include "media/RecorderSession.h"

namespace jqfile::media {

// ChooseRate also uses this to pick the rate of the frame numbering, so moving a code in or out of
// the list changes the numbers and durations of recordings made with it. A code not listed counts
// as 25 frames per second.
bool IsNtscTypeCode(int typeCode) {
  switch (typeCode) {
    case 7:
    case 8:
    case 9:
    case 10:
    case 14:
    case 23:
    case 24:
    case 25:
    case 26:
    case 30:
      return true;
    default:
      return false;
  }
}

// Index 7 gives cam_007.mp6 for cam_%03d.mp6; index 2 gives day_002.mp6 for day.mp6.
std::string SegmentName(const std::string &output, int index) {
  if (output.find('%') != std::string::npos) {
    // One integer conversion: %d, %03d, %5i and the like; %% is a percent.
    std::string name;
    bool seen = false;
    for (size_t i = 0; i < output.size(); ++i) {
      if (output[i] != '%') {
        name += output[i];
        continue;
      }
      // A doubled percent does not count as the conversion, so 100%%.mp6 reaches the end with
      // nothing seen and gives an empty name.
      if (i + 1 < output.size() && output[i + 1] == '%') {
        name += '%';
        ++i;
        continue;
      }
      size_t j = i + 1;
      // A leading zero is the fill flag, not a digit of the width: %05d pads to five with zeros,
      // %5d with spaces.
      bool zeros = j < output.size() && output[j] == '0';
      if (zeros) ++j;
      size_t width = 0;
      // The loop stops once the width reaches 100, so a long run of digits cannot overflow it;
      // %123d stops at 123 and is refused below for being over 20.
      while (j < output.size() && output[j] >= '0' && output[j] <= '9' && width < 100) {
        width = width * 10 + static_cast<size_t>(output[j] - '0');
        ++j;
      }
      // A second conversion, a name that ends inside one, any letter but d or i, or a width over
      // 20 makes the whole name invalid.
      if (seen || j >= output.size() || (output[j] != 'd' && output[j] != 'i') || width > 20)
        return {};
      seen = true;
      std::string digits = std::to_string(index);
      if (digits.size() < width) digits.insert(0, width - digits.size(), zeros ? '0' : ' ');
      name += digits;
      // j stands on the conversion letter, and the loop's own increment steps past it.
      i = j;
    }
    return seen ? name : std::string();
  }
  if (index == 0) return output;
  size_t slash = output.find_last_of("/\\");
  size_t dot = output.find_last_of('.');
  // A dot in a directory name is no extension: index 1 of a.b/cam gives a.b/cam_001.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = output.size();
  char number[16];
  // At least three digits, more when the index needs them; the longest int with its sign still
  // fits the buffer.
  std::snprintf(number, sizeof number, "_%03d", index);
  return output.substr(0, dot) + number + output.substr(dot);
}

namespace {

constexpr int kPalTypeCode = 2;   // 25 frames per second
constexpr int kNtscTypeCode = 7;  // about 30 frames per second
// The readers take a jump of this many frame numbers as a restart of the
// numbering, not as a gap.
constexpr int64_t kLargestGap = 999;
// What a record takes in a container file beyond its payload, the file's
// header, and an index entry.
constexpr uint64_t kRecordOverhead = 12;
constexpr uint64_t kContainerHeader = 80;
constexpr uint64_t kIndexEntry = 8;

// An access unit keeps the filter's packet: its bytes are not copied.
struct AccessUnit {
  Packet packet;
  const uint8_t *Data() const { return packet->data; }
  size_t Size() const { return static_cast<size_t>(packet->size); }
  int64_t ts = 0;   // decoding time, in the stream's time base
  int64_t pts = 0;  // the container's presentation time (AV_NOPTS_VALUE when none)
  bool key = false;
  // This and `key` are set by Place, so a unit waiting in untimed_ does not have them yet.
  bool allParameterSets = false;
};

// 29.97 and 30 differ by 0.03, more than this tolerance, which is why ChooseRate tests for both.
bool NearRate(double rate, double target) { return std::fabs(rate - target) < 0.01; }

// Does one import, through one call of Run. It keeps references to the options and both streams,
// so they must outlive it.
class Importer {
 public:
  Importer(const ImportOptions &options, std::ostream &out, std::ostream &err)
      : options_(options), out_(out), err_(err) {}
  void Run();

 private:
  void OpenInput();
  void ChooseRate();
  void Take(AVPacket *pkt);
  void Place(AccessUnit &&au);
  void PlaceUntimed();
  void Record(const AccessUnit &au);
  void MaybeChangeFile(int64_t number, size_t size);
  void PrintSummary();

  // Frame numbers run on across file changes, so firstNumber of a later file is its offset in the
  // whole import. A gap that falls exactly between two files counts in the import's totals but in
  // neither file.
  struct FileSummary {
    std::string name;
    int64_t frames = 0;
    int64_t keyFrames = 0;
    int64_t firstNumber = 0;
    int64_t lastNumber = 0;
    int64_t gaps = 0;
    int64_t missing = 0;
  };

  const ImportOptions &options_;
  std::ostream &out_;
  std::ostream &err_;
  InputContext input_;
  AVStream *stream_ = nullptr;
  VideoCodec codec_ = VideoCodec::Unknown;
  BsfContext bsf_;
  // First taken from the filter's extradata, then replaced whenever an access unit carries a
  // complete set. Record puts it in front of key frames that lack one.
  std::vector<uint8_t> parameterSets_;
  double sourceRate_ = 0;
  int typeCode_ = kPalTypeCode;
  AVRational frameRate_{25, 1};  // of the frame numbering
  std::unique_ptr<RecorderSession> recorder_;
  std::vector<FileSummary> files_;
  uint64_t groupBytes_ = 0;         // of the group of pictures being recorded
  uint64_t largestGroupBytes_ = 0;  // of any so far
  std::unique_ptr<CProgress> progress_;
  double duration_ = 0;             // of the source in seconds, 0 unknown
  std::deque<AccessUnit> untimed_;  // the first packets, until one has a decoding time
  std::deque<AccessUnit> held_;     // the group of pictures before the clip start
  bool haveFirstTs_ = false;
  int64_t firstTs_ = 0;  // of the source's first packet: clip times count from it
  int64_t lastTs_ = 0;
  bool started_ = false;
  bool done_ = false;
  int64_t startTs_ = 0;  // of the first recorded frame: frame numbers count from it
  // Starting at -1 lets the first frame take number 0; a negative value also tells Record that
  // there is no earlier frame to measure a gap from.
  int64_t lastNumber_ = -1;
  int64_t frames_ = 0;
  int64_t keyFrames_ = 0;
  int64_t gaps_ = 0;
  int64_t missing_ = 0;
  int64_t reordered_ = 0;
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
  // From here input_ owns the context, so the throws below do not leak it.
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
  // Discarding lets the demuxer skip the other streams' data; Run still compares the stream index
  // of each packet it gets.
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
  // The filter needs the source's parameters and time base before av_bsf_init, which in turn fills
  // in par_out read below.
  avcodec_parameters_copy(bsf->par_in, stream_->codecpar);
  bsf->time_base_in = stream_->time_base;
  rc = av_bsf_init(bsf);
  if (rc < 0)
    throw CToolError(options_.input + ": cannot convert its video to Annex-B: " + AvError(rc));
  const AVCodecParameters *par = bsf->par_out;
  // Annex-B data begins with a start code, 00 00 01 or 00 00 00 01. An avcC record begins with 1,
  // so it is not mistaken for parameter sets.
  if (par->extradata_size >= 4 && par->extradata[0] == 0 && par->extradata[1] == 0) {
    parameterSets_ =
        ParameterSets(codec_, par->extradata, static_cast<size_t>(par->extradata_size));
  }
}

void Importer::ChooseRate() {
  AVRational r = stream_->r_frame_rate;
  // The average rate stands in when the base rate is unknown. With neither, the rate is 0, which
  // matches no target, so the import needs a type code.
  if (r.num <= 0 || r.den <= 0) r = stream_->avg_frame_rate;
  sourceRate_ = r.num > 0 && r.den > 0 ? av_q2d(r) : 0;
  // A given type code skips the rate check. Frames are still numbered by time: a source at 12.5
  // frames per second under type code 2 gets the numbers 0, 2, 4, with one missing frame in each
  // gap.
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

// At a key frame: a new file when the current one holds the segment's time,
// or when a group of pictures as large as the largest so far would take it
// past the segment's size.
void Importer::MaybeChangeFile(int64_t number, size_t size) {
  // A key frame closes the group before it, whose size enters the maximum. The count restarts at
  // zero here, and Record then adds the key frame itself.
  largestGroupBytes_ = std::max(largestGroupBytes_, groupBytes_);
  groupBytes_ = 0;
  FileSummary &file = files_.back();
  // A file without frames is never left behind, however small the limits are.
  if (file.frames == 0) return;
  bool change = false;
  if (options_.segmentSeconds) {
    // The time held comes from frame numbers, so gaps count towards it: at 25 frames per second,
    // number 15000 in a file that starts at 0 is 600 seconds. The small tolerance keeps rounding
    // in the division from missing an exact hit.
    double held = static_cast<double>(number - file.firstNumber) / av_q2d(frameRate_);
    change = held >= *options_.segmentSeconds - 1e-9;
  }
  // The data file's header and index count too: an index entry a frame.
  uint64_t limit = std::min(options_.segmentBytes, ImportOptions::kLargestSegment);
  uint64_t used = recorder_->FileBytesQueued() + kContainerHeader +
                  static_cast<uint64_t>(file.frames) * kIndexEntry;
  // The estimate for the coming group takes the larger of the biggest group so far and this key
  // frame's own record, plus index entries for an average group: 1000 frames with 20 key frames
  // make 50 entries, 400 bytes.
  uint64_t next =
      std::max<uint64_t>(largestGroupBytes_, size + kRecordOverhead) +
      kIndexEntry * static_cast<uint64_t>(file.frames / std::max<int64_t>(file.keyFrames, 1));
  if (used + next > limit) change = true;
  if (!change) return;
  // The number of files so far is the index of the next one, counted from 0.
  std::string name = SegmentName(options_.output, static_cast<int>(files_.size()));
  // The first file's name was checked before the import began; each later
  // one is checked as it comes.
  CheckOutputPath(name, {options_.input}, options_.overwrite);
  recorder_->ChangeFile(name);
  files_.push_back(FileSummary{name});
}

// Numbers one access unit, paces it when a speed is set, changes the file if needed and passes it
// on. The numbering must come first, since the pacing aside, the file change and all counters use
// the final number.
void Importer::Record(const AccessUnit &au) {
  // The first recorded frame becomes number 0 and the origin of both the frame numbers and the
  // pacing clock.
  if (!started_) {
    started_ = true;
    startTs_ = au.ts;
    wallStart_ = std::chrono::steady_clock::now();
  }
  AVRational tb = stream_->time_base;
  // With a time base of 1/12800 at 25 frames per second a frame lasts 512 ticks, so an offset of
  // 1536 gives number 3. Rounding to the nearest absorbs coarse timestamps: at 29.97, 33 ms is
  // 0.989 frames and becomes 1.
  int64_t number =
      av_rescale_q_rnd(au.ts - startTs_, tb, av_inv_q(frameRate_),
                       static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  // Numbers must rise strictly, so a frame whose time gives a number already passed takes the next
  // free one.
  if (number <= lastNumber_) {
    ++reordered_;
    number = lastNumber_ + 1;
  } else if (number - lastNumber_ > kLargestGap + 1 && lastNumber_ >= 0) {
    // After number 10, a frame due at 5000 is written as 1010, which leaves 999 numbers missing,
    // the largest gap allowed.
    ++shortened_;
    number = lastNumber_ + kLargestGap + 1;
  }
  if (lastNumber_ >= 0 && number > lastNumber_ + 1) {
    ++gaps_;
    missing_ += number - lastNumber_ - 1;
  }
  if (options_.speed > 0) {
    // Each deadline is measured from the start rather than from the previous frame, so delays do
    // not add up and a late frame goes out at once. At speed 2, a frame 10 seconds in is fed after
    // 5.
    double seconds = static_cast<double>(au.ts - startTs_) * av_q2d(tb) / options_.speed;
    std::this_thread::sleep_until(wallStart_ +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds)));
  }
  // Counts the parameter sets that will be put in front, so that the size check sees the record as
  // it will be written.
  size_t recordSize = au.Size() + (au.key && !au.allParameterSets ? parameterSets_.size() : 0);
  // This comes before the frame is counted or written, so the key frame opens the new file and
  // each file starts with one.
  if (au.key) MaybeChangeFile(number, recordSize);
  // Taken only after the possible file change, which appends to files_ and can move its elements.
  FileSummary &file = files_.back();
  if (file.frames == 0) file.firstNumber = number;
  if (file.frames > 0 && number > file.lastNumber + 1) {
    ++file.gaps;
    file.missing += number - file.lastNumber - 1;
  }
  ++file.frames;
  if (au.key) ++file.keyFrames;
  file.lastNumber = number;
  groupBytes_ += recordSize + kRecordOverhead;
  // The recorder takes one buffer, so the sets and the access unit are joined in a copy. Other
  // frames go straight from the filter's packet.
  if (au.key && !au.allParameterSets && !parameterSets_.empty()) {
    std::vector<uint8_t> withSets(parameterSets_);
    withSets.insert(withSets.end(), au.Data(), au.Data() + au.Size());
    recorder_->InputVideo(withSets.data(), withSets.size(), true, static_cast<uint32_t>(number),
                          static_cast<uint32_t>(typeCode_));
    ++withSetsAdded_;
  } else {
    recorder_->InputVideo(au.Data(), au.Size(), au.key, static_cast<uint32_t>(number),
                          static_cast<uint32_t>(typeCode_));
  }
  lastNumber_ = number;
  ++frames_;
  if (au.key) ++keyFrames_;
}

// The decoding time of every packet: the container's where it gives one.
// Matroska leaves it out of the first packets of a track that reorders its
// pictures (it stores presentation times only): those take the times one
// frame period apart before the first packet that has one. A packet without
// a decoding time later on comes one frame period after the one before it.
void Importer::Take(AVPacket *pkt) {
  if (done_ || pkt->size <= 0) return;
  AccessUnit au;
  au.packet = NewPacket();
  // The move leaves the caller's packet blank, so Run can go on to reuse it for the next output of
  // the filter.
  av_packet_move_ref(au.packet.get(), pkt);
  au.pts = au.packet->pts;
  int64_t dts = au.packet->dts;
  // One frame in ticks of the stream's time base: 40 at 25 frames per second with a base of
  // 1/1000.
  int64_t period = av_rescale_q(1, av_inv_q(frameRate_), stream_->time_base);
  if (dts == AV_NOPTS_VALUE) {
    if (!haveFirstTs_) {
      // haveFirstTs_ is set only in Place, so until a decoding time turns up, all packets gather
      // here in their order of arrival.
      untimed_.push_back(std::move(au));
      return;
    }
    au.ts = lastTs_ + period;
  } else {
    au.ts = dts;
    if (!untimed_.empty()) {
      // Counts back from the first known time: with three packets waiting, a period of 40 and a
      // time of 120, they get 0, 40 and 80. They are placed before the current one, which keeps
      // decoding order.
      int64_t ts = au.ts - period * static_cast<int64_t>(untimed_.size());
      std::deque<AccessUnit> waiting;
      waiting.swap(untimed_);
      for (AccessUnit &early : waiting) {
        early.ts = ts;
        ts += period;
        Place(std::move(early));
      }
    }
  }
  Place(std::move(au));
}

// Packets that never came with a decoding time follow one another from the
// earliest presentation time among them.
void Importer::PlaceUntimed() {
  // Run calls this once the input has ended, because until then a later packet could still bring a
  // decoding time. A source without any stays in memory whole up to this point.
  if (untimed_.empty()) return;
  int64_t ts = 0;
  bool have = false;
  // The first packet in decoding order need not be shown first, so all are searched. If none has a
  // presentation time, the count starts at 0.
  for (const AccessUnit &au : untimed_) {
    if (au.pts != AV_NOPTS_VALUE && (!have || au.pts < ts)) {
      ts = au.pts;
      have = true;
    }
  }
  int64_t period = av_rescale_q(1, av_inv_q(frameRate_), stream_->time_base);
  std::deque<AccessUnit> waiting;
  waiting.swap(untimed_);
  for (AccessUnit &au : waiting) {
    au.ts = ts;
    ts += period;
    Place(std::move(au));
  }
}

// Classifies a packet whose time is settled and decides whether it is dropped, held back, recorded
// or ends the clip.
void Importer::Place(AccessUnit &&au) {
  if (done_) return;
  int64_t ts = au.ts;
  // Taken from the first packet placed, even one that is not recorded, so that --from and --to
  // count from the start of the source.
  if (!haveFirstTs_) {
    haveFirstTs_ = true;
    firstTs_ = ts;
  }
  lastTs_ = ts;
  AccessUnitKinds kinds = ClassifyAccessUnit(codec_, au.Data(), au.Size());
  au.key = kinds.key;
  au.allParameterSets = kinds.allParameterSets;
  // Keeps the latest complete set, also from frames before the clip, for later key frames that
  // come without one.
  if (au.allParameterSets) parameterSets_ = ParameterSets(codec_, au.Data(), au.Size());
  double t = static_cast<double>(ts - firstTs_) * av_q2d(stream_->time_base);
  if (progress_ && duration_ > 0) progress_->Update(t, duration_);
  // The end is exclusive and measured in decoding time. Once done_ is set, Take and Place ignore
  // what still arrives and Run stops reading.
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

// The options are checked before the source is opened or the recorder created, so a usage error
// leaves both untouched.
void Importer::Run() {
  if (options_.fromSeconds && *options_.fromSeconds < 0)
    throw CToolError("--from is negative", kExitUsage);
  if (options_.fromSeconds && options_.toSeconds && *options_.toSeconds <= *options_.fromSeconds) {
    throw CToolError("--to must lie after --from", kExitUsage);
  }
  if (options_.typeCode && (*options_.typeCode < 0 || *options_.typeCode > 255)) {
    throw CToolError("--type-code must lie between 0 and 255", kExitUsage);
  }
  std::string first = SegmentName(options_.output, 0);
  if (first.empty()) {
    throw CToolError(
        options_.output + ": a name with % holds one integer conversion (cam_%03d.mp6)",
        kExitUsage);
  }
  if (options_.segmentSeconds && *options_.segmentSeconds <= 0) {
    throw CToolError("--segment-time must be positive", kExitUsage);
  }
  if (options_.segmentBytes < 64 * 1024)
    throw CToolError("--segment-size is below 64K", kExitUsage);
  // Record and MaybeChangeFile work on files_.back(), so the first entry must exist before any
  // frame arrives.
  files_.push_back(FileSummary{first});
  OpenInput();
  ChooseRate();
  if (first.find("mp6") == std::string::npos) {
    err_ << "jqfile import: " << first
         << ": the name holds no \"mp6\", so the writer keeps no sidecar index beside "
            "it while it writes\n";
  }
  // Created only once the source has been opened and its rate accepted, so a refused source starts
  // no recorder session.
  recorder_ = std::make_unique<RecorderSession>(files_.front().name);
  duration_ = input_->duration > 0 ? static_cast<double>(input_->duration) / AV_TIME_BASE : 0;
  progress_ = std::make_unique<CProgress>("import");

  Packet pkt = NewPacket();
  Packet out = NewPacket();
  // One packet sent to the filter can yield none or several, so it is read until it asks for more
  // input or, after the flush, reports the end.
  auto drain = [&]() {
    for (;;) {
      int rc = av_bsf_receive_packet(bsf_.get(), out.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0)
        throw CToolError(options_.input + ": converting a frame failed: " + AvError(rc),
                         kExitDamaged);
      Take(out.get());
      av_packet_unref(out.get());
    }
  };
  for (;;) {
    int rc = av_read_frame(input_.get(), pkt.get());
    if (rc == AVERROR_EOF) break;
    // A read error ends the loop without failing the import: the frames read so far are still
    // recorded and the files finished.
    if (rc < 0) {
      err_ << "jqfile import: " << options_.input << ": reading stopped early: " << AvError(rc)
           << "\n";
      break;
    }
    if (pkt->stream_index != stream_->index) {
      av_packet_unref(pkt.get());
      continue;
    }
    rc = av_bsf_send_packet(bsf_.get(), pkt.get());
    // A successful send already emptied the packet; this releases it when the filter refused it.
    av_packet_unref(pkt.get());
    if (rc < 0)
      throw CToolError(options_.input + ": converting a frame failed: " + AvError(rc),
                       kExitDamaged);
    drain();
    if (done_) break;
  }
  if (!done_) {
    // A null packet tells the filter that the input has ended, so that it hands over what it still
    // holds.
    av_bsf_send_packet(bsf_.get(), nullptr);
    drain();
  }
  PlaceUntimed();
  // A clip whose start lies past the last frame.
  while (!held_.empty() && !started_) held_.pop_front();
  progress_.reset();
  if (frames_ == 0) {
    throw CToolError(options_.input + ": no key frame " +
                         (options_.fromSeconds ? "in the clip" : "to start from"),
                     kExitUnreadable);
  }
  recorder_->Finish();
  if (reordered_ > 0) {
    err_ << "jqfile import: " << options_.input << ": " << reordered_
         << " frames came out of time order (reordered pictures); they were numbered in decoding "
            "order\n";
  }
  if (shortened_ > 0) {
    err_ << "jqfile import: " << options_.input << ": " << shortened_ << " gaps of more than "
         << kLargestGap << " frames were shortened to that length\n";
  }
  if (!options_.quiet) PrintSummary();
}

// One line a file; with more than one file, a last line for all of them.
// With --json, the same as one JSON document.
void Importer::PrintSummary() {
  if (options_.json) {
    double period = 1.0 / av_q2d(frameRate_);
    nlohmann::ordered_json doc;
    doc["input"] = options_.input;
    doc["codec"] = CodecName(codec_);
    doc["frames_per_second"] = av_q2d(frameRate_);
    doc["type_code"] = typeCode_;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    // The duration spans first to last number inclusive, gaps counted: numbers 0 to 249 at 25
    // frames per second give 10 seconds.
    for (const FileSummary &file : files_) {
      files.push_back(
          {{"path", file.name},
           {"frames", file.frames},
           {"key_frames", file.keyFrames},
           {"start_s", static_cast<double>(file.firstNumber) * period},
           {"duration_s", static_cast<double>(file.lastNumber - file.firstNumber + 1) * period},
           {"gaps", file.gaps},
           {"missing_frames", file.missing}});
    }
    doc["files"] = files;
    doc["frames"] = {
        {"video", frames_}, {"key", keyFrames_}, {"missing", missing_}, {"gaps", gaps_}};
    doc["duration_s"] = static_cast<double>(lastNumber_ + 1) * period;
    doc["parameter_sets_added"] = withSetsAdded_;
    out_ << doc.dump(2) << "\n";
    return;
  }
  char rate[32];
  // Rounding to three decimals makes 30000/1001 print as 29.97.
  std::snprintf(rate, sizeof rate, "%g", std::round(av_q2d(frameRate_) * 1000.0) / 1000.0);
  double fps = av_q2d(frameRate_);
  // Neither branch ends its last line: the totals for gaps and added parameter sets are appended
  // to it below.
  if (files_.size() == 1) {
    out_ << files_[0].name << ": " << frames_ << " frames (" << keyFrames_ << " key), "
         << CodecName(codec_) << ", " << rate << " fps (type code " << typeCode_ << "), "
         << static_cast<double>(lastNumber_ + 1) / fps << " s";
  } else {
    for (const FileSummary &file : files_) {
      out_ << file.name << ": " << file.frames << " frames (" << file.keyFrames << " key), "
           << CodecName(codec_) << ", " << rate << " fps (type code " << typeCode_ << "), "
           << static_cast<double>(file.lastNumber - file.firstNumber + 1) / fps << " s from "
           << static_cast<double>(file.firstNumber) / fps << " s";
      if (file.gaps > 0)
        out_ << ", " << file.gaps << " gaps (" << file.missing << " missing frames)";
      out_ << "\n";
    }
    out_ << files_.size() << " files: " << frames_ << " frames (" << keyFrames_ << " key), "
         << static_cast<double>(lastNumber_ + 1) / fps << " s";
  }
  if (gaps_ > 0) out_ << ", " << gaps_ << " gaps (" << missing_ << " missing frames)";
  if (withSetsAdded_ > 0)
    out_ << ", parameter sets put in front of " << withSetsAdded_ << " key frames";
  out_ << "\n";
}

}  // namespace

// Turns every standard exception into a message and an exit code. A CToolError carries its own
// code; the others count as a failed output.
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
