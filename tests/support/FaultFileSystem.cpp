/*
 * Wraps another file system and makes chosen operations on matching paths fail, fall short, run
 * late or vanish. Opening a stream picks the wrapper: paths under call faults get a buffering
 * stream that asks AdmitCall before its system-level calls, others may get a discarding stream or
 * one that asks AdmitWrite. Patterns, counters and fault settings live in the file system object
 * under one lock and are shared by its streams, so counts run across streams. The wrapping streams
 * keep a plain pointer to that object, which must outlive them.
 */
#include "support/FaultFileSystem.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace jq::test {
namespace {

// An empty pattern matches nothing, although find would report it in every path. This is what
// keeps unset faults off.
bool Matches(const std::string& path, const std::string& pattern) {
  return !pattern.empty() && path.find(pattern) != std::string::npos;
}

class FaultStream final : public CStream {
 public:
  FaultStream(std::unique_ptr<CStream> base, FaultFileSystem* faults)
      : base_(std::move(base)), faults_(faults) {}
  size_t Read(void* dst, size_t size) override { return base_->Read(dst, size); }
  size_t Write(const void* src, size_t size) override {
    const size_t admitted = faults_ != nullptr ? faults_->AdmitWrite(size) : size;
    // The caller gets the short count as from a real partial write; with nothing admitted the base
    // stream is not called.
    return admitted == 0 ? 0 : base_->Write(src, admitted);
  }
  bool Seek(int64_t offset, SeekFrom from) override { return base_->Seek(offset, from); }
  int64_t Tell() override { return base_->Tell(); }
  bool Flush() override { return base_->Flush(); }
  bool Truncate(uint64_t size) override { return base_->Truncate(size); }
  bool Close() override { return base_->Close(); }

 private:
  std::unique_ptr<CStream> base_;
  FaultFileSystem* faults_;
};

// Buffers writes as the C library's streams do and passes each call that
// would reach the system through the fault file system first. The base
// stream is flushed after every write handed to it, so that it keeps
// nothing of its own.
class CallFaultStream final : public CStream {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  CallFaultStream(std::unique_ptr<CStream> base, FaultFileSystem* faults)
      : base_(std::move(base)), faults_(faults) {}
  ~CallFaultStream() override {
    if (!closed_) {
      // After a crash the pending bytes are dropped, but the close is still counted. Errors here
      // have nowhere to go, so callers who need the result must call Close.
      if (!faults_->crashed()) FlushPending();
      faults_->AdmitCall("close");
    }
  }

  size_t Read(void* dst, size_t size) override {
    // Pending bytes go out first, so that the base stream's position and contents are current
    // before the read. This can count two calls: the write and the read.
    if (!FlushPending() || !faults_->AdmitCall("read")) return 0;
    return base_->Read(dst, size);
  }
  size_t Write(const void* src, size_t size) override {
    if (size == 0) return 0;
    // With 200 KiB pending, a 100 KiB write first sends the 200 and then buffers the 100. A
    // failure reported here may therefore concern bytes that earlier writes had accepted.
    if (pending_.size() + size > kBufferSize && !FlushPending()) return 0;
    const auto* bytes = static_cast<const uint8_t*>(src);
    pending_.insert(pending_.end(), bytes, bytes + size);
    // A single write of 256 KiB or more leaves at once, in one piece and as one counted call.
    if (pending_.size() >= kBufferSize && !FlushPending()) return 0;
    return size;
  }
  bool Seek(int64_t offset, SeekFrom from) override {
    if (!FlushPending() || !faults_->AdmitCall("seek")) return false;
    return base_->Seek(offset, from);
  }
  int64_t Tell() override {
    const int64_t at = base_->Tell();
    // Base position 1000 with 24 bytes pending gives 1024. No call is counted for this.
    return at < 0 ? at : at + static_cast<int64_t>(pending_.size());
  }
  bool Flush() override { return FlushPending(); }
  bool Truncate(uint64_t size) override {
    if (!FlushPending() || !faults_->AdmitCall("truncate")) return false;
    return base_->Truncate(size);
  }
  bool Close() override {
    if (closed_) return false;
    // Set before the flush, so that a failed Close is not repeated by a second call or by the
    // destructor.
    closed_ = true;
    const bool flushed = FlushPending();
    // The close is asked for first, so it is counted even when the flush failed. The base stream
    // is closed explicitly only if both succeeded.
    return faults_->AdmitCall("close") && flushed && base_->Close();
  }

 private:
  // One write of the whole buffer; what it does not write is gone, as with
  // the C library after a failed write.
  bool FlushPending() {
    // An empty buffer makes no call, so repeated flushes do not shift the call numbers.
    if (pending_.empty()) return true;
    const size_t want = pending_.size();
    size_t admitted = want;
    const int64_t at = base_->Tell();
    // The position lets AdmitCall apply the size limit, which may lower `admitted` while still
    // returning true.
    bool ok = faults_->AdmitCall("write", at < 0 ? 0 : static_cast<uint64_t>(at), &admitted);
    // A slow disk: the write returns late, outside the file system's lock.
    const uint32_t delayMs = faults_->writeDelayMs();
    if (delayMs > 0) SleepMs(delayMs);
    if (ok && admitted > 0) {
      ok = base_->Write(pending_.data(), admitted) == admitted && base_->Flush();
    }
    // Cleared on failure too, so the next flush with nothing new pending succeeds; the error is
    // reported only once.
    pending_.clear();
    // A write cut by the size limit stores its first part and still counts as failed.
    return ok && admitted == want;
  }

  std::unique_ptr<CStream> base_;
  FaultFileSystem* faults_;
  std::vector<uint8_t> pending_;
  bool closed_ = false;
};

// Keeps a position and a size but no bytes.
class DiscardStream final : public CStream {
 public:
  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void*, size_t size) override {
    position_ += size;
    // The size grows only on writes. A seek past the end moves the position alone, and the next
    // write then extends the size from there.
    if (position_ > size_) size_ = position_;
    return size;
  }
  bool Seek(int64_t offset, SeekFrom from) override {
    const int64_t base = from == SeekFrom::kBegin     ? 0
                         : from == SeekFrom::kCurrent ? static_cast<int64_t>(position_)
                                                      : static_cast<int64_t>(size_);
    // A target before the start is refused and the position stays as it was.
    if (base + offset < 0) return false;
    position_ = static_cast<uint64_t>(base + offset);
    return true;
  }
  int64_t Tell() override { return static_cast<int64_t>(position_); }
  bool Flush() override { return true; }
  bool Truncate(uint64_t size) override {
    size_ = size;
    return true;
  }

 private:
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};

}  // namespace

void FaultFileSystem::FailCreate(const std::string& pattern) {
  CScopedLock hold(lock_);
  failCreate_ = pattern;
}

void FaultFileSystem::FailWrite(const std::string& pattern, uint64_t n, size_t keep) {
  CScopedLock hold(lock_);
  failWrite_ = pattern;
  failAt_ = n;
  keep_ = keep;
  once_ = false;
  // Counting restarts, so `n` is relative to this call and not to earlier writes.
  writes_ = 0;
}

void FaultFileSystem::FailWriteOnce(const std::string& pattern, uint64_t n, size_t keep) {
  FailWrite(pattern, n, keep);
  CScopedLock hold(lock_);
  // Must come after FailWrite, which resets the flag to false.
  once_ = true;
}

void FaultFileSystem::Discard(const std::string& pattern) {
  CScopedLock hold(lock_);
  discard_ = pattern;
}

void FaultFileSystem::FailCall(const std::string& pattern, uint64_t n, CallFault fault) {
  CScopedLock hold(lock_);
  callPattern_ = pattern;
  failCallAt_ = n;
  callFault_ = fault;
  calls_ = 0;
  // Arming a fault also ends an earlier crash and restarts the count. The size limit and the write
  // delay stay in force.
  fired_ = crashed_ = false;
}

void FaultFileSystem::LimitSize(uint64_t limit) {
  CScopedLock hold(lock_);
  sizeLimit_ = limit;
}

uint64_t FaultFileSystem::callsSeen() const {
  CScopedLock hold(lock_);
  return calls_;
}

bool FaultFileSystem::faultFired() const {
  CScopedLock hold(lock_);
  return fired_;
}

bool FaultFileSystem::crashed() const {
  CScopedLock hold(lock_);
  return crashed_;
}

void FaultFileSystem::OnOpen(const std::string& pattern, std::function<void()> hook) {
  CScopedLock hold(lock_);
  hookPattern_ = pattern;
  hook_ = std::move(hook);
}

bool FaultFileSystem::AdmitCall(const char* what, uint64_t position, size_t* size) {
  CScopedLock hold(lock_);
  // Refused calls are counted as well, including those after a crash.
  ++calls_;
  if (std::getenv("JQ_TRACE_CALLS") != nullptr)
    std::fprintf(stderr, "call %llu %s\n", static_cast<unsigned long long>(calls_), what);
  if (crashed_) return false;
  if (failCallAt_ != 0 && calls_ >= failCallAt_) {
    switch (callFault_) {
      case CallFault::kNone:
        break;
      case CallFault::kErrorOnce:
        // Later calls have a higher number, leave the switch and still go through the size limit
        // below.
        if (calls_ == failCallAt_) {
          fired_ = true;
          return false;
        }
        break;
      case CallFault::kErrorOnward:
        fired_ = true;
        return false;
      case CallFault::kCrash:
        fired_ = crashed_ = true;
        return false;
    }
  }
  // With limit 1000, 300 bytes at position 900 are cut to 100, and at position 1000 to 0. Only
  // writes pass a size, so other calls skip this.
  if (size != nullptr && sizeLimit_ != 0 && position + *size > sizeLimit_) {
    *size = position >= sizeLimit_ ? 0 : static_cast<size_t>(sizeLimit_ - position);
    fired_ = true;
  }
  return true;
}

// Releases the lock on return, before the caller goes on to AdmitCall, which takes it again.
bool FaultFileSystem::CallsCounted(const std::string& path) const {
  CScopedLock hold(lock_);
  return Matches(path, callPattern_);
}

bool FaultFileSystem::Delete(const std::string& path) {
  if (CallsCounted(path) && !AdmitCall(("delete " + path).c_str())) return false;
  return base_.Delete(path);
}

std::unique_ptr<CStream> FaultFileSystem::OpenForRepair(const std::string& path) {
  if (!CallsCounted(path)) return base_.OpenForRepair(path);
  // Asked before the base opens anything, so a refused open leaves the file untouched.
  if (!AdmitCall(("open for repair " + path).c_str())) return nullptr;
  std::unique_ptr<CStream> base = base_.OpenForRepair(path);
  if (!base) return nullptr;
  return std::make_unique<CallFaultStream>(std::move(base), this);
}

void FaultFileSystem::DelayWrites(uint32_t ms) {
  CScopedLock hold(lock_);
  writeDelayMs_ = ms;
}

uint32_t FaultFileSystem::writeDelayMs() const {
  CScopedLock hold(lock_);
  return writeDelayMs_;
}

uint64_t FaultFileSystem::writesSeen() const {
  CScopedLock hold(lock_);
  return writes_;
}

size_t FaultFileSystem::AdmitWrite(size_t size) {
  CScopedLock hold(lock_);
  ++writes_;
  if (failAt_ == 0 || writes_ < failAt_) return size;
  // For n = 3 and keep = 10, writes of 100 bytes pass 100, 100, 10, and then 0 each, or 100 each
  // with once_ set.
  if (writes_ == failAt_) return keep_ < size ? keep_ : size;
  return once_ ? size : 0;
}

std::unique_ptr<CStream> FaultFileSystem::OpenStream(const std::string& path, StreamMode mode) {
  std::function<void()> hook;
  {
    CScopedLock hold(lock_);
    // The hook is copied under the lock and run after its release, so it may itself call methods
    // that take the lock, such as FailCall.
    if (Matches(path, hookPattern_)) hook = hook_;
  }
  if (hook) hook();
  // Call faults take precedence: for these paths the create, discard and write patterns are not
  // consulted.
  if (CallsCounted(path)) {
    if (!AdmitCall(("open " + path).c_str())) return nullptr;
    std::unique_ptr<CStream> base = base_.OpenStream(path, mode);
    if (!base) return nullptr;
    return std::make_unique<CallFaultStream>(std::move(base), this);
  }
  bool failCreate = false;
  bool discard = false;
  bool faulty = false;
  {
    CScopedLock hold(lock_);
    failCreate = mode == StreamMode::kCreate && Matches(path, failCreate_);
    discard = Matches(path, discard_);
    faulty = Matches(path, failWrite_);
  }
  if (failCreate) return nullptr;
  // The base file system is not asked to open the path. Discarding also wins over a matching write
  // fault, whose counter then does not advance.
  if (discard) return std::make_unique<DiscardStream>();
  std::unique_ptr<CStream> base = base_.OpenStream(path, mode);
  if (!base || !faulty) return base;
  return std::make_unique<FaultStream>(std::move(base), this);
}

}  // namespace jq::test
