#include "stream/StreamReader.h"

namespace jq {

CStreamReader::CStreamReader(CFileSystem& fileSystem) : fileSystem_(fileSystem) {}
CStreamReader::~CStreamReader() { Close(); }

int32_t CStreamReader::Open(const char*) { return -5; }
int32_t CStreamReader::OpenList(const char* const*, int32_t, uint32_t*) { return -4; }
int32_t CStreamReader::GetFileInfo(uint32_t*, uint32_t*) { return -5; }
int32_t CStreamReader::GetFilePal(uint32_t*) { return -5; }
int32_t CStreamReader::GetPosition(uint32_t* outMs) {
  *outMs = 0;
  return 0;
}
int32_t CStreamReader::SeekToOffset(uint32_t) { return 0; }
int32_t CStreamReader::SetPosition(float) { return 0; }
int32_t CStreamReader::SeekToSecond(uint32_t) { return 0; }
int32_t CStreamReader::SetLoop(uint32_t) { return 0; }
int32_t CStreamReader::SetReadOrder(uint32_t) { return 0; }
int32_t CStreamReader::SetReadKeyFrame(uint32_t) { return 0; }
int32_t CStreamReader::GetFormatWord() { return 0; }
int32_t CStreamReader::GetNextFrame(FrameInfo*) { return -5; }
int32_t CStreamReader::Close() { return 0; }

}  // namespace jq
