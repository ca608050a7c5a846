#include "Parallel.h"

#include <atomic>
#include <vector>

#include "ToolPlatform.h"

namespace jqfile {
namespace {

struct JobQueue {
  size_t count;
  const std::function<void(size_t)>* work;
  std::atomic<size_t> next{0};
  void Drain() {
    for (size_t i = next++; i < count; i = next++) (*work)(i);
  }
};

}  // namespace

void RunJobs(size_t count, unsigned jobs, const std::function<void(size_t)>& work) {
  JobQueue queue;
  queue.count = count;
  queue.work = &work;
  size_t threadCount = jobs < count ? jobs : count;
  if (threadCount <= 1) {
    queue.Drain();
    return;
  }
  RunOnThreads(threadCount, [&queue] { queue.Drain(); });
}

}  // namespace jqfile
