// Outputs that never harm an input: an output that is one of the inputs (the
// same file after symlinks, or a hard link to it) or an existing file without
// -y is refused; the bytes go to a temporary name beside the final one, which
// is renamed when the output is complete. SIGINT and SIGTERM remove the
// temporary files and end the tool: the final name holds a complete file or
// nothing.
#ifndef JQFILE_OUTPUT_H_
#define JQFILE_OUTPUT_H_

#include <string>
#include <vector>

namespace jqfile {

enum class EOutputWrite {
  kTemporary,  // a temporary name, renamed when complete
  // The final name from the start, for a recording written as a camera
  // would: killed, it is an unfinished container the library repairs. An
  // interrupt removes it; a file it replaces (-y) is removed at the start.
  kInPlace,
};

class COutputFile {
 public:
  // Checks `path` against `inputs` (and their sidecars); throws
  // CToolError(kExitUsage) naming the path when it must not be written.
  COutputFile(const std::string& path, const std::vector<std::string>& inputs, bool overwrite,
              EOutputWrite how = EOutputWrite::kTemporary);
  // Removes the temporary file and its sidecar unless committed (in place:
  // leaves what was written).
  ~COutputFile();
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  const std::string& path() const { return path_; }  // the final name, as given
  // Where the bytes go until Commit. It keeps the final name's "mp6", so a
  // container written there has its sidecar beside it.
  const std::string& tempPath() const { return temp_; }
  // Renames the temporary file to the final name (removing a stale sidecar
  // of the final name). Throws CToolError(kExitOutput).
  void Commit();

 private:
  std::string path_;    // as given, for messages
  std::string target_;  // the file the name leads to (a symlink followed)
  std::string temp_;
  EOutputWrite how_ = EOutputWrite::kTemporary;
  bool replaces_ = false;  // the final name held a file (-y)
  int slot_ = -1;          // in the table the signal handler clears
  bool committed_ = false;
};

// Throws CToolError(kExitUsage) when `path` is one of `inputs` or their
// sidecars (device and inode, symlinks followed), or exists as anything but a
// regular file; with `overwrite` false also when it exists at all.
void CheckOutputPath(const std::string& path, const std::vector<std::string>& inputs,
                     bool overwrite);

// Writes `bytes` to `path` through a COutputFile. Throws CToolError.
void WriteOutputFile(const std::string& path, const std::vector<std::string>& inputs,
                     bool overwrite, const void* bytes, size_t size);

// Installs the SIGINT and SIGTERM handler (once, from main).
void InstallInterruptHandler();

}  // namespace jqfile

#endif  // JQFILE_OUTPUT_H_
