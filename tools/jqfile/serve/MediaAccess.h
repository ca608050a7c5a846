// The media pieces (thumbs, export, the player's stream) read a recording
// through the library's reader, which writes the repair of an unfinished
// container back to it. Serving never changes a recording: while such a
// file is read, the server holds it open for writing (so the library repairs
// in memory only), or, when it may not write it, reads a private copy.
#ifndef JQFILE_SERVE_MEDIAACCESS_H_
#define JQFILE_SERVE_MEDIAACCESS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace jqfile {
class CTempDir;
}

namespace jqfile::serve {

class CReadOnlyAccess {
 public:
  // `path` is a recording; throws CToolError when a private copy is needed
  // and cannot be made.
  explicit CReadOnlyAccess(const std::string& path);
  ~CReadOnlyAccess();
  CReadOnlyAccess(const CReadOnlyAccess&) = delete;
  CReadOnlyAccess& operator=(const CReadOnlyAccess&) = delete;
  // The path to hand to the reader: the file itself, or its private copy.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<CTempDir> copy_;
};

// Key-frame thumbnails of recordings, made once and kept (the most recent
// recordings only).
class CThumbCache {
 public:
  struct Thumb {
    uint32_t timeMs = 0;  // from the recording's first video frame
    std::vector<uint8_t> png;
  };
  // The first key frame (`strip` false) or up to a dozen spread over the
  // recording. `key` tells one version of a file from the next.
  std::shared_ptr<const std::vector<Thumb>> Get(const std::string& path, const std::string& key,
                                                bool strip, double durationS);

 private:
  std::mutex mutex_;  // one recording decoded at a time
  std::map<std::string, std::shared_ptr<const std::vector<Thumb>>> cache_;
  std::vector<std::string> order_;
};

// A clip exported to MP4 in a private folder, with its SHA-256, and its
// evidence manifest (as `jqfile export --manifest` writes it).
struct ExportedClip {
  std::shared_ptr<CTempDir> folder;
  std::string file;
  uint64_t size = 0;
  std::string sha256;          // lowercase hex
  std::string manifest;        // the manifest's bytes
  std::string manifestSha256;  // lowercase hex
};

// Exports the clip as `name` (a plain file name, the download's). The
// manifest names the recording by `path` and the clip by `name`, so that
// `jqfile hash` finds both when the downloads lie beside each other;
// `request` goes into it as the request that made the clip. Throws
// CToolError with the exporter's message when the export fails.
ExportedClip ExportClip(const std::string& path, double fromSeconds, double toSeconds,
                        const std::string& name, const std::string& request);

// SHA-256 of a file, lowercase hex; "" when it cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace jqfile::serve

#endif  // JQFILE_SERVE_MEDIAACCESS_H_
