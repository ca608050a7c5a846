// A writer handle that records video access units into one container file,
// paced so that the frame cache never has to discard a frame.
#ifndef JQFILE_MEDIA_RECORDERSESSION_H_
#define JQFILE_MEDIA_RECORDERSESSION_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"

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
  // Lets the writer finish the file and waits until it is closed.
  void Finish();

  uint64_t BytesQueued() const { return bytesQueued_; }

 private:
  static int32_t JQ_CALL OnFile(const char *name, int32_t status, const WriteInfo *info,
                                uintptr_t user);
  void CheckFailure();
  uint64_t BytesWritten();

  std::string path_;
  JQWriterHandle writer_ = nullptr;
  std::vector<uint8_t> record_;
  uint64_t bytesQueued_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool opened_ = false;
  bool closed_ = false;
  int32_t failure_ = 0;
};

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_RECORDERSESSION_H_
