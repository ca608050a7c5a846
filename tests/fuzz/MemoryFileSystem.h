// A CFileSystem that keeps its files in memory, for the fuzz targets of the
// readers and of the writer: an input runs in microseconds instead of waiting on file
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
#include <mutex>
#include <string>
#include <vector>

#include "platform/File.h"

namespace jq::fuzz {

// A file's bytes, kept in blocks of 64 KiB: a file that grows record by
// record is never copied to a larger array, and every block comes from the
// allocator's pools rather than from a mapping of its own (under the address
// sanitizer a mapping and its shadow cost more than the writes).
class CMemoryFile {
 public:
  CMemoryFile() = default;
  CMemoryFile(const uint8_t* data, size_t size) { WriteAt(0, data, size); }
  ~CMemoryFile() {
    for (auto& block : blocks_) Blocks().Give(std::move(block));
  }
  CMemoryFile(const CMemoryFile&) = delete;
  CMemoryFile& operator=(const CMemoryFile&) = delete;

  uint64_t size() const { return size_; }

  // Copies up to `size` bytes from `offset`; the count copied.
  size_t ReadAt(uint64_t offset, void* dst, size_t size) const {
    if (offset >= size_) return 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
    auto* out = static_cast<uint8_t*>(dst);
    for (size_t done = 0; done < count;) {
      const uint64_t at = offset + done;
      const size_t in = static_cast<size_t>(at % kBlock);
      const size_t n = std::min(count - done, kBlock - in);
      std::memcpy(out + done, blocks_[static_cast<size_t>(at / kBlock)].get() + in, n);
      done += n;
    }
    return count;
  }
  // Writes `size` bytes at `offset`; a gap past the end reads as zeros.
  void WriteAt(uint64_t offset, const void* src, size_t size) {
    if (size == 0) return;
    if (offset > size_) Resize(offset);
    Reserve(offset + size);
    const auto* in = static_cast<const uint8_t*>(src);
    for (size_t done = 0; done < size;) {
      const uint64_t at = offset + done;
      const size_t within = static_cast<size_t>(at % kBlock);
      const size_t n = std::min(size - done, kBlock - within);
      std::memcpy(blocks_[static_cast<size_t>(at / kBlock)].get() + within, in + done, n);
      done += n;
    }
    size_ = std::max<uint64_t>(size_, offset + size);
  }
  // Cuts the file or extends it with zeros.
  void Resize(uint64_t size) {
    if (size > size_) {
      Reserve(size);
      for (uint64_t at = size_; at < size;) {
        const size_t within = static_cast<size_t>(at % kBlock);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, kBlock - within));
        std::memset(blocks_[static_cast<size_t>(at / kBlock)].get() + within, 0, n);
        at += n;
      }
    }
    size_ = size;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  using Block = std::unique_ptr<uint8_t[]>;

  // Blocks of files that are gone, for the next files of the run: the
  // allocator would hand out fresh pages for a long time (its quarantine).
  class CBlockPool {
   public:
    Block Take() {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (!blocks_.empty()) {
          Block block = std::move(blocks_.back());
          blocks_.pop_back();
          return block;
        }
      }
      return Block(new uint8_t[kBlock]);
    }
    void Give(Block block) {
      std::lock_guard<std::mutex> hold(lock_);
      if (blocks_.size() < kKept) blocks_.push_back(std::move(block));
    }

   private:
    static constexpr size_t kKept = 256;  // 16 MiB
    std::mutex lock_;
    std::vector<Block> blocks_;
  };
  static CBlockPool& Blocks() {
    static CBlockPool* pool = new CBlockPool;  // outlives every file
    return *pool;
  }

  // Blocks for `size` bytes; their new bytes are not filled.
  void Reserve(uint64_t size) {
    while (blocks_.size() * uint64_t{kBlock} < size) blocks_.push_back(Blocks().Take());
  }

  std::vector<Block> blocks_;
  uint64_t size_ = 0;
};

using FileBytes = CMemoryFile;

class CMemoryStream final : public CStream {
 public:
  CMemoryStream(std::shared_ptr<FileBytes> bytes, bool writable)
      : bytes_(std::move(bytes)), writable_(writable) {}

  size_t Read(void* dst, size_t size) override {
    const size_t count = bytes_->ReadAt(position_, dst, size);
    position_ += count;
    return count;
  }
  size_t Write(const void* src, size_t size) override {
    if (!writable_ || size == 0) return 0;
    bytes_->WriteAt(position_, src, size);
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
    bytes_->Resize(size);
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
    *got = bytes_->ReadAt(offset, dst, size);
    return true;
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_->size()); }

 private:
  std::shared_ptr<FileBytes> bytes_;
};

class CMemoryFileSystem final : public CFileSystem {
 public:
  void Put(const std::string& path, const uint8_t* data, size_t size) {
    files_[path] = std::make_shared<FileBytes>(data, size);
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
