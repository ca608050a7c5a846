// The bytes of a recording checked against its format, without the
// library: the container header's fields, every index entry against the
// record at its offset, the records no entry names, data after the last
// entry, a stale sidecar; in stream files a torn last record and bytes
// between records. Reads only.
#ifndef JQFILE_FILECHECK_H_
#define JQFILE_FILECHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "FileProbe.h"

namespace jqfile {

// One thing found wrong, where it lies: `entry`, `timeMs` and `offset` are
// -1 when they do not apply.
struct Finding {
  std::string kind;  // "header", "index_entry", "entry_order", "unindexed_record", ...
  int64_t entry = -1;
  int64_t timeMs = -1;
  int64_t offset = -1;
  std::string detail;
};

// Checks the file `probe` describes (ProbeFile of the same path). Lists at
// most `perKind` findings of a kind and then one that counts the rest.
std::vector<Finding> CheckFileBytes(const std::string& path, const FileProbe& probe,
                                    size_t perKind = 20);

// "index entry 12 (480 ms, offset 9120): ..." and the like.
std::string DescribeFinding(const Finding& finding);

}  // namespace jqfile

#endif  // JQFILE_FILECHECK_H_
