// The object behind a reader handle: one reader per file kind and the open
// dispatch that picks the one serving the open file.
//
// Threads: every call takes the object's lock, so calls from several
// threads run one after another, whichever reader serves them (the format
// readers take no lock of their own); a frame's data stays valid until the
// next call, from whichever thread.
#ifndef JQ_READER_MEDIAREADER_H_
#define JQ_READER_MEDIAREADER_H_

#include <cstdint>
#include <memory>

#include "core/FormatReader.h"
#include "platform/File.h"
#include "platform/Sync.h"

namespace jq {

class CMediaReader {
 public:
  explicit CMediaReader(CFileSystem& fileSystem = DefaultFileSystem());
  // Takes the two format readers in the order they are offered an open.
  CMediaReader(std::unique_ptr<CFormatReader> containerReader,
               std::unique_ptr<CFormatReader> streamReader);
  virtual ~CMediaReader();

  CMediaReader(const CMediaReader&) = delete;
  CMediaReader& operator=(const CMediaReader&) = delete;

  // 0 when a reader accepted the paths, -2 when none did.
  int32_t OpenFile(const char* const* paths, int32_t count, uint32_t* outSeconds);
  int32_t CloseFile();

  // Each answers -2 while no reader is active, else the active reader's code.
  int32_t GetFileInfo(uint32_t* outDurationMs, uint32_t* outFileSize);
  int32_t GetFilePal(uint32_t* outFlag);
  int32_t GetPosition(uint32_t* outMs);
  int32_t SetPosition(float position);
  int32_t SeekToSecond(uint32_t seconds);
  int32_t SetLoop(uint32_t on);
  int32_t SetReadOrder(uint32_t order);
  int32_t SetReadKeyFrame(uint32_t on);
  int32_t GetNextFrame(FrameInfo* out);

 private:
  // Destroyed in reverse order: container reader first.
  std::unique_ptr<CFormatReader> streamReader_;
  std::unique_ptr<CFormatReader> containerReader_;
  CFormatReader* active_ = nullptr;  // one of the two above, or null
  // Taken by every operation; held through the whole call of a reader.
  CLock lock_;
};

}  // namespace jq

#endif  // JQ_READER_MEDIAREADER_H_
