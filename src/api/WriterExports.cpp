// The 8 exported writer functions: each checks its handle and forwards to the
// writer object.

#include "JQReadWriterSDK.h"
#include "api/ExportGuard.h"
#include "writer/MediaWriter.h"

using jq::CMediaWriter;
using jq::HandleKind;

namespace {

// Shared path for the calls that use an existing writer. The lambdas below capture their arguments
// by reference, so a callable is valid only until the exported function returns and must not be
// stored for later.
template <typename Call>
int32_t WithWriter(JQWriterHandle handle, Call call) {
  return jq::CallWithHandle<CMediaWriter>(handle, HandleKind::kWriter, call);
}

}  // namespace

extern "C" {

// The kind given here must match the one in WithWriter and in the release, since all three name
// the same sort of handle.
JQ_EXPORT JQWriterHandle JQ_CALL JQFile_InitWriter(void) {
  return jq::CreateHandle<CMediaWriter, JQWriterHandle>(HandleKind::kWriter);
}

// Goes to ReleaseHandle directly rather than through WithWriter, and makes no StopWrite call of
// its own here.
JQ_EXPORT int32_t JQ_CALL JQFile_ReleaseWriter(JQWriterHandle writer) {
  return jq::ReleaseHandle<CMediaWriter>(writer, HandleKind::kWriter);
}

JQ_EXPORT int32_t JQ_CALL JQFile_SetCacheBufferSize(JQWriterHandle writer, int32_t size) {
  return WithWriter(writer, [&](CMediaWriter& w) { return w.SetCacheBufferSize(size); });
}

// The user value is an integer passed on unchanged; nothing here dereferences it.
JQ_EXPORT int32_t JQ_CALL JQFile_RegWriteFileCB(JQWriterHandle writer, WriteFileCallback callback,
                                                uintptr_t user) {
  return WithWriter(writer, [&](CMediaWriter& w) { return w.RegWriteFileCB(callback, user); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_StartWrite(JQWriterHandle writer, const char* name) {
  return WithWriter(writer, [&](CMediaWriter& w) { return w.StartWrite(name); });
}

// Pointer, signed length and streamParam reach the writer as given, so a null frame or a length of
// 0 or below is InputFrame's to judge.
JQ_EXPORT int32_t JQ_CALL JQFile_InputFrame(JQWriterHandle writer, const uint8_t* frame,
                                            int32_t length, uint32_t streamParam) {
  return WithWriter(writer,
                    [&](CMediaWriter& w) { return w.InputFrame(frame, length, streamParam); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_GetWriteInfo(JQWriterHandle writer, WriteInfo* out) {
  return WithWriter(writer, [&](CMediaWriter& w) { return w.GetWriteInfo(out); });
}

JQ_EXPORT int32_t JQ_CALL JQFile_StopWrite(JQWriterHandle writer) {
  return WithWriter(writer, [](CMediaWriter& w) { return w.StopWrite(); });
}

}  // extern "C"
