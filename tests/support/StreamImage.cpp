/*
 * Joins records into whole stream images and turns what a reader returns into values that tests
 * can compare. Next makes one call, ReadAll repeats it and keeps each result, and FrameNumbers
 * reduces that list to the frames delivered.
 */
#include "support/StreamImage.h"

#include <cstring>
#include <ostream>

namespace jq::test::streams {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) Append(all, part);
  return all;
}

Bytes VideoFrames(uint32_t first, uint32_t count, uint32_t keyEvery, uint32_t keySize,
                  uint32_t predictedSize) {
  Bytes all;
  for (uint32_t i = 0; i < count; ++i) {
    // The position decides, not the number: first 10 with keyEvery 5 puts key frames at 10 and 15.
    // keyEvery must not be 0, being a divisor.
    Append(all,
           i % keyEvery == 0 ? KeyFrame(first + i, keySize) : PFrame(first + i, predictedSize));
  }
  return all;
}

std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  return os << "{code " << d.code << ", type " << int{d.type} << ", frame " << d.frameNo << ", "
            << d.timestampMs << " ms, status " << d.status << "}";
}

Delivery Next(CFormatReader& reader, uint16_t request) {
  FrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.request = request;
  Delivery d;
  d.code = reader.GetNextFrame(&info);
  d.type = info.type;
  d.timestampMs = info.timestampMs;
  d.length = info.length;
  d.streamParam = info.streamParam;
  d.status = info.status;
  // The frame number sits little-endian in bytes 8 to 11 of the record, so shorter data, or a
  // failed call, leaves frameNo at 0.
  if (d.code == 0 && info.data != nullptr && info.length >= 12) {
    d.frameNo = static_cast<uint32_t>(info.data[8]) | (static_cast<uint32_t>(info.data[9]) << 8) |
                (static_cast<uint32_t>(info.data[10]) << 16) |
                (static_cast<uint32_t>(info.data[11]) << 24);
  }
  return d;
}

std::vector<Delivery> ReadAll(CFormatReader& reader, uint16_t request, size_t limit) {
  std::vector<Delivery> all;
  while (all.size() < limit) {
    all.push_back(Next(reader, request));
    // -6 is kept in the list but does not end the reading.
    if (all.back().code != 0 && all.back().code != -6) break;
  }
  return all;
}

std::vector<uint32_t> FrameNumbers(const std::vector<Delivery>& deliveries) {
  std::vector<uint32_t> numbers;
  for (const Delivery& d : deliveries) {
    if (d.code == 0) numbers.push_back(d.frameNo);
  }
  return numbers;
}

}  // namespace jq::test::streams
