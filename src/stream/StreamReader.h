// Reads raw frame-stream files and lists of them played as one recording.
// Stream files have no index: they are scanned, and positioned by offset.
#ifndef JQ_STREAM_STREAMREADER_H_
#define JQ_STREAM_STREAMREADER_H_

#include "api/FormatReader.h"
#include "platform/File.h"

namespace jq {

class CStreamReader final : public CFormatReader {
 public:
  explicit CStreamReader(CFileSystem& fileSystem = DefaultFileSystem());
  ~CStreamReader() override;

  int32_t Open(const char* path) override;
  int32_t OpenList(const char* const* paths, int32_t count, uint32_t* outSeconds) override;
  int32_t GetFileInfo(uint32_t* outDurationMs, uint32_t* outFileSize) override;
  int32_t GetFilePal(uint32_t* outFlag) override;
  int32_t GetPosition(uint32_t* outMs) override;
  int32_t SeekToOffset(uint32_t offset) override;
  int32_t SetPosition(float position) override;
  int32_t SeekToSecond(uint32_t seconds) override;
  int32_t SetLoop(uint32_t on) override;
  int32_t SetReadOrder(uint32_t order) override;
  int32_t SetReadKeyFrame(uint32_t on) override;
  int32_t GetFormatWord() override;
  int32_t GetNextFrame(FrameInfo* out) override;
  int32_t Close() override;

 private:
  CFileSystem& fileSystem_;
};

}  // namespace jq

#endif  // JQ_STREAM_STREAMREADER_H_
