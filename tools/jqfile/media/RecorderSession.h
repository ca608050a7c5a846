// Video access units recorded into container files through the tool's
// recorder wrapper (CRecorder), which paces them so that the frame cache
// does not have to discard a frame.
#ifndef JQFILE_MEDIA_RECORDERSESSION_H_
#define JQFILE_MEDIA_RECORDERSESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Recorder.h"

namespace jqfile::media {

class RecorderSession {
 public:
  // Starts writing `path`; throws CToolError.
  explicit RecorderSession(const std::string &path);
  ~RecorderSession();
  RecorderSession(const RecorderSession &) = delete;
  RecorderSession &operator=(const RecorderSession &) = delete;

  // Queues one video record: key or predicted frame `frameNumber` with its
  // Annex-B payload. Waits while the cache holds more than half its size.
  void InputVideo(const uint8_t *payload, size_t size, bool key, uint32_t frameNumber,
                  uint32_t typeCode);
  // A file change: the writer closes the current file, complete and
  // finalized, and writes from the next frame, which must be a key frame,
  // into `path`. Throws CToolError.
  void ChangeFile(const std::string &path);
  // Lets the writer finish the last file and waits until it is closed.
  void Finish();

  uint64_t BytesQueued() const { return bytesQueued_; }
  // Record bytes queued for the current file.
  uint64_t FileBytesQueued() const { return bytesQueued_ - queuedBefore_; }

 private:
  std::string path_;
  CRecorder recorder_;
  std::vector<uint8_t> record_;
  uint64_t bytesQueued_ = 0;
  uint64_t queuedBefore_ = 0;  // by the files before the current one
};

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_RECORDERSESSION_H_
