// The library's results: the codes a host sees, under the names of the
// public header, and the codes that stay inside (a format reader's refusal
// of an open, which the reader object turns into kNothingOpen; a damaged record
// the container reader answers with an index rebuild).
//
// Every function of the library that answers a code answers one of these;
// no file keeps its own copy of a value.
#ifndef JQ_CORE_RESULTS_H_
#define JQ_CORE_RESULTS_H_

#include <cstdint>

#include "JQReadWriterSDK.h"

namespace jq {

enum Result : int32_t {
  // Seen by a host (the meanings are the public header's).
  kOk = JQ_OK,
  kBadHandle = JQ_BAD_HANDLE,
  kRefused = JQ_REFUSED,
  kNothingOpen = JQ_NOT_OPEN,
  kOutsideData = JQ_OUTSIDE_DATA,
  kStreamClosed = JQ_STREAM_CLOSED,
  kMissingFrame = JQ_MISSING_FRAME,
  kReadFailed = JQ_READ_FAILED,
  kNoKeyFrame = JQ_NO_KEY_FRAME,
  kBeyondEnd = JQ_BEYOND_END,
  kEnd = JQ_END,
  kNoMemory = JQ_NO_MEMORY,

  // The library failed unexpectedly inside a call (memory exhausted where no
  // code of its own says so); the object stays usable.
  kInternalFailure = -1,

  // Never seen by a host: the reader object answers kNothingOpen for each.
  kCannotOpen = -1,    // the container file cannot be opened, or its index not held
  kNoPath = -1,        // a stream list without a usable path argument
  kOpenFailed = -3,    // a stream file cannot be opened
  kNoUsableFile = -4,  // no file of a stream list holds frame records

  // The container reader's read of a record that fails its check on an
  // index still taken from the file: the index is rebuilt and the read made
  // again, so a host sees kReadFailed only from a rebuilt index.
  kDamagedRecord = -1000,
};

// The statuses of the writer's file callback (the public header's), and the
// close that calls nobody.
enum FileStatus : int32_t {
  kFileOpened = JQ_FILE_OPENED,
  kFileClosed = JQ_FILE_CLOSED,
  kFileOpenFailed = JQ_FILE_OPEN_FAILED,
  kFileWriteFailed = JQ_FILE_WRITE_FAILED,
  kFileNoNotice = 0,  // inside the writer only: a close the host is not told of
};

}  // namespace jq

#endif  // JQ_CORE_RESULTS_H_
