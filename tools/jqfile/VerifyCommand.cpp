// jqfile verify: reads every frame in the reader's three ways and checks
// what can be checked without decoding.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#ifdef JQFILE_HAVE_MEDIA
#include "media/Decode.h"
#endif
#include "FileCheck.h"
#include "FileProbe.h"
#include "Inputs.h"
#include "Json.h"
#include "Parallel.h"
#include "Progress.h"
#include "Reader.h"
#include "Scan.h"
#include "Tool.h"

namespace jqfile {
namespace {

struct VerifyOptions {
  std::vector<std::string> files;
  bool json = false;
  bool recursive = false;
  unsigned jobs = 1;
  bool decode = false;  // also decode every video frame (built with FFmpeg)
};

// The 12 bytes are the record header, the same 12 that CheckForward adds to the declared length.
// An audio payload of 65536 bytes still passes, one of 65537 is a finding.
const uint32_t kLargestAudioRecord = 12 + 65536;

// What identifies a key frame when Run compares its three reading passes; the vectors are compared
// element by element, so order counts too.
struct KeyFrame {
  uint32_t frameNo;
  uint32_t timeMs;
  bool operator==(const KeyFrame& other) const {
    return frameNo == other.frameNo && timeMs == other.timeMs;
  }
};

// Verifies one file. Run drives the checks, which gather their results in findings_, and Conclude
// turns those into the status and the lists of the JSON result. Objects share nothing but the
// borrowed progress, so several files can be verified at once.
class CVerifier {
 public:
  // `progress` (may be null) follows the forward pass of a single file.
  CVerifier(const std::string& path, CProgress* progress, bool decode)
      : path_(path), progress_(progress), decode_(decode) {}
  nlohmann::ordered_json Run();

 private:
  void Conclude(nlohmann::ordered_json& result) const;
  void Decode(nlohmann::ordered_json& result);
  // An entry or time of -1 means unknown and becomes null in the JSON. The offset is left unknown
  // here because these findings come from reading frames, not from looking at bytes.
  void Problem(const std::string& text, const std::string& kind = "reading", int64_t entry = -1,
               int64_t timeMs = -1) {
    findings_.push_back(Finding{kind, entry, timeMs, -1, text});
  }
  void CheckForward(CReader& reader, RecordingStats& stats, std::vector<KeyFrame>& keys);
  std::string path_;
  CProgress* progress_;
  bool decode_;
  std::vector<Finding> findings_;
  // The full number of frames that failed to decode; findings_ may list fewer of them.
  uint64_t undecodable_ = 0;
};

// Reads the whole recording forward once and fills `stats` and `keys`; `keys` is then the
// reference for the key-frame and backward passes in Run. The problem counters let through only
// the first finding of a sort, since one fault early in a file often repeats on the frames after
// it.
void CVerifier::CheckForward(CReader& reader, RecordingStats& stats, std::vector<KeyFrame>& keys) {
  uint64_t calls = 0, videoCalls = 0;  // video deliveries and placeholders
  bool havePrevious = false;
  uint32_t previousNo = 0;
  std::set<uint32_t> audioValues;
  unsigned numberProblems = 0, lengthProblems = 0, audioProblems = 0;
  stats = ScanRecording(reader, progress_, [&](const Frame& frame) {
    ++calls;
    if (frame.IsMissing()) return;
    if (frame.length >= 12 && frame.data != nullptr && !frame.IsPlaceholder()) {
      uint32_t declared = ReadLe32(frame.data + 4);
      // The header's length leaves out its own 12 bytes: a declared 1000 must arrive as 1012. The
      // sum is made in 64 bits so that a declared length near the 32-bit limit cannot wrap round
      // to a matching value.
      if (static_cast<uint64_t>(declared) + 12 != frame.length && ++lengthProblems == 1) {
        Problem("frame " + std::to_string(calls - 1) + " delivers " + std::to_string(frame.length) +
                    " bytes, its header declares " + std::to_string(declared + 12ull),
                "record_length", -1, frame.timeMs);
      }
    }
    if (frame.IsAudio()) {
      audioValues.insert(frame.streamValue);
      // A record of 12 bytes or fewer has a header but no sound in it.
      if ((frame.length <= 12 || frame.length > kLargestAudioRecord) && ++audioProblems == 1) {
        Problem("audio frame " + std::to_string(calls - 1) + " is " + std::to_string(frame.length) +
                    " bytes long",
                "audio", -1, frame.timeMs);
      }
      return;
    }
    // Video or placeholder.
    if (reader.isContainer() && frame.frameNo != videoCalls && ++numberProblems <= 1) {
      // In a container the frame number must equal the position in the index, with placeholders
      // counted. One skipped entry would shift all later numbers, so only the first mismatch is
      // reported. The check below shares the counter, so a file gets at most one frame_number
      // finding from here.
      Problem("forward reading delivered frame number " + std::to_string(frame.frameNo) +
                  " as index entry " + std::to_string(videoCalls),
              "frame_number", static_cast<int64_t>(videoCalls), frame.timeMs);
    }
    // A repeated number passes, only a smaller one is a finding. This is the one number check that
    // streams get, as they have no index to compare with.
    if (havePrevious && frame.frameNo < previousNo && ++numberProblems <= 1) {
      Problem("the frame number goes back from " + std::to_string(previousNo) + " to " +
                  std::to_string(frame.frameNo) + " at " + std::to_string(frame.timeMs) + " ms",
              "frame_number", reader.isContainer() ? static_cast<int64_t>(videoCalls) : -1,
              frame.timeMs);
    }
    havePrevious = true;
    previousNo = frame.frameNo;
    // Advanced after the checks, so that during them it is the index position of the current
    // frame.
    ++videoCalls;
    if (frame.IsKey()) keys.push_back(KeyFrame{frame.frameNo, frame.timeMs});
  });
  // JQ_END is the only normal finish; with any other result the frames read so far still count in
  // `stats` and `keys`.
  if (stats.endResult != JQ_END) {
    Problem("forward reading stopped after " + std::to_string(stats.endFrame) + " frames: " +
            DescribeResult(stats.endResult) + " (" + std::to_string(stats.endResult) + ")");
  }
  if (audioValues.size() > 1) {
    Problem("audio frames carry " + std::to_string(audioValues.size()) + " different audio values",
            "audio");
  }
  if (reader.isContainer() && stats.endResult == JQ_END) {
    // Every index entry once: the entries delivered must fill the duration.
    double period = reader.ntsc() ? 100.0 / 3.0 : 40.0;
    // At 40 ms an entry, 250 entries make 10000 ms. A duration of 10000 passes, while 10040 is a
    // whole period off and is reported. The tolerance of less than one period absorbs rounding to
    // whole milliseconds, as when 10 entries of 100/3 ms give 333.33 against 333.
    double expected = static_cast<double>(videoCalls) * period;
    if (std::fabs(expected - reader.durationMs()) >= period) {
      Problem("forward reading delivered " + std::to_string(videoCalls) +
                  " index entries, the duration of " + std::to_string(reader.durationMs()) +
                  " ms names " +
                  std::to_string(static_cast<uint64_t>(reader.durationMs() / period)),
              "duration");
    }
  }
}

// Runs the checks in a fixed order: bytes, forward, key frames, backward, repair estimate,
// decoding. The reading passes share one reader, so each must set the position, direction and
// filter it needs. A file that cannot be opened returns early, either as unreadable or, with a
// damaged container header, with the findings from its bytes alone.
nlohmann::ordered_json CVerifier::Run() {
  // The ordered JSON keeps insertion order, so the order of the assignments below is the order of
  // the printed fields.
  nlohmann::ordered_json result;
  result["file"] = path_;
  CReader reader;
  try {
    reader.Open({path_}, EOpenMode::kReadOnly);
  } catch (const CToolError& e) {
    FileProbe probe;
    if (InputProblem(path_).empty()) probe = ProbeFile(path_);
    if (!probe.damagedContainerHeader) {
      // This result has no "findings" field, so code that reads results must look at the status
      // first, as SummaryLine does.
      result["status"] = "unreadable";
      result["problems"] = {e.what()};
      return result;
    }
    // The library refused it, but its header is a container's with a field
    // damaged: damage, with what the bytes show.
    findings_ = CheckFileBytes(path_, probe);
    result["kind"] = "container";
    Conclude(result);
    return result;
  }
  // The bytes against the format first: what the reader passes over.
  findings_ = CheckFileBytes(path_, reader.probe());
  RecordingStats stats;
  std::vector<KeyFrame> keys;
  CheckForward(reader, stats, keys);

  // Key frames only, from the start: the same key frames.
  std::vector<KeyFrame> keyRead;
  reader.Rewind();
  reader.SetKeyFramesOnly(true);
  Frame frame;
  int32_t end = 0;
  // The size limit ends the loop if the reader keeps delivering: with 10 key frames expected, at
  // most 11 are kept, enough for the comparison below to fail.
  while ((end = reader.Next(frame)) == 0 && keyRead.size() <= keys.size()) {
    keyRead.push_back(KeyFrame{frame.frameNo, frame.timeMs});
  }
  if (end != JQ_END && end != JQ_OK) {
    Problem("key-frame reading stopped after " + std::to_string(keyRead.size()) +
            " key frames: " + DescribeResult(end) + " (" + std::to_string(end) + ")");
  } else if (keyRead != keys) {
    Problem("key-frame reading delivered " + std::to_string(keyRead.size()) +
            " key frames, forward reading " + std::to_string(keys.size()));
  }

  // Backward from the end: the key frames in reverse. A stream reads
  // backward from before the last key frame delivered, so that one is not
  // delivered again.
  reader.SetKeyFramesOnly(false);
  reader.SeekToEnd();
  // The key-frame filter is off here, yet only key frames are expected, because that is what the
  // reader delivers when going backward.
  reader.SetForward(false);
  std::vector<KeyFrame> backRead;
  while ((end = reader.Next(frame)) == 0 && backRead.size() <= keys.size()) {
    backRead.push_back(KeyFrame{frame.frameNo, frame.timeMs});
  }
  // With key frames 0, 50 and 100, a container must deliver 100, 50, 0 and a stream 50, 0.
  std::vector<KeyFrame> expected(keys.rbegin(), keys.rend());
  if (!reader.isContainer() && !expected.empty()) expected.erase(expected.begin());
  if (end != JQ_END && end != JQ_OK) {
    Problem("backward reading stopped after " + std::to_string(backRead.size()) +
            " key frames: " + DescribeResult(end) + " (" + std::to_string(end) + ")");
  } else if (backRead != expected) {
    Problem("backward reading delivered " + std::to_string(backRead.size()) + " key frames, " +
            std::to_string(expected.size()) + " expected from forward reading");
  }

  result["kind"] = reader.isContainer() ? "container" : "stream";
  result["video_frames"] = stats.videoFrames;
  result["key_frames"] = stats.keyFrames;
  result["audio_frames"] = stats.audioFrames;
  result["placeholders"] = stats.placeholders;
  result["missing_reports"] = stats.missingReports;
  result["duration_ms"] = reader.durationMs();
  bool unfinished = reader.isContainer() && !reader.probe().finalized;
  result["unfinished"] = unfinished;
  if (unfinished) {
    // What a repair would recover; the bytes after the last record it
    // delivers are lost.
    uint64_t covered = 80 + stats.recordBytes;
    uint64_t size = reader.probe().fileSize;
    // With 90000 record bytes, 90080 are covered, so a file of 100000 bytes loses 9920. The
    // comparison keeps the unsigned subtraction from wrapping when the file is no larger than what
    // is covered.
    uint64_t lost = size > covered ? size - covered : 0;
    result["repair"] = {{"video_frames", stats.videoFrames},
                        {"duration_ms", reader.durationMs()},
                        {"sidecar_entries", reader.probe().sidecarEntries},
                        {"lost_bytes", lost}};
    // Being unfinished is itself a finding, so such a file counts as damaged even if all its
    // frames read well.
    Problem("unfinished: a repair recovers " + std::to_string(stats.videoFrames) +
                " video frames (" + FormatSeconds(reader.durationMs() / 1000.0) + ")" +
                (lost != 0 ? ", " + std::to_string(lost) + " bytes at the end are lost" : ""),
            "unfinished");
  }
  // Decoding opens the file with a reader of its own, so this one is finished first. Decode must
  // run before Conclude, which reads the findings it adds.
  reader.Close();
  if (decode_) Decode(result);
  Conclude(result);
  return result;
}

void CVerifier::Decode(nlohmann::ordered_json& result) {
#ifdef JQFILE_HAVE_MEDIA
  media::DecodeResult decoded;
  try {
    decoded = media::DecodeRecording(path_);
  } catch (const CToolError& e) {
    // A decoder that cannot start or stops with an error becomes a finding, and the results of the
    // reading passes are kept.
    Problem(std::string("decoding stopped: ") + e.what(), "reading");
  }
  for (Finding& f : decoded.undecodable) findings_.push_back(std::move(f));
  undecodable_ = decoded.undecodableCount;
  result["decode"] = {
      {"decoded", decoded.decoded},
      {"undecodable", decoded.undecodableCount},
      {"skipped", decoded.skipped.empty() ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json(decoded.skipped)}};
#else
  (void)result;
#endif
}

// Writes the status and two views of the same findings: "findings" with separate fields for
// programs, and "problems" as text for people. It must come after the last check, as later
// findings would not be included.
void CVerifier::Conclude(nlohmann::ordered_json& result) const {
  result["status"] = findings_.empty() && undecodable_ == 0 ? "clean" : "damaged";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<std::string> problems;
  auto orNull = [](int64_t value) {
    return value < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(value);
  };
  for (const Finding& f : findings_) {
    list.push_back({{"kind", f.kind},
                    {"entry", orNull(f.entry)},
                    {"time_ms", orNull(f.timeMs)},
                    {"offset", orNull(f.offset)},
                    {"detail", f.detail}});
    // Texts of these two kinds are full sentences already; the others go through DescribeFinding.
    problems.push_back(f.kind == "unfinished" || f.kind == "reading" ? f.detail
                                                                     : DescribeFinding(f));
  }
  result["findings"] = list;
  result["problems"] = problems;
}

std::string SummaryLine(const nlohmann::ordered_json& r) {
  std::string line = r["file"].get<std::string>() + ": " + r["status"].get<std::string>();
  // The message stands alone here, without the file name and status put together above.
  if (r["status"] == "unreadable") return r["problems"][0].get<std::string>();
  size_t found = 0;
  // Undecodable frames are left out because the decode total counts them, including those not
  // listed. The verdict can then read "2 findings, 35 frames undecodable".
  for (const auto& f : r["findings"]) found += f["kind"] != "undecodable";
  uint64_t undecodable = r.contains("decode") ? r["decode"]["undecodable"].get<uint64_t>() : 0;
  std::string verdict;
  if (found != 0) verdict = std::to_string(found) + (found == 1 ? " finding" : " findings");
  if (undecodable != 0) {
    verdict += (verdict.empty() ? "" : ", ") + std::to_string(undecodable) +
               (undecodable == 1 ? " frame undecodable" : " frames undecodable");
  }
  if (!verdict.empty()) line += ": " + verdict;
  // A container the reader refused has findings but was never read, so there are no figures to
  // print.
  if (!r.contains("video_frames")) {
    for (const auto& problem : r["problems"]) line += "\n  " + problem.get<std::string>();
    return line;
  }
  // The "missing" figure adds placeholders and missing reports, which the JSON keeps apart.
  char figures[256];
  std::snprintf(
      figures, sizeof figures, " (%s, %llu video frames, %llu key, %llu audio, %llu missing, %s)",
      r["kind"].get<std::string>().c_str(), r["video_frames"].get<unsigned long long>(),
      r["key_frames"].get<unsigned long long>(), r["audio_frames"].get<unsigned long long>(),
      r["placeholders"].get<unsigned long long>() + r["missing_reports"].get<unsigned long long>(),
      FormatSeconds(r["duration_ms"].get<uint32_t>() / 1000.0).c_str());
  line += figures;
  for (const auto& problem : r["problems"]) line += "\n  " + problem.get<std::string>();
  return line;
}

void RunVerify(const VerifyOptions& options) {
  std::vector<std::string> files = ExpandInputs(options.files, options.recursive);
  // Sized before the jobs start, so that each job writes only its own element without a lock and
  // the output keeps the input order whichever file finishes first.
  std::vector<nlohmann::ordered_json> results(files.size());
  CProgress progress("verify");
  std::atomic<size_t> done{0};
  RunJobs(files.size(), options.jobs, [&](size_t i) {
    try {
      // A single file shows its progress by frames; with several files the bar counts finished
      // files instead.
      results[i] =
          CVerifier(files[i], files.size() == 1 ? &progress : nullptr, options.decode).Run();
    } catch (const std::exception& e) {
      // An exception costs only this file its result; the other jobs go on.
      results[i] = {{"file", files[i]}, {"status", "unreadable"}, {"problems", {e.what()}}};
    }
    progress.Update(static_cast<double>(++done), static_cast<double>(files.size()));
  });
  size_t clean = 0, damaged = 0, unreadable = 0;
  for (const auto& r : results) {
    if (r["status"] == "clean") ++clean;
    if (r["status"] == "damaged") ++damaged;
    if (r["status"] == "unreadable") ++unreadable;
  }
  if (options.json) {
    nlohmann::ordered_json document;
    document["files"] = results;
    document["clean"] = clean;
    document["damaged"] = damaged;
    document["unreadable"] = unreadable;
    std::cout << DumpJson(document, 2) << "\n";
  } else {
    for (const auto& r : results) std::cout << SummaryLine(r) << "\n";
    if (files.size() > 1) {
      std::printf("%zu files: %zu clean, %zu damaged, %zu unreadable\n", files.size(), clean,
                  damaged, unreadable);
    }
  }
  // The worst outcome decides: one unreadable file among three damaged ones gives 2, not 1.
  SetExitCode(unreadable != 0 ? kExitUnreadable : damaged != 0 ? kExitDamaged : kExitOk);
}

}  // namespace

void AddVerifyCommand(CLI::App& app) {
  // Shared ownership keeps the options alive after this function returns. The parser writes into
  // their fields later, and the callback holds its own reference.
  auto options = std::make_shared<VerifyOptions>();
  CLI::App* command = app.add_subcommand(
      "verify",
      "Checks the bytes against the format (the header's fields, every index entry\n"
      "against its record, records no entry names, bytes between records, a torn\n"
      "tail, a stale sidecar) and reads every frame forward, by key frames and\n"
      "backward: every index entry once, the three ways agree, frame numbers never go\n"
      "back, audio values stay sane; for an unfinished file, what a repair would\n"
      "recover. Each finding names its kind, entry, time and offset.");
  command->add_option("files", options->files, "recording files (or folders with -r)")->required();
  command->add_flag("--json", options->json, "one JSON document");
  command->add_flag("-r,--recursive", options->recursive, "walk folders for files");
  // A count outside 1 to 64 is refused while parsing, before any file is opened.
  command->add_option("-j,--jobs", options->jobs, "files verified in parallel")
      ->check(CLI::Range(1u, 64u));
#ifdef JQFILE_HAVE_MEDIA
  command->add_flag("--decode", options->decode,
                    "also decode every video frame (H.264/H.265) and list those that fail, by "
                    "entry, time and offset");
#endif
  command->footer(std::string("Example: jqfile verify -r -j 4 /archive\n") + kExitCodesSee);
  command->callback([options] { RunVerify(*options); });
}

}  // namespace jqfile
