// The recordings under the served folder, as `verify -r` finds them, each
// read once (and again when its size or time changes): what `info` and
// `gaps` tell, its state, its key frames, its timeline and what a player
// needs to know of its video. A thread looks for new and changed files.
#ifndef JQFILE_SERVE_CATALOG_H_
#define JQFILE_SERVE_CATALOG_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "serve/PathRules.h"

namespace jqfile::serve {

struct Recording {
  std::string relative;        // inside the folder, "/" between components
  std::filesystem::path path;  // canonical
  std::string version;         // size and modification time: a changed file is read again
  std::string state;  // finalized, unfinished, complete (stream files), damaged, unreadable
  nlohmann::ordered_json info;  // as `info --json` gives one recording (or {"file", "error"})
  nlohmann::ordered_json gaps;  // as `gaps --json` gives it
  std::vector<uint32_t> keyTimesMs;
  std::string timelineSvg;
  double timelineSeconds = 0;  // the span the timeline's axis covers
  std::string codec;           // "h264", "h265" or "" (not a video the tool knows)
  std::string mime;            // for MediaSource.isTypeSupported
  int width = 0, height = 0;
  int64_t modifiedS = 0;  // the file's modification time, seconds since 1970 (UTC)
  double durationS() const;
};

class CCatalog {
 public:
  explicit CCatalog(const CServedRoot& root) : root_(root) {}
  ~CCatalog();
  CCatalog(const CCatalog&) = delete;
  CCatalog& operator=(const CCatalog&) = delete;

  // Reads the folder in a thread of its own, then again every `periodMs`;
  // each recording is listed as soon as it has been read.
  void Start(unsigned periodMs);
  void Stop();
  void Rescan();

  std::vector<std::shared_ptr<const Recording>> List() const;
  // The recording at a canonical path; null when the folder holds none there.
  std::shared_ptr<const Recording> Find(const std::filesystem::path& canonical) const;

 private:
  std::shared_ptr<const Recording> Read(const std::filesystem::path& canonical,
                                        const std::string& version) const;
  const CServedRoot& root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Recording>> recordings_;  // by canonical path
  std::thread thread_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
};

}  // namespace jqfile::serve

#endif  // JQFILE_SERVE_CATALOG_H_
