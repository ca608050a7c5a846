// Recorder type codes whose recordings run at about 30 frames per second.
#ifndef JQ_FORMAT_NTSCTYPE_H_
#define JQ_FORMAT_NTSCTYPE_H_

#include <cstdint>

namespace jq {

// 1 for the codes 7, 8, 9, 10, 14, 23, 24, 25, 26 and 30; 0 for any other.
int32_t IsNtscType(int32_t typeCode);

}  // namespace jq

#endif  // JQ_FORMAT_NTSCTYPE_H_
