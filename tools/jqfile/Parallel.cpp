/*
 * Spreads numbered jobs over several threads, and offers a short sleep. The threads share one
 * queue whose atomic counter hands out each index once, so a slow job does not hold up the rest.
 * The caller works through the queue too and waits for the other threads before returning.
 */
#include "Parallel.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "ToolSync.h"

#if !defined(_WIN32)
#include <thread>
#else
#include <process.h>
#endif

namespace jqfile {

void SleepMicros(uint32_t micros) {
#if defined(_WIN32)
  // Sleep counts whole milliseconds: 1500 becomes 1, and 200 is raised to 1 because Sleep(0) would
  // not wait.
  Sleep(micros < 1000 ? 1 : micros / 1000);
#else
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
#endif
}

namespace {

struct JobQueue {
  size_t count;
  const std::function<void(size_t)>* work;
  std::atomic<size_t> next{0};
  void Drain() {
    for (size_t i = next++; i < count; i = next++) (*work)(i);
  }
};

#if defined(_WIN32)
unsigned __stdcall DrainThread(void* queue) {
  static_cast<JobQueue*>(queue)->Drain();
  return 0;
}
#endif

}  // namespace

void RunJobs(size_t count, unsigned jobs, const std::function<void(size_t)>& work) {
  JobQueue queue;
  queue.count = count;
  queue.work = &work;
  size_t threadCount = jobs < count ? jobs : count;
  // With one job or none, the work runs on the calling thread and no thread is started.
  if (threadCount <= 1) {
    queue.Drain();
    return;
  }
#if defined(_WIN32)
  std::vector<HANDLE> threads;
  for (size_t t = 0; t < threadCount; ++t) {
    auto handle =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &DrainThread, &queue, 0, nullptr));
    if (handle != nullptr) threads.push_back(handle);
  }
  queue.Drain();  // also here, so that the work is done even without a thread
  for (HANDLE handle : threads) {
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
  }
#else
  std::vector<std::thread> threads;
  // Starts at 1 because the caller is one of the workers: 4 jobs mean 3 new threads. They use the
  // queue on this stack frame, so they must be joined before it goes.
  for (size_t t = 1; t < threadCount; ++t) threads.emplace_back([&queue] { queue.Drain(); });
  queue.Drain();
  for (std::thread& thread : threads) thread.join();
#endif
}

}  // namespace jqfile
