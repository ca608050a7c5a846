#include "Recorder.h"

#include <chrono>

#include "FileProbe.h"
#include "Tool.h"

namespace jqfile {
namespace {

const int32_t kCacheBytes = 16 * 1024 * 1024;
// Taken off each file's size so that only record bytes are compared with inputBytes_: a file of
// 1080 bytes counts as 1000.
const uint64_t kHeaderBytes = 80;

}  // namespace

CRecorder::CRecorder() : handle_(JQFile_InitWriter()) {
  if (handle_ == nullptr) throw CToolError(kExitOutput, "out of memory for a writer");
  JQFile_SetCacheBufferSize(handle_, kCacheBytes);
  JQFile_RegWriteFileCB(handle_, &CRecorder::OnWriteFile, reinterpret_cast<uintptr_t>(this));
}

CRecorder::~CRecorder() { JQFile_ReleaseWriter(handle_); }

int32_t JQ_CALL CRecorder::OnWriteFile(const char* name, int32_t status, const WriteInfo* info,
                                       uintptr_t user) {
  auto* self = reinterpret_cast<CRecorder*>(user);
  CToolLock hold(self->mutex_);
  uint32_t bytes = info != nullptr ? info->bytesWritten : 0;
  if (status < 0) self->failed_ = true;
  if ((status == JQ_FILE_CLOSED || status == JQ_FILE_WRITE_FAILED) && bytes > kHeaderBytes)
    self->closedBytes_ += bytes - kHeaderBytes;
  // Nothing may unwind into the library's writer thread.
  try {
    self->events_.push_back(WriteEvent{name != nullptr ? name : "", status, bytes});
  } catch (...) {
    self->failed_ = true;
  }
  return 0;
}

std::vector<WriteEvent> CRecorder::events() const {
  CToolLock hold(mutex_);
  return events_;
}

void CRecorder::Start(const std::string& path) {
  if (started_ && !WaitDrained(60000)) {
    throw CToolError(kExitOutput, current_ + ": the writer did not write the frames queued for it");
  }
  started_ = true;
  current_ = path;
  keySeen_ = false;
  if (JQFile_StartWrite(handle_, path.c_str()) != 0) {
    throw CToolError(kExitOutput, path + ": the writer refused the name (too long?)");
  }
}

uint32_t CRecorder::CurrentBytesWritten() {
  WriteInfo info{};
  JQFile_GetWriteInfo(handle_, &info);
  return info.bytesWritten;
}

uint64_t CRecorder::BytesOut() {
  uint64_t written = CurrentBytesWritten();
  // A size of 80 or less counts as 0, since the unsigned subtraction would wrap.
  uint64_t out = written > kHeaderBytes ? written - kHeaderBytes : 0;
  CToolLock hold(mutex_);
  return out + closedBytes_;
}

// A failure also ends the wait with true, so true alone does not prove that everything was
// written.
bool CRecorder::WaitDrained(uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (BytesOut() < inputBytes_ && !failed_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMicros(1 * 1000);
  }
  return true;
}

bool CRecorder::Input(const uint8_t* record, uint32_t length, uint32_t streamValue) {
  // The writer tells only how far the current file has grown; bytes queued
  // but unwritten are what went in minus what came out. Wait while they fill
  // half the cache (a stalled writer releases the wait after a while).
  if (failed_) return false;
  // A record the writer thread would pass over never counts as queued, or
  // the waits below would wait for bytes that are never written.
  if (record == nullptr || length < kRecordHeaderSize || !IsRecordStart(record) ||
      static_cast<uint64_t>(ReadLe32(record + 4)) + kRecordHeaderSize != length) {
    return false;
  }
  // The writer passes over everything before a file's first key frame.
  if (!keySeen_ && record[3] != kKeyType) return false;
  keySeen_ = true;
  for (int waited = 0; waited < 2000 && !failed_; ++waited) {
    uint64_t out = BytesOut();
    uint64_t queued = inputBytes_ > out ? inputBytes_ - out : 0;
    if (queued + length < static_cast<uint64_t>(kCacheBytes) / 2) break;
    SleepMicros(1 * 1000);
  }
  if (JQFile_InputFrame(handle_, record, static_cast<int32_t>(length), streamValue) != 0) {
    return false;
  }
  inputBytes_ += length;
  return true;
}

bool CRecorder::StopAndWait(uint32_t timeoutMs) {
  // Frames still queued at the release are lost: let the thread write them.
  WaitDrained(timeoutMs);
  size_t before = 0;
  JQFile_StopWrite(handle_);
  // Without a frame the writer opens no file, and no close will come.
  if (inputBytes_ == 0) return !failed_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline && !failed_) {
    std::vector<WriteEvent> seen = events();
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].name != current_) continue;
      if (seen[i].status == JQ_FILE_CLOSED) return true;
      if (seen[i].status == JQ_FILE_WRITE_FAILED) return false;
    }
    SleepMicros(2 * 1000);
  }
  return false;
}

// Both numbers are stored low byte first: payload 160 gives A0 00 00 00 and frame number 1000
// gives E8 03 00 00. The pattern for frame 1000 starts at 7000 mod 256 = 88 and goes up by one per
// byte.
std::vector<uint8_t> MakeRecord(uint8_t type, uint32_t frameNo, uint32_t payload) {
  std::vector<uint8_t> record(12 + payload);
  record[2] = 1;  // start code 00 00 01
  record[3] = type;
  for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>(payload >> (8 * i));
  for (int i = 0; i < 4; ++i) record[8 + i] = static_cast<uint8_t>(frameNo >> (8 * i));
  for (uint32_t i = 0; i < payload; ++i) record[12 + i] = static_cast<uint8_t>(frameNo * 7 + i);
  return record;
}

bool RecordCamera(const CameraPlan& plan, const std::string& first, const std::string& second,
                  std::vector<WriteEvent>* events) {
  CRecorder recorder;
  recorder.Start(first);
  bool ok = true;
  for (uint32_t i = 0; i < plan.frames && ok; ++i) {
    uint32_t frameNo = plan.firstFrameNo + i;
    // A skipped number still uses up its index, so key frames stay on multiples of 25. With
    // gapFrames 0 the range is empty and nothing is skipped.
    if (frameNo >= plan.gapStart && frameNo < plan.gapStart + plan.gapFrames) continue;
    bool key = i % 25 == 0;
    // The change happens only on a key frame that is sent: a changeAt that is no multiple of 25,
    // or lies in the gap, never starts the second file.
    if (key && plan.changeAt != 0 && i == plan.changeAt) recorder.Start(second);
    // Sizes vary over the seconds so that a bitrate chart has a shape.
    uint32_t size = key ? 6000 : 700 + (i / 25 % 5) * 150 + (i * 37 % 101);
    std::vector<uint8_t> video = MakeRecord(key ? 14 : 11, frameNo, size);
    ok = recorder.Input(video.data(), static_cast<uint32_t>(video.size()), plan.typeCode);
    std::vector<uint8_t> audio = MakeRecord(13, frameNo, 160);
    ok = ok && recorder.Input(audio.data(), static_cast<uint32_t>(audio.size()), plan.audioValue);
    if (plan.pauseMicros != 0) {
      SleepMicros(plan.pauseMicros);
    }
  }
  // StopAndWait stands first so that it runs even after a refused frame; the other order would
  // skip it.
  ok = recorder.StopAndWait(30000) && ok;
  if (events != nullptr) *events = recorder.events();
  for (const WriteEvent& event : recorder.events()) ok = ok && event.status >= 0;
  return ok;
}

}  // namespace jqfile
