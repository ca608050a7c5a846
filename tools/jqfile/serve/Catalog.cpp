/*
 * Keeps a map of the recordings under a root folder up to date. A background thread walks the
 * folder at each period; Rescan keeps an entry whose size and time are unchanged and has Read scan
 * the other files from start to end. Entries are constant once published, and List and Find hand
 * out shared pointers, so a caller can go on using one after the map has dropped it. mutex_ guards
 * the map, while wakeMutex_ and wake_ only serve the thread's sleep and stop.
 */
#include "serve/Catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "FileProbe.h"
#include "Inputs.h"
#include "Reader.h"
#include "Scan.h"
#include "Timeline.h"
#include "Tool.h"
#include "media/Muxer.h"
#include "media/NalUnits.h"

namespace fs = std::filesystem;

namespace jqfile::serve {
namespace {

// A video record's payload: after the 12-byte header and any frame extension.
void Payload(const Frame& frame, const uint8_t*& data, size_t& size) {
  // The caller must make sure that the record has at least 12 bytes, or the size would wrap
  // around.
  data = frame.data + 12;
  size = frame.length - 12;
  if (size >= 32 && ReadLe32(data) == 0x06070809U && ReadLe32(data + 28) == 0x0A0B0C0DU) {
    data += 32;
    size -= 32;
  }
}

// The bytes of a NAL unit without its emulation-prevention bytes.
std::vector<uint8_t> Unescape(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  unsigned zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    // 00 00 03 01 becomes 00 00 01. The count restarts after a dropped byte, so in 00 00 03 00 00
    // 03 both threes go.
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

// The codecs parameter of a MIME type for the key frame's parameter sets.
std::string CodecsParameter(media::VideoCodec codec, const uint8_t* data, size_t size) {
  char text[64] = {};
  for (const media::NalUnit& nal : media::SplitAnnexB(data, size)) {
    int type = media::NalType(codec, nal);
    // The offsets below hold only for unescaped bytes: one extra 03 would shift everything behind
    // it.
    std::vector<uint8_t> bytes = Unescape(nal.data, nal.size);
    if (codec == media::VideoCodec::H264 && type == 7 && bytes.size() >= 4) {
      // Byte 0 is the NAL header; the next three are profile, constraint flags and level. 67 64 00
      // 1F gives "avc1.64001F".
      std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", bytes[1], bytes[2], bytes[3]);
      return text;
    }
    // H.265 SPS: 2 header bytes, 1 byte of ids, then the profile, tier and
    // level: profile space, tier and profile, 4 bytes of compatibility
    // flags, 6 bytes of constraint flags, the level.
    if (codec == media::VideoCodec::H265 && type == 33 && bytes.size() >= 15) {
      // The low five bits are the profile and the next bit is the tier. With bytes[3] = 01 and
      // bytes[14] = 93 the text is "hvc1.1.6.L93.B0"; the 6 and the B0 are fixed and not read from
      // the stream.
      unsigned profile = bytes[3] & 0x1F;
      bool highTier = (bytes[3] & 0x20) != 0;
      std::snprintf(text, sizeof text, "hvc1.%u.6.%c%u.B0", profile, highTier ? 'H' : 'L',
                    bytes[14]);
      return text;
    }
  }
  // Reached when no sequence parameter set of sufficient length was found; the answer is then a
  // fixed profile and level.
  return codec == media::VideoCodec::H265 ? "hvc1.1.6.L93.B0" : "avc1.42E01E";
}

std::string VersionOf(const fs::path& path) {
  std::error_code error;
  uint64_t size = fs::file_size(path, error);
  auto time = fs::last_write_time(path, error).time_since_epoch().count();
  // The text is only compared for equality, so the unit of the file clock does not matter.
  return std::to_string(size) + ":" + std::to_string(static_cast<long long>(time));
}

}  // namespace

double Recording::durationS() const {
  // The entry of an unreadable file holds just its name and the error, hence no duration.
  if (!info.contains("duration_ms")) return 0;
  return info["duration_ms"].get<double>() / 1000.0;
}

// Destroying a std::thread that is still joinable ends the program, so it has to be joined first.
CCatalog::~CCatalog() { Stop(); }

std::shared_ptr<const Recording> CCatalog::Read(const fs::path& canonical,
                                                const std::string& version) const {
  auto recording = std::make_shared<Recording>();
  recording->path = canonical;
  recording->relative = root_.Relative(canonical);
  recording->version = version;
  struct stat status = {};
  if (::stat(canonical.c_str(), &status) == 0) recording->modifiedS = status.st_mtime;
  try {
    CReader reader;
    reader.Open({canonical.string()}, EOpenMode::kReadOnly);
    std::vector<uint8_t> firstKey;
    RecordingStats stats = ScanRecording(reader, nullptr, [&](const Frame& frame) {
      // Keeps a copy of the first key frame that has a payload, for the codec and picture size
      // after the scan. If nothing is left behind the extension, firstKey stays empty and the next
      // key frame is tried.
      if (firstKey.empty() && frame.IsKey() && frame.data != nullptr && frame.length > 12) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        Payload(frame, data, size);
        firstKey.assign(data, data + size);
      }
    });
    recording->info = InfoJson(reader, {recording->relative}, stats);
    nlohmann::ordered_json gaps;
    gaps["file"] = recording->relative;
    gaps["duration_ms"] = reader.durationMs();
    gaps["missing_frames"] = stats.placeholders + stats.missingReports;
    gaps["reported_as"] = reader.isContainer() ? "placeholder" : "missing";
    gaps["gaps"] = nlohmann::ordered_json::array();
    for (const Gap& gap : stats.gaps) {
      gaps["gaps"].push_back(
          {{"start_ms", gap.startMs}, {"frames", gap.frames}, {"length_ms", gap.lengthMs}});
    }
    recording->gaps = gaps;
    // Tested first, so a container whose scan stopped early is "damaged" even if it was finalized.
    if (stats.endResult != JQ_END) {
      recording->state = "damaged";
    } else if (reader.isContainer()) {
      recording->state = reader.probe().finalized ? "finalized" : "unfinished";
    } else {
      recording->state = "complete";
    }
    recording->keyTimesMs = stats.keyTimesMs;
    recording->timelineSvg = TimelineSvg(recording->relative, reader.durationMs(), stats);
    // The longer of the two counts: 90500 ms with 92 per-second entries gives 92 seconds.
    recording->timelineSeconds =
        std::max(reader.durationMs() / 1000.0, static_cast<double>(stats.bytesPerSecond.size()));
    if (recording->timelineSeconds <= 0) recording->timelineSeconds = 1;
    media::VideoCodec codec = media::DetectCodec(firstKey.data(), firstKey.size());
    // Without a recognized codec, the codec name, MIME type and picture size keep their defaults.
    if (codec != media::VideoCodec::Unknown) {
      recording->codec = media::CodecName(codec);
      media::PictureSize(codec, firstKey.data(), firstKey.size(), recording->width,
                         recording->height);
      recording->mime =
          "video/mp4; codecs=\"" + CodecsParameter(codec, firstKey.data(), firstKey.size()) + "\"";
    }
  } catch (const std::exception& e) {
    // A failed file still gets an entry with its version, so it is not read again until its size
    // or time changes.
    recording->state = "unreadable";
    std::string message = e.what();
    // The message names the file by its path on this machine: by its place
    // in the folder instead.
    std::string full = canonical.string();
    size_t at = message.find(full);
    if (at != std::string::npos) message.replace(at, full.size(), recording->relative);
    recording->info = {{"file", recording->relative}, {"error", message}};
  }
  return recording;
}

void CCatalog::Rescan() {
  std::vector<std::string> files;
  try {
    files = ExpandInputs({root_.path().string()}, true);
  } catch (const std::exception&) {
    return;  // the folder cannot be walked now; the next pass tries again
  }
  // Holds only files found in this pass, so the swap at the end also removes the entries of
  // deleted files.
  std::map<std::string, std::shared_ptr<const Recording>> next;
  for (const std::string& file : files) {
    // Checked before each file, so Stop waits for one file at most and not for the whole folder.
    if (stopping_) return;
    std::error_code error;
    fs::path canonical = fs::canonical(file, error);
    // A link that leads out of the folder is no recording of it.
    if (error || !root_.Contains(canonical) || !fs::is_regular_file(canonical, error)) continue;
    std::string key = canonical.string();
    // Several links can lead to the same file; it is entered once under its canonical path.
    if (next.count(key) != 0) continue;
    std::string version = VersionOf(canonical);
    // Find locks mutex_ itself, so this loop must not hold it here. It also stays free during
    // Read, and List can answer while a long file is scanned.
    std::shared_ptr<const Recording> known = Find(canonical);
    if (known && known->version == version) {
      next[key] = known;
      continue;
    }
    next[key] = Read(canonical, version);
    // Shown at once: a large folder fills the library row by row.
    std::lock_guard<std::mutex> lock(mutex_);
    recordings_[key] = next[key];
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // next was declared before the lock, so the old map is destroyed after the mutex has been
  // released.
  recordings_.swap(next);
}

void CCatalog::Start(unsigned periodMs) {
  thread_ = std::thread([this, periodMs] {
    // The first scan runs on the thread as well, so Start does not wait for it.
    Rescan();
    std::unique_lock<std::mutex> lock(wakeMutex_);
    // False means that the period ran out, true that Stop was called. The flag is tested before
    // sleeping too, so a stop during a scan is not missed.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(periodMs),
                           [this] { return stopping_.load(); })) {
      // Released during the scan, or Stop could not set its flag until the scan had ended.
      lock.unlock();
      Rescan();
      lock.lock();
    }
  });
}

void CCatalog::Stop() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    // Set under the mutex so that it cannot fall between the thread's test and its sleep; the
    // wake-up would be lost and Stop would wait out the period.
    stopping_ = true;
  }
  wake_.notify_all();
  // Makes a second Stop harmless, as well as one without Start.
  if (thread_.joinable()) thread_.join();
}

std::vector<std::shared_ptr<const Recording>> CCatalog::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<const Recording>> list;
  // Copies pointers, not recordings, in the order of their canonical paths.
  for (const auto& entry : recordings_) list.push_back(entry.second);
  return list;
}

std::shared_ptr<const Recording> CCatalog::Find(const fs::path& canonical) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = recordings_.find(canonical.string());
  return found == recordings_.end() ? nullptr : found->second;
}

}  // namespace jqfile::serve
