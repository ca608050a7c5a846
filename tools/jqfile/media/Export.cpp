/*
 * Moves a recording's coded video into a new container or elementary stream and, if asked, its
 * audio payloads into a raw file. RunExport builds an Exporter, whose Run reads the frames in
 * order, opens the muxer at the first usable key frame, gives each later frame a slot on the
 * output's time line and passes it to Emit. From there a frame goes straight to the muxer, or
 * through PictureOrder when presentation times have to be worked out. Run also gathers the
 * counters that Facts reports, so Facts has to follow it. Outputs are written under temporary
 * paths and committed after they are closed.
 */
#include "media/Export.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>

#include "Manifest.h"
#include "Output.h"
#include "Progress.h"
#include "Reader.h"
#include "Tool.h"
#include "media/Ffmpeg.h"
#include "media/Muxer.h"
#include "media/NalUnits.h"
#include "media/PictureOrder.h"

namespace jqfile::media {

namespace {

// Drops the result of fclose, so it serves the error paths; where a failed close matters, the
// owner releases the pointer and checks fclose itself.
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// The audio payloads in one raw file; their stream values in a text beside it.
class AudioSink {
 public:
  // Both outputs are set up before any audio is read, so a problem with the text file's name shows
  // up here and not after the whole export.
  AudioSink(const std::string &path, const std::vector<std::string> &inputs, bool overwrite)
      : path_(path),
        output_(path, inputs, overwrite),
        textOutput_(path + ".txt", inputs, overwrite) {
    file_.reset(std::fopen(output_.tempPath().c_str(), "wb"));
    if (!file_) throw CToolError(path + ": cannot create the file");
    // The buffer has to be set before the first write to the stream.
    std::setvbuf(file_.get(), nullptr, _IOFBF, 256 * 1024);
  }

  // A record with an empty payload writes nothing but still counts under its stream value, so the
  // record total can exceed the number of payloads in the file.
  void Write(const jqfile::Frame &frame) {
    size_t size = frame.PayloadSize();
    if (size > 0 && std::fwrite(frame.Payload(), 1, size, file_.get()) != size) {
      throw CToolError(path_ + ": writing failed");
    }
    bytes_ += size;
    ++records_[frame.streamValue];
  }

  // Call it once, after the last Write: it gives up the raw file. Both files are closed and
  // checked before either is committed, so a failed write of the text also leaves the raw file
  // uncommitted.
  void Finish() {
    // Buffered bytes may reach the disk only at the close, so its result counts as a write result.
    // Releasing first keeps the deleter from closing the file a second time.
    std::FILE *f = file_.release();
    if (std::fclose(f) != 0) throw CToolError(path_ + ": writing failed");
    std::string textPath = path_ + ".txt";
    std::unique_ptr<std::FILE, FileCloser> text(std::fopen(textOutput_.tempPath().c_str(), "w"));
    if (!text) throw CToolError(textPath + ": cannot create the file");
    std::fprintf(text.get(),
                 "# audio payloads of the recording, in recording order, frame headers removed;\n"
                 "# the recording does not describe the audio coding: the stream value is the\n"
                 "# recorder's audio code that came with the records\n");
    uint64_t total = 0;
    for (const auto &entry : records_) total += entry.second;
    std::fprintf(text.get(), "records %llu\nbytes %llu\n", static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(bytes_));
    for (const auto &entry : records_) {
      std::fprintf(text.get(), "stream_value %u records %llu\n", entry.first,
                   static_cast<unsigned long long>(entry.second));
    }
    if (std::fclose(text.release()) != 0) throw CToolError(textPath + ": writing failed");
    output_.Commit();
    textOutput_.Commit();
  }

  // Still valid after Finish, which leaves the counts in place; the summary line and Facts both
  // ask for it then.
  uint64_t Records() const {
    uint64_t total = 0;
    for (const auto &entry : records_) total += entry.second;
    return total;
  }

 private:
  std::string path_;
  COutputFile output_;
  COutputFile textOutput_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  uint64_t bytes_ = 0;
  // Records counted by stream value. The map's order makes the text list them by ascending value:
  // 300 records of value 1 and 20 of value 2 give "records 320", then one line for each.
  std::map<uint32_t, uint64_t> records_;
};

class Exporter {
 public:
  Exporter(const ExportOptions &options, std::ostream &out, std::ostream &err)
      : options_(options), out_(out), err_(err) {
    reader_.Open(options.inputs, EOpenMode::kReadOnly);
  }

  void Run();
  // The clip's facts: its range on the recording's clock, frame counts, gaps.
  nlohmann::ordered_json Facts() const;

 private:
  uint32_t FindClipStart();
  void StartOutput(const jqfile::Frame &first);
  void Emit(const jqfile::Frame &frame, int64_t number);
  void Drain(bool flush);

  // Held by reference: the options must outlive the exporter.
  const ExportOptions &options_;
  std::ostream &out_;
  std::ostream &err_;
  CReader reader_;
  // Declared before muxer_ so that it is destroyed after it: the muxer writes to this object's
  // temporary path and has to let go of the file first.
  std::unique_ptr<COutputFile> output_;
  std::string muxerName_;
  VideoCodec codec_ = VideoCodec::Unknown;
  AVRational frameRate_{25, 1};
  std::unique_ptr<Muxer> muxer_;
  std::unique_ptr<PictureOrder> order_;  // presentation times; none for an elementary stream
  std::unique_ptr<AudioSink> audio_;
  // A separate flag, because 0 ms is a possible first time and cannot stand for "not known yet".
  bool haveT0_ = false;
  uint32_t t0_ = 0;
  int64_t frames_ = 0;
  int64_t keyFrames_ = 0;
  int64_t missing_ = 0;
  int64_t gaps_ = 0;
  // Last slot used on the output's time line. Starting at -1 puts the first frame in slot 0 and
  // makes lastPts_ + 1 the length of the output in slots, open gaps included.
  int64_t lastPts_ = -1;
  double startS_ = 0;     // of the first frame, from the recording's first frame
  uint32_t startMs_ = 0;  // the first frame's (a key frame's) time as the reader gives it
  double endS_ = 0;       // of the last frame
  // One run of missing frames. Its time counts from the clip's first frame, unlike startS_ and
  // endS_, which count from the recording's first.
  struct GapFacts {
    double atS;
    int64_t frames;
  };
  std::vector<GapFacts> gapList_;
};

nlohmann::ordered_json Exporter::Facts() const {
  nlohmann::ordered_json facts;
  nlohmann::ordered_json clip;
  // A limit that was not given becomes JSON null, which keeps it apart from a real 0.
  clip["from_s"] = options_.fromSeconds ? nlohmann::ordered_json(*options_.fromSeconds) : nullptr;
  clip["to_s"] = options_.toSeconds ? nlohmann::ordered_json(*options_.toSeconds) : nullptr;
  clip["start_s"] = startS_;
  clip["start_key_frame_ms"] = startMs_;
  clip["end_s"] = endS_;
  // The last frame is counted with its full display time: slots 0 to 249 at 25 frames per second
  // make 10 s.
  clip["duration_s"] = static_cast<double>(lastPts_ + 1) / av_q2d(frameRate_);
  facts["clip"] = clip;
  facts["codec"] = CodecName(codec_);
  facts["frames_per_second"] = av_q2d(frameRate_);
  nlohmann::ordered_json frames;
  frames["video"] = frames_;
  frames["key"] = keyFrames_;
  frames["missing"] = missing_;
  frames["gaps_closed"] = options_.fillGaps;
  facts["frames"] = frames;
  nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
  for (const GapFacts &gap : gapList_) gaps.push_back({{"at_s", gap.atS}, {"frames", gap.frames}});
  facts["gaps"] = gaps;
  if (audio_) facts["audio_records"] = audio_->Records();
  return facts;
}

// The time of the last key frame at or before the clip start, from a pass
// over the key frames; it also fixes the recording's first time.
uint32_t Exporter::FindClipStart() {
  // Only key frames matter here, and skipping the others keeps this extra pass short.
  reader_.SetKeyFramesOnly(true);
  double fromMs = *options_.fromSeconds * 1000.0;
  bool found = false;
  uint32_t start = 0;
  jqfile::Frame item;
  while (reader_.Read(item)) {
    if (!item.IsVideo()) continue;
    if (!haveT0_) {
      haveT0_ = true;
      t0_ = item.timeMs;
    }
    // Times are taken as ascending, so the first one past the limit ends the search. With key
    // frames at 840, 842 and 844 s and --from 843.5, the loop stops at 844 and keeps 842.
    if (static_cast<double>(item.timeMs - t0_) > fromMs) break;
    if (item.IsKey()) {
      found = true;
      // Kept on the reader's clock, not relative to t0_, because Run compares it with timeMs
      // directly.
      start = item.timeMs;
    }
  }
  if (!found)
    throw CToolError(reader_.displayName() + ": no key frame at or before the clip start",
                     kExitUnreadable);
  // The search has used up the reader's position, so Run needs it opened afresh before it seeks or
  // reads.
  reader_.Reopen();
  return start;
}

// Runs once, on the first frame to be written, because the muxer cannot be created before the
// codec, parameter sets and picture size are known, and all of them are taken from this key frame.
// A codec named in the options replaces detection.
void Exporter::StartOutput(const jqfile::Frame &first) {
  if (!options_.codec.empty()) {
    codec_ = ParseCodecName(options_.codec);
    if (codec_ == VideoCodec::Unknown) {
      throw CToolError("--codec " + options_.codec + ": not h264 or h265", kExitUsage);
    }
  } else {
    codec_ = DetectCodec(first.Payload(), first.PayloadSize());
    if (codec_ == VideoCodec::Unknown) {
      throw CToolError(reader_.displayName() +
                           ": the first key frame is not Annex-B H.264 or H.265 (an IDR or IRAP "
                           "picture with its parameter sets); give --codec to name the codec",
                       kExitUnreadable);
    }
  }
  // An elementary stream's extension names its codec, so a mismatch is refused here, before the
  // muxer is created.
  if ((muxerName_ == "h264" && codec_ != VideoCodec::H264) ||
      (muxerName_ == "hevc" && codec_ != VideoCodec::H265)) {
    throw CToolError(options_.output + ": the recording holds " + CodecName(codec_) +
                         " video; name the elementary stream ." + CodecName(codec_),
                     kExitUsage);
  }
  startMs_ = first.timeMs;
  startS_ = (static_cast<double>(first.timeMs) - static_cast<double>(t0_)) / 1000.0;
  std::vector<uint8_t> sets = ParameterSets(codec_, first.Payload(), first.PayloadSize());
  // These forms keep the parameter sets in their headers, apart from the frames, so they must be
  // known before the first packet is written.
  bool outOfBand = muxerName_ == "mp4" || muxerName_ == "mov" || muxerName_ == "matroska";
  if (sets.empty() && outOfBand) {
    throw CToolError(reader_.displayName() +
                         ": the first key frame carries no parameter sets, which " +
                         options_.output + " needs",
                     kExitUnreadable);
  }
  int width = 0;
  int height = 0;
  PictureSize(codec_, first.Payload(), first.PayloadSize(), width, height);
  if (width <= 0 || height <= 0) {
    // Parameter sets the parser cannot read (a forced codec): the muxers
    // want a size, which MPEG-TS and elementary streams do not store.
    width = 16;
    height = 16;
  }
  // The source's name and the clip's start travel in the file's tags.
  std::string source = reader_.displayName();
  // Only the file name goes into the tags, without its directory; both kinds of separator are
  // accepted.
  size_t slash = source.find_last_of("/\\");
  if (slash != std::string::npos) source = source.substr(slash + 1);
  char start[96];
  std::snprintf(start, sizeof start, ", clip from %.3f s (recording time %u ms, a key frame)",
                startS_, first.timeMs);
  std::vector<std::pair<std::string, std::string>> tags = {
      {"title", source}, {"comment", "exported from " + source + start}};
  muxer_ = std::make_unique<Muxer>(output_->tempPath(), muxerName_, codec_, sets, width, height,
                                   frameRate_, options_.fastStart, tags);
  // Key frames alone are shown in their decoding order; an elementary
  // stream has no times.
  bool elementary = muxerName_ == "h264" || muxerName_ == "hevc";
  if (!elementary && !options_.keyFramesOnly) order_ = std::make_unique<PictureOrder>(codec_);
}

// `number` is the frame's decoding slot on the output's time line.
void Exporter::Emit(const jqfile::Frame &frame, int64_t number) {
  ++frames_;
  if (frame.IsKey()) ++keyFrames_;
  // Without reordering, decoding slot and presentation slot are the same number, and each frame
  // lasts one slot.
  if (!order_) {
    muxer_->Write(frame.Payload(), frame.PayloadSize(), number, number, 1, frame.IsKey());
    return;
  }
  // The packet gets its data now and its times later: PictureOrder may hold it back until the
  // pictures shown before it are known, so one Push can be followed by no Write or by several.
  Packet packet = NewPacket();
  muxer_->Fill(packet.get(), frame.Payload(), frame.PayloadSize());
  order_->Push(std::move(packet), frame.Payload(), frame.PayloadSize(), frame.IsKey(), number);
  Drain(false);
}

// Writes the pictures that order_ is ready to give up. With `flush` set it also empties what is
// still held back, which is right only after the last frame.
void Exporter::Drain(bool flush) {
  if (!order_) return;
  PictureOrder::Picture picture;
  while (order_->Pop(picture, flush)) {
    muxer_->Write(picture.packet.get(), picture.pts, picture.dts, 1, picture.key);
  }
}

// The options are checked first, then the clip start is searched, then one loop reads the
// recording. Nothing is committed until the loop, the muxer and the audio files have finished
// without an error.
void Exporter::Run() {
  output_ = std::make_unique<COutputFile>(options_.output, options_.inputs, options_.overwrite);
  muxerName_ = MuxerForPath(options_.output);
  if (muxerName_.empty()) {
    throw CToolError(
        options_.output + ": unknown output form (name it .mp4, .mov, .mkv, .ts, .h264 or .h265)",
        kExitUsage);
  }
  if (options_.fromSeconds && *options_.fromSeconds < 0)
    throw CToolError("--from is negative", kExitUsage);
  if (options_.fromSeconds && options_.toSeconds && *options_.toSeconds <= *options_.fromSeconds) {
    throw CToolError("--to must lie after --from", kExitUsage);
  }
  frameRate_ = reader_.ntsc() ? AVRational{30000, 1001} : AVRational{25, 1};

  if (options_.fromSeconds) CheckTimeInRecording(reader_, "--from", *options_.fromSeconds);
  uint32_t clipStart = 0;
  bool clip = options_.fromSeconds.has_value();
  if (clip) {
    clipStart = FindClipStart();
    // A container seeks through its index; a stream list is read from its start.
    if (reader_.isContainer()) reader_.SeekToSecond(clipStart / 1000U);
  }
  if (options_.keyFramesOnly) reader_.SetKeyFramesOnly(true);
  if (!options_.audioOutput.empty()) {
    audio_ = std::make_unique<AudioSink>(options_.audioOutput, options_.inputs, options_.overwrite);
  }

  // -1 stands for "no end"; the loop tests for endMs >= 0 before it uses the value.
  double endMs = options_.toSeconds ? *options_.toSeconds * 1000.0 : -1.0;
  double clipLength =
      (endMs > 0 ? endMs : reader_.durationMs()) - (clip ? *options_.fromSeconds * 1000.0 : 0.0);
  CProgress progress("export");
  bool started = false;
  int64_t firstIndex = 0;
  int64_t shift = 0;  // added after a restart of the frame numbering
  bool inGap = false;
  jqfile::Frame item;
  while (reader_.Read(item)) {
    if (item.IsAudio()) {
      // Audio is chosen by its place among the records, not by its own time: it is kept from the
      // first written video frame until the video frame that ends the loop.
      if (started && audio_) audio_->Write(item);
      continue;
    }
    // With a clip start the time is already known from FindClipStart. Otherwise the first video
    // frame sets it, even if it is no key frame, so startS_ can be above 0 without --from.
    if (!haveT0_ && item.IsVideo()) {
      haveT0_ = true;
      t0_ = item.timeMs;
    }
    if (!haveT0_) continue;
    double rel = static_cast<double>(item.timeMs) - static_cast<double>(t0_);
    if (endMs >= 0 && rel >= endMs && item.IsVideo() && started) break;
    // Missing frames before the first written one are not counted. Later ones that follow each
    // other form one gap, and audio records between them do not split it.
    if (item.IsPlaceholder() || item.IsMissing()) {
      if (started) {
        ++missing_;
        if (!inGap) {
          ++gaps_;
          // Example: rel 12040 ms in a clip that starts at 10 s is noted as 2.04 s. The rounding
          // to whole milliseconds removes floating-point residue.
          gapList_.push_back({std::round(rel - startS_ * 1000.0) / 1000.0, 0});
        }
        ++gapList_.back().frames;
        inGap = true;
      }
      continue;
    }
    if (!started) {
      if (!item.IsKey()) continue;
      if (clip && item.timeMs < clipStart) continue;
      // The end was reached before any key frame could start the output; the loop stops and the
      // check after it reports the empty clip.
      if (endMs >= 0 && rel >= endMs) break;
      StartOutput(item);
      started = true;
      firstIndex = reader_.FrameIndex(item.timeMs);
    }
    inGap = false;
    // Closing the gaps numbers the frames one after another.
    int64_t pts =
        options_.fillGaps ? lastPts_ + 1 : reader_.FrameIndex(item.timeMs) - firstIndex + shift;
    // Example: firstIndex 1000, last slot 49, and a new recording starts at index 100. The slot
    // would be -900, so shift grows by 950 and the frame gets 50; index 101 then gives 51. A
    // repeated index is moved on by one slot in the same way.
    if (pts <= lastPts_) {
      // The numbering started again (a new recording in a stream list):
      // the frames go on right after the last one.
      shift += lastPts_ + 1 - pts;
      pts = lastPts_ + 1;
    }
    lastPts_ = pts;
    endS_ = rel / 1000.0;
    Emit(item, pts);
    progress.Update(rel - (clip ? *options_.fromSeconds * 1000.0 : 0.0), clipLength);
  }
  if (!started) {
    throw CToolError(reader_.displayName() +
                         (clip ? ": no video frames in the clip" : ": no key frame to start from"),
                     kExitUnreadable);
  }
  // Pictures still held for reordering have to be written before the muxer finishes the file.
  Drain(true);
  muxer_->Finish();
  if (order_ && (order_->Adjusted() > 0 || order_->Unordered() > 0)) {
    err_ << "jqfile export: " << reader_.displayName() << ": " << order_->Unordered()
         << " pictures without a readable order count kept their decoding time, "
         << order_->Adjusted() << " were moved to keep the times in order\n";
  }
  // The audio comes first, so an error there leaves the video output uncommitted.
  if (audio_) audio_->Finish();
  output_->Commit();
  if (!options_.quiet && !options_.json) {
    double fps = av_q2d(frameRate_);
    char rate[32];
    // Rounded to three decimals for the summary: 30000/1001 prints as 29.97, 25/1 as 25.
    std::snprintf(rate, sizeof rate, "%g", std::round(fps * 1000.0) / 1000.0);
    out_ << options_.output << ": " << frames_ << " frames (" << keyFrames_ << " key), "
         << CodecName(codec_) << ", " << rate << " fps, " << static_cast<double>(lastPts_ + 1) / fps
         << " s";
    if (gaps_ > 0) {
      out_ << ", " << gaps_ << (gaps_ == 1 ? " gap (" : " gaps (") << missing_
           << (missing_ == 1 ? " missing frame" : " missing frames")
           << (options_.fillGaps ? ", closed" : "") << ")";
    }
    if (audio_) out_ << ", " << audio_->Records() << " audio records to " << options_.audioOutput;
    out_ << "\n";
  }
}

}  // namespace

// The manifest is built after Run has committed the output under its final name. If writing it
// fails, the exit code reports an error although the video is already in place. A CToolError
// brings its own exit code; other exceptions count as output failures.
int RunExport(const ExportOptions &options, std::ostream &out, std::ostream &err) {
  QuietFfmpegLog();
  try {
    Exporter exporter(options, out, err);
    exporter.Run();
    nlohmann::ordered_json facts = exporter.Facts();
    if (options.manifest) {
      facts = BuildManifest("export", options.inputs, options.output, facts);
      WriteManifest(options.output, facts);
    } else {
      facts["inputs"] = options.inputs;
      facts["output"] = options.output;
    }
    if (options.json) out << facts.dump(2) << "\n";
    return kExitOk;
  } catch (const CToolError &e) {
    err << "jqfile export: " << e.what() << "\n";
    return e.exitCode();
  } catch (const std::exception &e) {
    err << "jqfile export: " << e.what() << "\n";
    return kExitOutput;
  }
}

}  // namespace jqfile::media
