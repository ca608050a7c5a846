// The writer handle of the library, wrapped for the subcommands that write
// containers (cut, demo), and the synthetic camera of the demo.
#ifndef JQFILE_RECORDER_H_
#define JQFILE_RECORDER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "ToolSync.h"

namespace jqfile {

// One notification of the writer thread.
struct WriteEvent {
  std::string name;
  int32_t status = 0;  // 1 opened, 2 closed, -1 open failed, -2 write failed
  uint32_t bytesWritten = 0;
};

class CRecorder {
 public:
  CRecorder();  // throws CToolError
  ~CRecorder();
  CRecorder(const CRecorder&) = delete;
  CRecorder& operator=(const CRecorder&) = delete;

  // Names the (next) output file: the first call starts the recording, a
  // later one changes the file after the frames queued so far. The writer
  // thread makes a change at its next wake, not at a place in the queue, and
  // a name not yet opened is replaced by the next: a change therefore waits
  // until everything queued is written.
  void Start(const std::string& path);
  // Queues one frame record. The cache drops its oldest frames when it
  // overflows, so this waits while much of it is still unwritten. False when
  // the record is not whole (start code, type, length) or the library
  // refuses it.
  bool Input(const uint8_t* record, uint32_t length, uint32_t streamValue);
  // Stops and waits until the writer thread closed the current file (or
  // `timeoutMs` passed). False on timeout or a failed write. Without a frame
  // taken no file is written and it returns at once.
  bool StopAndWait(uint32_t timeoutMs);

  std::vector<WriteEvent> events() const;
  // A file could not be opened or written (status -1 or -2).
  bool failed() const { return failed_; }

 private:
  static int32_t JQ_CALL OnWriteFile(const char* name, int32_t status, const WriteInfo* info,
                                     uintptr_t user);
  uint32_t CurrentBytesWritten();
  uint64_t BytesOut();  // frame bytes the writer thread has written
  bool WaitDrained(uint32_t timeoutMs);
  bool started_ = false;
  bool keySeen_ = false;  // in the current file
  std::atomic<bool> failed_{false};
  std::string current_;  // the name last given to Start
  JQWriterHandle handle_ = nullptr;
  mutable CToolMutex mutex_;
  std::vector<WriteEvent> events_;
  uint64_t inputBytes_ = 0;   // bytes queued so far
  uint64_t closedBytes_ = 0;  // frame bytes of the files closed so far (guarded by mutex_)
};

// A frame record: 00 00 01, type, payload length, frame number, then
// `payload` bytes of a pattern drawn from the frame number.
std::vector<uint8_t> MakeRecord(uint8_t type, uint32_t frameNo, uint32_t payload);

// The synthetic camera: 25 frames a second, a key frame every 25 frames, an
// audio frame after every video frame.
struct CameraPlan {
  uint32_t frames = 500;
  uint32_t firstFrameNo = 1000;
  uint32_t gapStart = 0, gapFrames = 0;  // frame numbers [start, start + frames) are not sent
  uint32_t changeAt = 0;  // frame index (a key frame) at which the second file starts; 0: none
  uint32_t typeCode = 2;  // a 25-frames-per-second recorder
  uint32_t audioValue = 0x0102;
  uint32_t pauseMicros = 0;  // between frames, so a recording can be caught halfway
};

// Records `plan` into `first` (and `second` from plan.changeAt on). Returns
// false when the writer failed; `events` receives the notifications.
bool RecordCamera(const CameraPlan& plan, const std::string& first, const std::string& second,
                  std::vector<WriteEvent>* events);

}  // namespace jqfile

#endif  // JQFILE_RECORDER_H_
