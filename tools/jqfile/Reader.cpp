#include "Reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Inputs.h"
#include "TempDir.h"
#include "Tool.h"
#include "ToolPlatform.h"

namespace fs = std::filesystem;

namespace jqfile {
namespace {

// Holds the file open for writing while the library opens it: the library
// writes a repair back only when no writer holds the file, so an unfinished
// file is then repaired in memory and left as it is on disk. On Linux the
// descriptor also takes a write lock on its open file description, the claim
// by which the library's own writers tell each other apart; a lock another
// writer holds already keeps the library out just as well.
class CWriteGuard {
 public:
  explicit CWriteGuard(const std::string& path) : hold_(OpenWriteHold(path)) {}
  ~CWriteGuard() { CloseWriteHold(hold_); }
  CWriteGuard(const CWriteGuard&) = delete;
  CWriteGuard& operator=(const CWriteGuard&) = delete;
  bool held() const { return hold_ != -1; }

 private:
  intptr_t hold_;
};

}  // namespace

const char* Frame::Kind() const {
  if (IsMissing()) return "missing";
  if (IsPlaceholder()) return "placeholder";
  if (type == 14) return "I";
  if (type == 11) return "P";
  if (type == 13) return "A";
  return "?";
}

const uint8_t* Frame::Payload() const {
  if (data == nullptr || length < 12) return nullptr;
  const uint8_t* payload = data + 12;
  size_t size = length - 12;
  // A frame extension: 32 bytes between two marker words.
  if (size >= kExtensionSize && ReadLe32(payload) == kExtensionMarker &&
      ReadLe32(payload + kExtensionSize - 4) == kExtensionEndMarker) {
    payload += kExtensionSize;
  }
  return payload;
}

size_t Frame::PayloadSize() const {
  const uint8_t* payload = Payload();
  return payload == nullptr ? 0 : length - static_cast<size_t>(payload - data);
}

void CheckTimeInRecording(const CReader& reader, const char* option, double seconds) {
  if (seconds * 1000.0 < static_cast<double>(reader.durationMs())) return;
  char text[64];
  std::snprintf(text, sizeof text, "%g", seconds);
  throw CToolError(kExitUsage, reader.displayName() + ": " + option + " " + text +
                                   " s lies past the end of the recording (" +
                                   FormatSeconds(reader.durationMs() / 1000.0) + " long)");
}

std::string CopyWithSidecar(const std::string& path, const std::string& folder) {
  std::error_code error;
  fs::path target = fs::path(folder) / fs::path(path).filename();
  fs::copy_file(path, target, fs::copy_options::overwrite_existing, error);
  if (error) {
    throw CToolError(kExitOutput,
                     path + ": cannot be copied to " + folder + " (" + error.message() + ")");
  }
  std::string sidecar = SidecarPath(path);
  if (!sidecar.empty() && fs::is_regular_file(sidecar, error)) {
    fs::copy_file(sidecar, SidecarPath(target.string()), fs::copy_options::overwrite_existing,
                  error);
    if (error) {
      throw CToolError(kExitOutput,
                       sidecar + ": cannot be copied to " + folder + " (" + error.message() + ")");
    }
  }
  return target.string();
}

CReader::CReader() : handle_(JQFile_InitReader()) {
  if (handle_ == nullptr) throw CToolError(kExitUnreadable, "out of memory for a reader");
}

CReader::~CReader() { JQFile_ReleaseReader(handle_); }

void CReader::Open(const std::vector<std::string>& paths, EOpenMode mode) {
  Close();
  paths_ = paths;
  mode_ = mode;
  if (paths.empty()) throw CToolError(kExitUsage, "no input file");
  for (const std::string& path : paths) CheckInputFile(path);
  name_ = paths[0];
  probe_ = ProbeFile(paths[0]);
  if (probe_.container && paths.size() > 1) {
    throw CToolError(kExitUsage, paths[0] +
                                     ": a container is read on its own; only stream files "
                                     "are played as a list");
  }
  std::vector<std::string> opened = paths;
  std::unique_ptr<CWriteGuard> guard;
  // An unfinished container is repaired when opened, and a finalized one may
  // lose a stale sidecar: while the tool holds the file for writing, the
  // library does neither on disk.
  if (probe_.container && (!probe_.finalized || probe_.sidecarExists) &&
      mode == EOpenMode::kReadOnly) {
    guard = std::make_unique<CWriteGuard>(paths[0]);
    if (!guard->held()) {
      // Not writable by us: the library would try to write the repair back
      // (and fail); it reads a private copy instead.
      guard.reset();
      copy_ = std::make_unique<CTempDir>("jqfile-copy");
      opened[0] = CopyWithSidecar(paths[0], copy_->path());
    }
  }
  std::vector<const char*> pointers;
  for (const std::string& path : opened) pointers.push_back(path.c_str());
  int32_t result =
      JQFile_OpenFile(handle_, pointers.data(), static_cast<int32_t>(pointers.size()), &seconds_);
  guard.reset();
  if (result != 0) {
    copy_.reset();
    if (paths.size() > 1 && !probe_.startsWithRecord && !probe_.streamHeader) {
      throw CToolError(kExitUnreadable,
                       paths[0] + ": " + DescribeRefusal(probe_) + " (first file of the list)");
    }
    throw CToolError(kExitUnreadable, paths[0] + ": " + DescribeRefusal(probe_));
  }
  JQFile_GetFileInfo(handle_, &durationMs_, &fileSize_);
  uint32_t flag = 0;
  JQFile_GetFilePal(handle_, &flag);
  ntsc_ = flag == 1;
}

void CReader::Close() {
  JQFile_CloseFile(handle_);
  copy_.reset();
  seconds_ = durationMs_ = fileSize_ = 0;
  ntsc_ = false;
}

std::string CReader::displayName() const {
  if (paths_.size() <= 1) return name_;
  return name_ + " (+" + std::to_string(paths_.size() - 1) + " more)";
}

void CReader::Reopen() {
  std::vector<std::string> paths = paths_;
  EOpenMode mode = mode_;
  Open(paths, mode);
}

int64_t CReader::FrameIndex(uint32_t timeMs) const {
  // A delivered time is within a millisecond of the frame's exact time, far
  // less than half a frame.
  double fps = 25.0;
  if (ntsc_) fps = probe_.container ? 30.0 : 29.0;
  return std::llround(static_cast<double>(timeMs) * fps / 1000.0);
}

double CReader::framesPerSecond() const {
  if (probe_.container) return ntsc_ ? 1000.0 / (100.0 / 3.0) : 25.0;
  return ntsc_ ? 29.0 : 25.0;
}

int32_t CReader::Next(Frame& frame) {
  FrameInfo info;
  std::memset(&info, 0, sizeof info);
  int32_t result = JQFile_GetNextFrame(handle_, &info);
  frame = Frame();
  frame.result = result;
  if (result == 0) {
    frame.type = info.type;
    frame.timeMs = info.timestampMs;
    frame.length = info.length;
    frame.streamValue = info.streamParam;
    frame.data = info.data;
    if (info.data != nullptr && info.length >= 12) frame.frameNo = ReadLe32(info.data + 8);
  } else if (result == JQ_MISSING_FRAME) {
    frame.timeMs = info.timestampMs;
  }
  return result;
}

bool CReader::Read(Frame& frame) {
  for (;;) {
    int32_t result = Next(frame);
    if (result == JQ_END) return false;
    if (result == JQ_MISSING_FRAME) return true;
    if (result != 0) {
      throw CToolError(kExitDamaged, displayName() + ": a frame record could not be read (" +
                                         DescribeResult(result) + ")");
    }
    if (frame.data == nullptr || frame.length < 12) continue;
    return true;
  }
}

void CReader::SetForward(bool forward) { JQFile_SetReadOrder(handle_, forward ? 1u : 0u); }

void CReader::SetKeyFramesOnly(bool on) { JQFile_SetReadKeyFrame(handle_, on ? 1u : 0u); }

void CReader::SeekToSecond(uint32_t seconds) { JQFile_SeekToSecond(handle_, seconds); }

void CReader::Rewind() {
  if (probe_.container) {
    JQFile_SetPosition(handle_, 0.0f);
    return;
  }
  // Once forward reading has passed the end of a stream list, a seek moves
  // within the last file opened but the reader still counts itself past the
  // list's end, and backward reading then finds nothing: open it afresh.
  std::vector<std::string> paths = paths_;
  EOpenMode mode = mode_;
  Open(paths, mode);
}

void CReader::SeekToEnd() {
  if (probe_.container) {
    JQFile_SetPosition(handle_, 100.0f);  // the last index entry
    return;
  }
  // A stream reads backward from the last key frame delivered: read the key
  // frames forward to the end first.
  Rewind();
  JQFile_SetReadKeyFrame(handle_, 1);
  Frame frame;
  while (Next(frame) == 0) {
  }
  JQFile_SetReadKeyFrame(handle_, 0);
}

}  // namespace jqfile

namespace jqfile {

void CReader::SeekBackwardFrom(uint32_t seconds) {
  if (probe_.container) {
    // A second at or past the end selects entry 0 or the end: take the last entry.
    if (seconds >= seconds_) {
      SeekToEnd();
    } else {
      JQFile_SeekToSecond(handle_, seconds);
    }
    return;
  }
  // A stream reads backward from before the last key frame delivered; a seek
  // does not move that point. Read key frames forward up to the first one
  // after the second, so that backward reading starts with the one before it.
  Rewind();
  JQFile_SetReadKeyFrame(handle_, 1);
  Frame frame;
  uint64_t limitMs = static_cast<uint64_t>(seconds) * 1000;
  while (Next(frame) == 0 && frame.timeMs <= limitMs) {
  }
  JQFile_SetReadKeyFrame(handle_, 0);
}

}  // namespace jqfile
