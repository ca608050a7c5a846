// The reader handle of the library, wrapped for the subcommands: opening with
// the inputs checked first, and one frame as the tool sees it.
#ifndef JQFILE_READER_H_
#define JQFILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FileProbe.h"
#include "JQReadWriterSDK.h"

namespace jqfile {

class CTempDir;

// One call of JQFile_GetNextFrame as the tool sees it.
struct Frame {
  int32_t result = 0;  // 0 delivered, -6 a missing frame number reported
  uint8_t type = 0;    // 14, 11, 13
  uint32_t timeMs = 0;
  uint32_t length = 0;
  uint32_t streamValue = 0;
  uint32_t frameNo = 0;  // the frame number field of the record's header
  const uint8_t* data = nullptr;
  bool IsVideo() const { return result == 0 && (type == 14 || type == 11) && !IsPlaceholder(); }
  bool IsKey() const { return IsVideo() && type == 14; }
  bool IsAudio() const { return result == 0 && type == 13; }
  // An empty record a container reader hands out for a frame number missing
  // from the data.
  bool IsPlaceholder() const { return result == 0 && type != 13 && length == 12; }
  bool IsMissing() const { return result == JQ_MISSING_FRAME; }
  // "I", "P", "A", "placeholder", "missing"
  const char* Kind() const;
  // The encoded bytes: after the 12-byte frame header and a frame extension
  // when the payload starts with one.
  const uint8_t* Payload() const;
  size_t PayloadSize() const;
};

enum class EOpenMode {
  kReadOnly,  // never writes the input: an unfinished file is repaired in memory only
  kRepair,    // lets the library write a repair back when nobody else writes the file
};

class CReader {
 public:
  CReader();  // throws CToolError when the handle cannot be made
  ~CReader();
  CReader(const CReader&) = delete;
  CReader& operator=(const CReader&) = delete;

  // Checks the paths, then opens them as one recording (a container takes
  // only the first path). Throws CToolError naming the file on failure.
  void Open(const std::vector<std::string>& paths, EOpenMode mode);
  void Close();

  int32_t Next(Frame& frame);
  // The next record or missing-frame report; false at the end of the
  // recording. A record that cannot be read throws CToolError(kExitDamaged)
  // naming the file.
  bool Read(Frame& frame);
  void SetForward(bool forward);
  void SetKeyFramesOnly(bool on);
  void SeekToSecond(uint32_t seconds);
  // Puts the next backward read at the end of the recording.
  void SeekToEnd();
  // Puts the next backward read at the key frame at or before `seconds`.
  void SeekBackwardFrom(uint32_t seconds);
  // Puts the next read at the start, forward (a stream list is opened again).
  void Rewind();
  // Opens the paths again: at the start with the reader's default settings.
  void Reopen();
  // The frame index of a time delivered for a video frame, on the frame clock
  // (40 ms or 100/3 ms a frame in containers, 25 or 29 frames a second in
  // stream files).
  int64_t FrameIndex(uint32_t timeMs) const;

  bool isContainer() const { return probe_.container; }
  const FileProbe& probe() const { return probe_; }  // of the first path, before the open
  const std::string& name() const { return name_; }  // the first path
  // For messages: the first path, with "(+N more)" for a list.
  std::string displayName() const;
  uint32_t seconds() const { return seconds_; }
  uint32_t durationMs() const { return durationMs_; }
  uint32_t fileSize() const { return fileSize_; }
  bool ntsc() const { return ntsc_; }
  // Frames per second: 25 or 30 for containers, 25 or 29 for stream files.
  double framesPerSecond() const;
  // Where the library actually read the file: a private copy when the input
  // could not be protected from a write-back.
  bool openedCopy() const { return copy_ != nullptr; }

 private:
  JQReaderHandle handle_ = nullptr;
  FileProbe probe_;
  std::string name_;
  std::unique_ptr<CTempDir> copy_;
  std::vector<std::string> paths_;
  EOpenMode mode_ = EOpenMode::kReadOnly;
  uint32_t seconds_ = 0, durationMs_ = 0, fileSize_ = 0;
  bool ntsc_ = false;
};

// Throws CToolError(kExitUsage) when `seconds` (of --from or --to) lies at or
// past the end of the open recording, naming its length.
void CheckTimeInRecording(const CReader& reader, const char* option, double seconds);

// Copies a data file and its sidecar (when it has one) into `folder`; returns
// the copy's path. Throws CToolError.
std::string CopyWithSidecar(const std::string& path, const std::string& folder);

}  // namespace jqfile

#endif  // JQFILE_READER_H_
