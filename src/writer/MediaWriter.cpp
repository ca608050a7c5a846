#include "writer/MediaWriter.h"

namespace jq {

CMediaWriter::CMediaWriter(CFileSystem& fileSystem) : fileSystem_(fileSystem) {}
CMediaWriter::~CMediaWriter() = default;

int32_t CMediaWriter::SetCacheBufferSize(int32_t) { return -1; }
int32_t CMediaWriter::RegWriteFileCB(WriteFileCallback, uintptr_t) { return -1; }
int32_t CMediaWriter::StartWrite(const char*) { return -1; }
int32_t CMediaWriter::InputFrame(const uint8_t*, int32_t, uint32_t) { return -1; }
int32_t CMediaWriter::GetWriteInfo(WriteInfo*) { return -1; }
int32_t CMediaWriter::StopWrite() { return -1; }

}  // namespace jq
