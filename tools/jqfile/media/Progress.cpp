/*
 * Draws a text bar on stderr that is redrawn in place. Update turns an amount into a whole
 * percentage and prints only when that changes; Finish blanks the line, and the destructor calls
 * it too. lastPercent_ links them: -1 means nothing is on screen.
 */
#include "media/Progress.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define JQ_ISATTY _isatty
#define JQ_FILENO _fileno
#else
#include <unistd.h>
#define JQ_ISATTY isatty
#define JQ_FILENO fileno
#endif

namespace jqfile::media {

ProgressBar::ProgressBar(std::string label, double total)
    : label_(std::move(label)), total_(total), enabled_(total > 0 && JQ_ISATTY(JQ_FILENO(stderr)) != 0) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(double done) {
  if (!enabled_) return;
  double fraction = done / total_;
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  int percent = static_cast<int>(fraction * 100.0);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  constexpr int kWidth = 30;
  // 47 percent gives 47 * 30 / 100 = 14 marks and 16 dots.
  int filled = percent * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (!enabled_ || lastPercent_ < 0) return;
  // Past the label the drawn line takes 38 columns (2 + 30 + 2 + 4), so 40 blanks cover it.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + 40, "");
  std::fflush(stderr);
  lastPercent_ = -1;
}

}  // namespace jqfile::media
