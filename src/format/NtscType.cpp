/*
 * Looks the type code up in a fixed list; unlisted codes, negative ones included, give 0.
 */
#include "format/NtscType.h"

namespace jq {

int32_t IsNtscType(int32_t typeCode) {
  switch (typeCode) {
    case 7:
    case 8:
    case 9:
    case 10:
    case 14:
    case 23:
    case 24:
    case 25:
    case 26:
    case 30:
      return 1;
    default:
      return 0;
  }
}

}  // namespace jq
