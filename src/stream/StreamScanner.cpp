/*
 * Reads at an offset and measures a stream by seeking, which moves its position.
 */
#include "stream/StreamScanner.h"

namespace jq {

size_t ReadAt(CStream& file, int64_t offset, uint8_t* dst, size_t size) {
  // A negative offset or failed seek looks like an empty read.
  if (offset < 0 || !file.Seek(offset, SeekFrom::kBegin)) return 0;
  return file.Read(dst, size);
}

int64_t StreamSize(CStream& file) {
  if (!file.Seek(0, SeekFrom::kEnd)) return -1;
  return file.Tell();
}

}  // namespace jq
