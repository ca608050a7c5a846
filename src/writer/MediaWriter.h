// The object behind a writer handle: the frame cache that the host fills, and
// the writer thread that writes the cached frames into container files.
#ifndef JQ_WRITER_MEDIAWRITER_H_
#define JQ_WRITER_MEDIAWRITER_H_

#include <cstdint>

#include "JQReadWriterSDK.h"
#include "platform/File.h"

namespace jq {

class CMediaWriter {
 public:
  explicit CMediaWriter(CFileSystem& fileSystem = DefaultFileSystem());
  virtual ~CMediaWriter();

  CMediaWriter(const CMediaWriter&) = delete;
  CMediaWriter& operator=(const CMediaWriter&) = delete;

  int32_t SetCacheBufferSize(int32_t size);
  int32_t RegWriteFileCB(WriteFileCallback callback, uintptr_t user);
  int32_t StartWrite(const char* name);
  int32_t InputFrame(const uint8_t* frame, int32_t length, uint32_t streamParam);
  int32_t GetWriteInfo(WriteInfo* out);
  int32_t StopWrite();

 private:
  CFileSystem& fileSystem_;
};

}  // namespace jq

#endif  // JQ_WRITER_MEDIAWRITER_H_
