// Driving a writer handle from a test: a callback that records every
// notification, waits on conditions (never on fixed sleeps), and read-back
// of a finished file through the public reader.
#ifndef JQ_TESTS_MEDIAWRITERTESTSUPPORT_H_
#define JQ_TESTS_MEDIAWRITERTESTSUPPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "platform/Sync.h"
#include "support/Records.h"

namespace jq::test {

struct Notification {
  std::string name;
  int32_t status;
  uint32_t bytesWritten;
  bool reservedZero;
};

class NotificationLog {
 public:
  static constexpr auto kTimeout = std::chrono::seconds(20);

  static int32_t JQ_CALL Callback(const char* name, int32_t status, const WriteInfo* info,
                                  uintptr_t user) {
    auto* log = reinterpret_cast<NotificationLog*>(user);
    if (log->onNotify_) log->onNotify_(status);
    CScopedLock hold(log->lock_);
    log->events_.push_back(
        {name, status, info->bytesWritten,
         info->reserved[0] == 0 && info->reserved[1] == 0 && info->reserved[2] == 0});
    log->changed_.Set();
    return 0;
  }
  uintptr_t user() { return reinterpret_cast<uintptr_t>(this); }

  // Runs on the writer thread before a notification is logged.
  void OnNotify(std::function<void(int32_t)> hook) { onNotify_ = std::move(hook); }

  // Waits until `count` notifications have come; false on timeout.
  bool WaitForCount(size_t count) {
    return WaitUntil([&] { return events_.size() >= count; });
  }
  // Waits for a notification with `status` (and `name`, when given).
  bool WaitFor(int32_t status, const std::string& name = "") {
    return WaitUntil([&] {
      for (const Notification& n : events_) {
        if (n.status == status && (name.empty() || n.name == name)) return true;
      }
      return false;
    });
  }
  std::vector<Notification> events() {
    CScopedLock hold(lock_);
    return events_;
  }
  std::vector<int32_t> statuses() {
    std::vector<int32_t> out;
    for (const Notification& n : events()) out.push_back(n.status);
    return out;
  }

 private:
  // Tests `done` under the lock at every notification until it holds. The
  // event is reset under the lock before waiting, and set under it with each
  // notification, so none can slip between the test and the wait.
  bool WaitUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      {
        CScopedLock hold(lock_);
        if (done()) return true;
        changed_.Reset();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      changed_.WaitFor(static_cast<uint32_t>(left.count()));
    }
  }

  std::function<void(int32_t)> onNotify_;
  CLock lock_;
  CEvent changed_;
  std::vector<Notification> events_;
};

// Polls `condition` until it holds; false after the timeout.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + NotificationLog::kTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    SleepMs(1);
  }
  return true;
}

inline uint32_t BytesWritten(JQWriterHandle writer) {
  WriteInfo info{};
  JQFile_GetWriteInfo(writer, &info);
  return info.bytesWritten;
}

struct ReadBack {
  int32_t openResult = 0;
  uint32_t seconds = 0;
  std::vector<Bytes> records;
  std::vector<FrameInfo> infos;
  int32_t endResult = 0;
};

// Every frame of a container file, forward, through the public reader.
inline ReadBack ReadThroughReader(const std::string& path) {
  ReadBack back;
  JQReaderHandle reader = JQFile_InitReader();
  const char* paths[] = {path.c_str()};
  back.openResult = JQFile_OpenFile(reader, paths, 1, &back.seconds);
  if (back.openResult == 0) {
    for (;;) {
      FrameInfo info{};
      back.endResult = JQFile_GetNextFrame(reader, &info);
      if (back.endResult != 0) break;
      back.records.emplace_back(info.data, info.data + info.length);
      back.infos.push_back(info);
    }
  }
  JQFile_ReleaseReader(reader);
  return back;
}

}  // namespace jq::test

#endif  // JQ_TESTS_MEDIAWRITERTESTSUPPORT_H_
