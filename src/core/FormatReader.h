// The interface of a format reader: what the reader object calls. It offers
// every open to its readers in turn and routes all later calls to the one
// that accepted. (A reader's own operations beyond these, such as opening
// one file or a byte-offset seek, are members of its class.)
// Every result is one of the library's codes (core/Results.h), kOk for
// success; some are a reader's own (nothing open: kNothingOpen from a
// container reader, kStreamClosed from a stream reader).
#ifndef JQ_CORE_FORMATREADER_H_
#define JQ_CORE_FORMATREADER_H_

#include <cstdint>

#include "JQReadWriterSDK.h"

namespace jq {

class CFormatReader {
 public:
  // Closes the reader's file and frees its buffers.
  virtual ~CFormatReader() = default;

  // Opens a file or a list of files read one after another; on success
  // *outSeconds receives the duration in whole seconds.
  virtual int32_t OpenList(const char* const* paths, int32_t count, uint32_t* outSeconds) = 0;
  virtual int32_t GetFileInfo(uint32_t* outDurationMs, uint32_t* outFileSize) = 0;
  // 1 for a recording of about 30 frames per second, 0 for 25.
  virtual int32_t GetFilePal(uint32_t* outFlag) = 0;
  virtual int32_t GetPosition(uint32_t* outMs) = 0;
  virtual int32_t SetPosition(float position) = 0;
  virtual int32_t SeekToSecond(uint32_t seconds) = 0;
  virtual int32_t SetLoop(uint32_t on) = 0;
  virtual int32_t SetReadOrder(uint32_t order) = 0;
  virtual int32_t SetReadKeyFrame(uint32_t on) = 0;
  // Delivers the next frame; the data stays valid until the next call that
  // reads, seeks, opens or closes.
  virtual int32_t GetNextFrame(FrameInfo* out) = 0;
  // Closes the file(s) and keeps the settings.
  virtual int32_t Close() = 0;
};

}  // namespace jq

#endif  // JQ_CORE_FORMATREADER_H_
