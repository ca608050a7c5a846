// A test's own thread on the platform's threads (the 32-bit Windows build's
// C++ library has no std::thread): runs a callable, joined at the latest
// when destroyed.
#ifndef JQ_TESTS_SUPPORT_TESTTHREAD_H_
#define JQ_TESTS_SUPPORT_TESTTHREAD_H_

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/Sync.h"

namespace jq::test {

class CTestThread {
 public:
  explicit CTestThread(std::function<void()> body) : body_(std::move(body)) {
    EXPECT_TRUE(thread_.Start(&CTestThread::Run, this));
  }
  ~CTestThread() { Join(); }
  CTestThread(const CTestThread&) = delete;
  CTestThread& operator=(const CTestThread&) = delete;

  void Join() { thread_.Join(); }

 private:
  static void Run(void* self) { static_cast<CTestThread*>(self)->body_(); }

  std::function<void()> body_;
  CThread thread_;
};

}  // namespace jq::test

#endif  // JQ_TESTS_SUPPORT_TESTTHREAD_H_
