// Stream files built as bytes, and a way to read a reader out.
#ifndef JQ_TESTS_SUPPORT_STREAMIMAGE_H_
#define JQ_TESTS_SUPPORT_STREAMIMAGE_H_

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/FormatReader.h"
#include "support/Records.h"
#include "support/TempDir.h"

// In a namespace of their own: other support files have helpers of the
// same names.
namespace jq::test::streams {

using test::Append;
using test::Bytes;
using test::TempDir;
using test::WriteFileBytes;

Bytes Concat(std::initializer_list<Bytes> parts);

// Video frames numbered first .. first + count - 1: a key frame at every
// `keyEvery`th number counted from `first`, predicted frames between.
Bytes VideoFrames(uint32_t first, uint32_t count, uint32_t keyEvery = 5, uint32_t keySize = 600,
                  uint32_t predictedSize = 100);

// Files written into a folder of the test's own.
class StreamFiles {
 public:
  std::string Write(const std::string& name, const Bytes& bytes) {
    std::string path = dir_.File(name);
    WriteFileBytes(path, bytes);
    return path;
  }
  std::string Missing(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
};

// What one GetNextFrame call gave.
struct Delivery {
  int32_t code = 0;
  uint8_t type = 0;
  uint32_t timestampMs = 0;
  uint32_t length = 0;
  uint32_t streamParam = 0;
  uint16_t status = 0;
  uint32_t frameNo = 0;  // from the delivered header; 0 for a report

  bool operator==(const Delivery& o) const {
    return code == o.code && type == o.type && timestampMs == o.timestampMs && frameNo == o.frameNo;
  }
};

std::ostream& operator<<(std::ostream& os, const Delivery& d);

Delivery Next(CFormatReader& reader, uint16_t request = 0);

// Calls GetNextFrame until it returns something other than 0 or -6 (that
// last call included), or `limit` calls were made.
std::vector<Delivery> ReadAll(CFormatReader& reader, uint16_t request = 0, size_t limit = 100000);

// The frame numbers of the frames delivered with 0, in order.
std::vector<uint32_t> FrameNumbers(const std::vector<Delivery>& deliveries);

}  // namespace jq::test::streams

#endif  // JQ_TESTS_SUPPORT_STREAMIMAGE_H_
