// A CFileSystem that keeps its files in memory, for the fuzz targets of the
// readers: an input runs in microseconds instead of waiting on file
// creation, and nothing is left on disk. Streams behave as the C library's
// do for the readers: a read stops at the end, a seek may go past it, a
// write there fills the gap with zeros, a deleted file stays readable through
// the streams still open on it.
#ifndef JQ_TESTS_FUZZ_MEMORYFILESYSTEM_H_
#define JQ_TESTS_FUZZ_MEMORYFILESYSTEM_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/File.h"

namespace jq::fuzz {

using FileBytes = std::vector<uint8_t>;

class CMemoryStream final : public CStream {
 public:
  CMemoryStream(std::shared_ptr<FileBytes> bytes, bool writable)
      : bytes_(std::move(bytes)), writable_(writable) {}

  size_t Read(void* dst, size_t size) override {
    const uint64_t length = bytes_->size();
    if (position_ >= length) return 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, length - position_));
    std::memcpy(dst, bytes_->data() + position_, count);
    position_ += count;
    return count;
  }
  size_t Write(const void* src, size_t size) override {
    if (!writable_ || size == 0) return 0;
    if (bytes_->size() < position_ + size) bytes_->resize(static_cast<size_t>(position_ + size));
    std::memcpy(bytes_->data() + position_, src, size);
    position_ += size;
    return size;
  }
  bool Seek(int64_t offset, SeekFrom from) override {
    int64_t base = 0;
    if (from == SeekFrom::kCurrent) base = static_cast<int64_t>(position_);
    if (from == SeekFrom::kEnd) base = static_cast<int64_t>(bytes_->size());
    const int64_t target = base + offset;
    if (target < 0) return false;
    position_ = static_cast<uint64_t>(target);
    return true;
  }
  int64_t Tell() override { return static_cast<int64_t>(position_); }
  bool Flush() override { return true; }
  bool Truncate(uint64_t size) override {
    if (!writable_) return false;
    bytes_->resize(static_cast<size_t>(size));
    return true;
  }

 private:
  std::shared_ptr<FileBytes> bytes_;
  bool writable_;
  uint64_t position_ = 0;
};

class CMemorySharedFile final : public CSharedFile {
 public:
  explicit CMemorySharedFile(std::shared_ptr<FileBytes> bytes) : bytes_(std::move(bytes)) {}

  bool ReadAt(uint64_t offset, void* dst, size_t size, size_t* got) override {
    *got = 0;
    if (offset < bytes_->size()) {
      *got = static_cast<size_t>(std::min<uint64_t>(size, bytes_->size() - offset));
      std::memcpy(dst, bytes_->data() + offset, *got);
    }
    return true;
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_->size()); }

 private:
  std::shared_ptr<FileBytes> bytes_;
};

class CMemoryFileSystem final : public CFileSystem {
 public:
  void Put(const std::string& path, const uint8_t* data, size_t size) {
    files_[path] = std::make_shared<FileBytes>(data, data + size);
  }
  // The file's bytes are `bytes` itself, not a copy: what is written to the
  // file changes them.
  void Adopt(const std::string& path, std::shared_ptr<FileBytes> bytes) {
    files_[path] = std::move(bytes);
  }
  // Null when there is no such file.
  const FileBytes* Find(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second.get();
  }
  // Whether OpenForRepair finds nobody writing: false stands for a recorder
  // that still holds the file open for writing.
  void SetNobodyWrites(bool value) { nobodyWrites_ = value; }

  std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) override {
    if (mode == StreamMode::kCreate) {
      auto bytes = std::make_shared<FileBytes>();
      files_[path] = bytes;
      return std::make_unique<CMemoryStream>(bytes, true);
    }
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    return std::make_unique<CMemoryStream>(it->second, mode == StreamMode::kUpdate);
  }
  std::unique_ptr<CSharedFile> OpenShared(const std::string& path) override {
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    return std::make_unique<CMemorySharedFile>(it->second);
  }
  bool Delete(const std::string& path) override { return files_.erase(path) != 0; }
  std::unique_ptr<CStream> OpenForRepair(const std::string& path) override {
    if (!nobodyWrites_) return nullptr;
    return OpenStream(path, StreamMode::kUpdate);
  }

 private:
  std::map<std::string, std::shared_ptr<FileBytes>> files_;
  bool nobodyWrites_ = true;
};

}  // namespace jq::fuzz

#endif  // JQ_TESTS_FUZZ_MEMORYFILESYSTEM_H_
