// A progress bar on stderr, drawn only when stderr is a terminal.
#ifndef JQFILE_MEDIA_PROGRESS_H_
#define JQFILE_MEDIA_PROGRESS_H_

#include <cstdint>
#include <string>

namespace jqfile::media {

class ProgressBar {
 public:
  // `total` in any unit (0: unknown, nothing is drawn).
  ProgressBar(std::string label, double total);
  ~ProgressBar();
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

  void Update(double done);
  void Finish();  // clears the line

 private:
  std::string label_;
  double total_;
  bool enabled_;
  int lastPercent_ = -1;
};

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_PROGRESS_H_
