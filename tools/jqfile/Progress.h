// A progress bar on stderr, drawn only when stderr is a terminal.
#ifndef JQFILE_PROGRESS_H_
#define JQFILE_PROGRESS_H_

#include <chrono>
#include <string>

#include "ToolSync.h"

namespace jqfile {

class CProgress {
 public:
  explicit CProgress(std::string label);
  ~CProgress();  // clears the bar
  CProgress(const CProgress&) = delete;
  CProgress& operator=(const CProgress&) = delete;
  // `done` of `total` (files, frames, milliseconds); redrawn at most ten times
  // a second. Safe from several threads.
  void Update(double done, double total);
  void SetLabel(const std::string& label);
  // Clears the bar before a line is printed on the same terminal; the next
  // Update draws it again.
  void Clear();
  bool shown() const { return enabled_; }

 private:
  void Draw(double fraction);
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
  CToolMutex mutex_;
};

}  // namespace jqfile

#endif  // JQFILE_PROGRESS_H_
