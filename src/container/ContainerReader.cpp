#include "container/ContainerReader.h"

namespace jq {

CContainerReader::CContainerReader(CFileSystem& fileSystem) : fileSystem_(fileSystem) {}
CContainerReader::~CContainerReader() { Close(); }

int32_t CContainerReader::Open(const char*) { return -2; }
int32_t CContainerReader::OpenList(const char* const*, int32_t, uint32_t*) { return -2; }
int32_t CContainerReader::GetFileInfo(uint32_t*, uint32_t*) { return -2; }
int32_t CContainerReader::GetFilePal(uint32_t*) { return -2; }
int32_t CContainerReader::GetPosition(uint32_t* outMs) {
  *outMs = 0;
  return 0;
}
int32_t CContainerReader::SeekToOffset(uint32_t) { return 0; }
int32_t CContainerReader::SetPosition(float) { return 0; }
int32_t CContainerReader::SeekToSecond(uint32_t) { return 0; }
int32_t CContainerReader::SetLoop(uint32_t) { return 0; }
int32_t CContainerReader::SetReadOrder(uint32_t) { return 0; }
int32_t CContainerReader::SetReadKeyFrame(uint32_t) { return 0; }
int32_t CContainerReader::GetFormatWord() { return 0; }
int32_t CContainerReader::GetNextFrame(FrameInfo*) { return -2; }
int32_t CContainerReader::Close() { return 0; }

}  // namespace jq
