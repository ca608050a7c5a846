// The 14 exported reader functions: each checks its handle and forwards to
// the reader object.
#include <cstddef>

#include "JQReadWriterSDK.h"
#include "api/ExportGuard.h"
#include "reader/MediaReader.h"

using jq::CMediaReader;
using jq::HandleKind;

// The record's layout is part of the interface.
static_assert(offsetof(FrameInfo, timestampMs) == 4, "FrameInfo layout");
static_assert(offsetof(FrameInfo, length) == 8, "FrameInfo layout");
static_assert(offsetof(FrameInfo, streamParam) == 12, "FrameInfo layout");
static_assert(offsetof(FrameInfo, data) == 16, "FrameInfo layout");
// Each check passes trivially on the other pointer width. With 4-byte pointers data ends at 20,
// where request starts; with 8-byte ones it ends at 24, which moves request there, and padding to
// the pointer's alignment brings the record to 32.
static_assert(sizeof(void*) != 4 || sizeof(FrameInfo) == 24, "FrameInfo is 24 bytes on 32 bits");
static_assert(sizeof(void*) != 4 || offsetof(FrameInfo, request) == 20, "FrameInfo layout");
static_assert(sizeof(void*) != 8 || sizeof(FrameInfo) == 32, "FrameInfo is 32 bytes on 64 bits");
static_assert(sizeof(void*) != 8 || offsetof(FrameInfo, request) == 24, "FrameInfo layout");
static_assert(sizeof(void*) != 8 || offsetof(FrameInfo, status) == 26, "FrameInfo layout");
static_assert(sizeof(WriteInfo) == 16, "WriteInfo is 16 bytes");

namespace {

// Ties the object type to the handle kind: CallWithHandle casts the slot's void pointer to
// CMediaReader unchecked, so the kind match is what makes the cast valid. A writer's handle
// carries the kind bit, so it gets kBadHandle and the lambda never runs. Entering keeps the reader
// alive but does not keep other threads' calls on the same handle out.
template <typename Call>
int32_t WithReader(JQReaderHandle handle, Call call) {
  return jq::CallWithHandle<CMediaReader>(handle, HandleKind::kReader, call);
}

}  // namespace

extern "C" {

// Null stands for every failure alike: no memory, a throwing constructor or no free slot.
JQ_EXPORT JQReaderHandle JQ_CALL JQFile_InitReader(void) {
  return jq::CreateHandle<CMediaReader, JQReaderHandle>(HandleKind::kReader);
}

// Blocks until the calls in progress on this handle have left, so releasing from inside one of
// them would wait for itself for ever. A second release of the same handle gets kBadHandle.
JQ_EXPORT int32_t JQ_CALL JQFile_ReleaseReader(JQReaderHandle reader) {
  return jq::ReleaseHandle<CMediaReader>(reader, HandleKind::kReader);
}

JQ_EXPORT int32_t JQ_CALL JQFile_OpenFile(JQReaderHandle reader, const char* const* paths,
                                          int32_t count, uint32_t* outSeconds) {
  // Capturing the parameters by reference works because the lambda runs before this function
  // returns.
  return WithReader(reader, [&](CMediaReader& r) { return r.OpenFile(paths, count, outSeconds); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_CloseFile(JQReaderHandle reader) {
  return WithReader(reader, [](CMediaReader& r) { return r.CloseFile(); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_GetFileInfo(JQReaderHandle reader, uint32_t* outDurationMs,
                                             uint32_t* outFileSize) {
  return WithReader(reader,
                    [&](CMediaReader& r) { return r.GetFileInfo(outDurationMs, outFileSize); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_GetFilePal(JQReaderHandle reader, uint32_t* outFlag) {
  return WithReader(reader, [&](CMediaReader& r) { return r.GetFilePal(outFlag); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_GetNextFrame(JQReaderHandle reader, FrameInfo* out) {
  return WithReader(reader, [&](CMediaReader& r) { return r.GetNextFrame(out); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_GetNextFrame2(JQReaderHandle reader, uint8_t* outType,
                                               uintptr_t* outData, uint32_t* outLength,
                                               uint32_t* outParam, uint32_t* outTimestampMs) {
  return WithReader(reader, [&](CMediaReader& r) {
    FrameInfo info = {};
    int32_t result = r.GetNextFrame(&info);
    // A nonzero result leaves the host's five outputs as they were. On success the record's
    // request and status are dropped, and data goes out as an integer address, with no copy of the
    // frame bytes made here.
    if (result != 0) return result;
    *outType = info.type;
    *outData = reinterpret_cast<uintptr_t>(info.data);
    *outLength = info.length;
    *outParam = info.streamParam;
    *outTimestampMs = info.timestampMs;
    return 0;
  });
}

JQ_EXPORT int32_t JQ_CALL JQFile_GetPosition(JQReaderHandle reader, uint32_t* outMs) {
  return WithReader(reader, [&](CMediaReader& r) { return r.GetPosition(outMs); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_SetPosition(JQReaderHandle reader, float position) {
  return WithReader(reader, [&](CMediaReader& r) { return r.SetPosition(position); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_SeekToSecond(JQReaderHandle reader, uint32_t seconds) {
  return WithReader(reader, [&](CMediaReader& r) { return r.SeekToSecond(seconds); });
}

// A host value of 0x100 therefore arrives as 0, and 0x1FF as 255.
JQ_EXPORT int32_t JQ_CALL JQFile_SetLoop(JQReaderHandle reader, uint32_t on) {
  // Only the low byte of the host's value is passed on.
  return WithReader(reader, [&](CMediaReader& r) { return r.SetLoop(on & 0xFFu); });
}

// Unlike in JQFile_SetLoop, all 32 bits reach the reader.
JQ_EXPORT int32_t JQ_CALL JQFile_SetReadOrder(JQReaderHandle reader, uint32_t order) {
  return WithReader(reader, [&](CMediaReader& r) { return r.SetReadOrder(order); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_SetReadKeyFrame(JQReaderHandle reader, uint32_t on) {
  return WithReader(reader, [&](CMediaReader& r) { return r.SetReadKeyFrame(on); });
}

}  // extern "C"
