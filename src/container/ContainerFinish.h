// Finishing a container file: the one way an index and a header go into
// one, for the writer's finalization (after a write failure too) and for
// the reader's repair write-back.
//
// The steps, each handed to the system before the next: the index from the
// end of the frame data on; when asked, the cut of the file right after the
// index; the header at offset 0 last. Until the header is in place the file
// reads as unfinished and is repaired from its records, and index bytes
// after the last whole record are no record: a process killed (or a disk
// found full) at any step leaves a file that opens with the same frames.
//
// The cut removes whatever lay after the new index, and so may only be
// asked for where nothing lies there but what a repair drops: a torn last
// record, a tail of zeros, or an index of the same data. The reader checks
// the tail it found (CContainerReader::TailMayBeCut); the writer cuts only
// the bytes it wrote itself after its last whole record.
#ifndef JQ_CONTAINER_CONTAINERFINISH_H_
#define JQ_CONTAINER_CONTAINERFINISH_H_

#include <cstdint>

#include "container/IndexTable.h"
#include "format/ContainerHeader.h"
#include "platform/File.h"

namespace jq {

// Writes the index's entries where `file` stands, which is `dataEnd` (a
// writer's stream stands there after its last record: no seek), cuts the
// file after them when `cut`, then writes `header` (its index offset
// `dataEnd`, its file end after the index) at offset 0. False at the first
// step that fails; the steps before it stay in the file.
bool FinishContainer(CStream& file, const CIndexTable& index, uint64_t dataEnd,
                     const uint8_t (&header)[kContainerHeaderSize], bool cut);

}  // namespace jq

#endif  // JQ_CONTAINER_CONTAINERFINISH_H_
