#include "support/FaultFileSystem.h"

namespace jq::test {
namespace {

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
    return admitted == 0 ? 0 : base_->Write(src, admitted);
  }
  bool Seek(int64_t offset, SeekFrom from) override { return base_->Seek(offset, from); }
  int64_t Tell() override { return base_->Tell(); }
  bool Flush() override { return base_->Flush(); }

 private:
  std::unique_ptr<CStream> base_;
  FaultFileSystem* faults_;
};

// Keeps a position and a size but no bytes.
class DiscardStream final : public CStream {
 public:
  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void*, size_t size) override {
    position_ += size;
    if (position_ > size_) size_ = position_;
    return size;
  }
  bool Seek(int64_t offset, SeekFrom from) override {
    const int64_t base = from == SeekFrom::kBegin     ? 0
                         : from == SeekFrom::kCurrent ? static_cast<int64_t>(position_)
                                                      : static_cast<int64_t>(size_);
    if (base + offset < 0) return false;
    position_ = static_cast<uint64_t>(base + offset);
    return true;
  }
  int64_t Tell() override { return static_cast<int64_t>(position_); }
  bool Flush() override { return true; }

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
  writes_ = 0;
}

void FaultFileSystem::FailWriteOnce(const std::string& pattern, uint64_t n, size_t keep) {
  FailWrite(pattern, n, keep);
  CScopedLock hold(lock_);
  once_ = true;
}

void FaultFileSystem::Discard(const std::string& pattern) {
  CScopedLock hold(lock_);
  discard_ = pattern;
}

uint64_t FaultFileSystem::writesSeen() const {
  CScopedLock hold(lock_);
  return writes_;
}

size_t FaultFileSystem::AdmitWrite(size_t size) {
  CScopedLock hold(lock_);
  ++writes_;
  if (failAt_ == 0 || writes_ < failAt_) return size;
  if (writes_ == failAt_) return keep_ < size ? keep_ : size;
  return once_ ? size : 0;
}

std::unique_ptr<CStream> FaultFileSystem::OpenStream(const std::string& path, StreamMode mode) {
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
  if (discard) return std::make_unique<DiscardStream>();
  std::unique_ptr<CStream> base = base_.OpenStream(path, mode);
  if (!base || !faulty) return base;
  return std::make_unique<FaultStream>(std::move(base), this);
}

}  // namespace jq::test
