/*
 * Draws a one-line progress bar in place on stderr. Update throttles and clamps before Draw
 * repaints the line and sets drawn_; Clear and the destructor erase it only if something was
 * drawn.
 */
#include "Progress.h"

#include <cstdio>

#include "ToolPlatform.h"

namespace jqfile {

CProgress::CProgress(std::string label) : label_(std::move(label)), enabled_(StderrIsTerminal()) {}

CProgress::~CProgress() {
  if (drawn_) std::fprintf(stderr, "\r\033[K");
}

void CProgress::Clear() {
  CToolLock hold(mutex_);
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

void CProgress::SetLabel(const std::string& label) {
  CToolLock hold(mutex_);
  label_ = label;
}

void CProgress::Update(double done, double total) {
  if (!enabled_) return;
  CToolLock hold(mutex_);
  auto now = std::chrono::steady_clock::now();
  // Testing drawn_ first lets the first bar, and the first one after a Clear, through without the
  // wait.
  if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  double fraction = total > 0 ? done / total : 0;
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  Draw(fraction);
}

// The caller holds mutex_. A fraction of 0.5 gives 15 '#', 15 '.' and " 50%".
void CProgress::Draw(double fraction) {
  const int kWidth = 30;
  int filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  std::string label = label_.size() > 40 ? "..." + label_.substr(label_.size() - 37) : label_;
  std::fprintf(stderr, "\r\033[K%s [%s] %3d%%", label.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100));
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace jqfile
