#include "Output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Inputs.h"
#include "Tool.h"
#include "ToolPlatform.h"

namespace fs = std::filesystem;

namespace jqfile {
namespace {

// The temporary names the signal handler removes: fixed buffers, so that
// the handler touches no allocator.
const int kSlots = 16;
const size_t kPathBytes = 4096;
char slotPaths[kSlots][2][kPathBytes];
volatile std::sig_atomic_t slotUsed[kSlots];

int ClaimSlot(const std::string& temp, const std::string& sidecar) {
  if (temp.size() >= kPathBytes || sidecar.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i]) continue;
    std::memcpy(slotPaths[i][0], temp.c_str(), temp.size() + 1);
    std::memcpy(slotPaths[i][1], sidecar.c_str(), sidecar.size() + 1);
    slotUsed[i] = 1;
    return i;
  }
  return -1;
}

void RemovePath(const char* path) {
  if (path[0] != '\0') RemoveFileNow(path);
}

extern "C" void OnInterrupt(int signal) {
  for (int i = 0; i < kSlots; ++i) {
    if (!slotUsed[i]) continue;
    RemovePath(slotPaths[i][0]);
    RemovePath(slotPaths[i][1]);
  }
  std::_Exit(128 + signal);
}

bool SameFileId(const std::string& a, const FileId& aId, const std::string& b) {
  return SameFile(a, aId, b, IdentifyFile(b));
}

}  // namespace

void CheckOutputPath(const std::string& path, const std::vector<std::string>& inputs,
                     bool overwrite) {
  if (path.empty()) throw CToolError(kExitUsage, "the output name is empty");
  FileId id = IdentifyFile(path);
  std::string sidecar = SidecarPath(path);
  FileId sidecarId = IdentifyFile(sidecar);
  for (const std::string& input : inputs) {
    std::string inputSidecar = SidecarPath(input);
    if (SameFileId(path, id, input) || SameFileId(path, id, inputSidecar) ||
        SameFileId(sidecar, sidecarId, input)) {
      throw CToolError(kExitUsage,
                       path + ": is an input (" + input + "); give another output name");
    }
  }
  if (!id.exists) return;
  switch (id.type) {
    case fs::file_type::regular:
      break;
    case fs::file_type::directory:
      throw CToolError(kExitUsage, path + ": is a directory; give a file name for the output");
    case fs::file_type::fifo:
      throw CToolError(kExitUsage, path + ": is a FIFO, not a file to write");
    case fs::file_type::character:
    case fs::file_type::block:
      throw CToolError(kExitUsage, path + ": is a device, not a file to write");
    default:
      throw CToolError(kExitUsage, path + ": is not a regular file to write");
  }
  if (!overwrite) throw CToolError(kExitUsage, path + ": exists (give -y to overwrite it)");
}

COutputFile::COutputFile(const std::string& path, const std::vector<std::string>& inputs,
                         bool overwrite, EOutputWrite how)
    : path_(path), target_(path), how_(how) {
  CheckOutputPath(path, inputs, overwrite);
  std::error_code error;
  replaces_ = fs::exists(path, error);
  if (fs::is_symlink(path, error)) {
    // The file the link leads to is replaced, the link stays.
    fs::path resolved = fs::weakly_canonical(fs::path(path), error);
    if (!error) target_ = resolved.string();
  }
  if (how_ == EOutputWrite::kInPlace) {
    if (replaces_) {
      fs::remove(target_, error);
      if (!SidecarPath(target_).empty()) fs::remove(SidecarPath(target_), error);
    }
    temp_ = target_;
    slot_ = ClaimSlot(temp_, SidecarPath(temp_));
    return;
  }
  fs::path target(target_);
  fs::path folder = target.parent_path();
  std::string base = target.filename().string();
  static std::atomic<unsigned> counter{0};
  unsigned long pid = ProcessId();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name =
        ".jqfile-" + std::to_string(pid) + "-" + std::to_string(counter++) + "-" + base;
    fs::path candidate = folder.empty() ? fs::path(name) : folder / name;
    std::error_code existsError;
    if (fs::exists(candidate, existsError) || existsError) continue;
    temp_ = candidate.string();
    break;
  }
  if (temp_.empty()) throw CToolError(kExitOutput, path + ": no free temporary name beside it");
  std::string tempSidecar = SidecarPath(temp_);
  slot_ = ClaimSlot(temp_, tempSidecar);
}

COutputFile::~COutputFile() {
  if (slot_ >= 0) slotUsed[slot_] = 0;
  if (committed_ || how_ == EOutputWrite::kInPlace) return;
  std::error_code error;
  fs::remove(temp_, error);
  std::string sidecar = SidecarPath(temp_);
  if (!sidecar.empty()) fs::remove(sidecar, error);
}

void COutputFile::Commit() {
  std::error_code error;
  if (how_ == EOutputWrite::kInPlace) {
    committed_ = true;
    if (slot_ >= 0) slotUsed[slot_] = 0;
    slot_ = -1;
    return;
  }
  if (!fs::is_regular_file(temp_, error)) {
    throw CToolError(kExitOutput, path_ + ": the output was not written");
  }
  ClearRenameTarget(target_);
  fs::rename(temp_, target_, error);
  if (error) {
    throw CToolError(kExitOutput,
                     path_ + ": cannot be renamed into place (" + error.message() + ")");
  }
  committed_ = true;
  if (slot_ >= 0) slotUsed[slot_] = 0;
  slot_ = -1;
  // A sidecar beside the final name belonged to the file replaced; the new
  // file is finalized and has none. Its own temporary sidecar is gone too.
  std::string sidecar = SidecarPath(target_);
  if (replaces_ && !sidecar.empty()) fs::remove(sidecar, error);
  std::string tempSidecar = SidecarPath(temp_);
  if (!tempSidecar.empty()) fs::remove(tempSidecar, error);
}

void WriteOutputFile(const std::string& path, const std::vector<std::string>& inputs,
                     bool overwrite, const void* bytes, size_t size) {
  COutputFile output(path, inputs, overwrite);
  std::FILE* file = std::fopen(output.tempPath().c_str(), "wb");
  if (file == nullptr) {
    throw CToolError(kExitOutput, path + ": cannot be created (" + std::strerror(errno) + ")");
  }
  bool ok = size == 0 || std::fwrite(bytes, 1, size, file) == size;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) throw CToolError(kExitOutput, path + ": writing failed");
  output.Commit();
}

void InstallInterruptHandler() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

}  // namespace jqfile
