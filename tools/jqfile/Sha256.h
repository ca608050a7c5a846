// SHA-256 of a byte stream and of a file, as lowercase hex.
#ifndef JQFILE_SHA256_H_
#define JQFILE_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace jqfile {

class CSha256 {
 public:
  CSha256();
  void Update(const uint8_t* data, size_t size);
  // The digest as 64 hex digits; the object is spent afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes
};

// The SHA-256 of a whole file and its size; throws CToolError (exit code 2)
// when it cannot be read.
std::string Sha256OfFile(const std::string& path, uint64_t& size);

}  // namespace jqfile

#endif  // JQFILE_SHA256_H_
