/*
 * Compares a recording's raw bytes with what its header, index and record headers claim, and
 * collects each mismatch as a finding. Control enters at the bottom: the probe's flags choose
 * between a damaged header, a container and a plain stream, and the latter two share one record
 * walk. A container's index is checked before its frame data is walked, because that walk needs
 * the offsets the index accounted for. One byte window and one findings collector serve a whole
 * check and are passed by reference, so a pointer into the window must not be kept across another
 * read.
 */
#include "FileCheck.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "Inputs.h"
#include "ToolPlatform.h"

namespace jqfile {
namespace {

// Reads a file at any offset through a window of 1 MiB, so that a walk in
// file order reads every byte once.
class CByteWindow {
 public:
  // A failed open leaves file_ null; ok() reports that, and At() then answers null to every
  // request.
  explicit CByteWindow(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~CByteWindow() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // The destructor closes the handle, so a copy would close it a second time.
  CByteWindow(const CByteWindow&) = delete;
  CByteWindow& operator=(const CByteWindow&) = delete;
  bool ok() const { return file_ != nullptr; }
  // `size` bytes at `offset` (at most kWindow / 2), or null when the file
  // holds fewer.
  const uint8_t* At(uint64_t offset, size_t size) {
    if (size > kWindow / 2 || file_ == nullptr) return nullptr;
    // A miss refills the window from the requested offset, forward or backward, and overwrites the
    // buffer: pointers returned earlier then show other bytes. A request that straddles the
    // window's end is a miss too, so the bytes returned are contiguous.
    if (offset < start_ || offset + size > start_ + got_) {
      if (!Seek(offset)) return nullptr;
      start_ = offset;
      got_ = std::fread(buffer_.get(), 1, kWindow, file_);
      // Near the file's end fread delivers less than a full window. In a file of 105 bytes, 12
      // bytes at offset 100 give got_ = 5, and 112 > 105 answers null.
      if (offset + size > start_ + got_) return nullptr;
    }
    return buffer_.get() + (offset - start_);
  }

 private:
  bool Seek(uint64_t offset) { return SeekFile(file_, offset); }
  static const size_t kWindow = 1 << 20;
  std::FILE* file_;
  std::unique_ptr<uint8_t[]> buffer_{new uint8_t[kWindow]};
  uint64_t start_ = 0;
  size_t got_ = 0;
};

// Keeps findings in the order they were added and limits how many of one kind are listed, while
// counting them all.
class CFindings {
 public:
  explicit CFindings(size_t perKind) : perKind_(perKind) {}
  void Add(const std::string& kind, int64_t entry, int64_t timeMs, int64_t offset,
           const std::string& detail) {
    size_t& count = counts_[kind];
    // Counting goes on past the limit because Take() needs the full number. A limit of 0 lists
    // nothing, which CheckContainer uses to walk records without reporting.
    if (++count > perKind_) return;
    list_.push_back(Finding{kind, entry, timeMs, offset, detail});
  }
  // Ends the collection: the list is moved out but the counts stay, so call it once. With a limit
  // of 20 and 23 findings of a kind, 20 are listed and a closing entry says that 3 more exist. The
  // closing entries come after all others, sorted by kind, with -1 for the position since they
  // stand for several places.
  std::vector<Finding> Take() {
    for (const auto& kind : counts_) {
      if (kind.second > perKind_) {
        list_.push_back(Finding{kind.first, -1, -1, -1,
                                std::to_string(kind.second - perKind_) + " more like the above"});
      }
    }
    return std::move(list_);
  }

 private:
  size_t perKind_;
  std::map<std::string, size_t> counts_;
  std::vector<Finding> list_;
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

// The time of an index position in milliseconds, rounded to the nearest. Fillers take up positions
// too, so the position alone gives the time: entry 12 is 480 ms at 40 ms per entry, and entry 2 is
// 67 ms with the NTSC flag.
int64_t EntryTimeMs(uint64_t entry, bool ntsc) {
  float period = ntsc ? static_cast<float>(100.0 / 3) : 40.0f;
  return static_cast<int64_t>(static_cast<double>(entry) * period + 0.5);
}

// Walks the records in [from, end): every gap between records is reported
// as skipped bytes, a record cut short by `end` as torn. `onRecord` sees
// each whole record's offset, type, length and frame number.
template <typename OnRecord>
void WalkRecords(CByteWindow& bytes, uint64_t from, uint64_t end, CFindings& findings,
                 const char* tornKind, OnRecord onRecord) {
  uint64_t at = from;
  while (at + 4 <= end) {
    const uint8_t* p = bytes.At(at, 4);
    if (p == nullptr) break;
    if (!IsRecordStart(p)) {
      // Look for the next record start.
      uint64_t next = at + 1;
      bool found = false;
      while (next + 4 <= end) {
        const uint8_t* q = bytes.At(next, 4);
        if (q == nullptr) break;
        if (IsRecordStart(q)) {
          found = true;
          break;
        }
        ++next;
      }
      // The gap ends at the next start code, where the walk resumes, or else at `end`, where it is
      // over. From offset 1000 with the next record at 1040, 40 skipped bytes are reported at
      // 1000.
      uint64_t skipped = (found ? next : end) - at;
      findings.Add(
          found ? "skipped_bytes" : "trailing_bytes", -1, -1, static_cast<int64_t>(at),
          std::to_string(skipped) + (found ? " bytes between records hold no record"
                                           : " bytes after the last record hold no record"));
      if (!found) return;
      at = next;
      continue;
    }
    // The start code test covered four bytes; the length at 4 and the frame number at 8 need the
    // whole header.
    const uint8_t* header = bytes.At(at, kRecordHeaderSize);
    uint64_t length = header != nullptr ? ReadLe32(header + 4) : 0;
    // Added in 64 bits, so a declared length near 4 GiB cannot wrap round and pass. With `end` at
    // 1000, a record at 900 that declares 100 payload bytes would end at 1012 and is torn. The
    // walk stops here, as the position of a following record is unknown.
    if (header == nullptr || at + kRecordHeaderSize + length > end) {
      findings.Add(tornKind, -1, -1, static_cast<int64_t>(at),
                   "a record cut short: it declares " + std::to_string(kRecordHeaderSize + length) +
                       " bytes, " + std::to_string(end - at) + " are left");
      return;
    }
    onRecord(at, header[3], static_cast<uint32_t>(length), ReadLe32(header + 8));
    at += kRecordHeaderSize + length;
  }
  // The loop needs four bytes to test for a start code, so a rest of one to three bytes arrives
  // here.
  if (at < end) {
    findings.Add(tornKind, -1, -1, static_cast<int64_t>(at),
                 std::to_string(end - at) + " bytes at the end are too few for a record header");
  }
}

// One decoded index entry of 8 bytes. A real entry has repeat 0 and names a record by offset and
// size, header included; a filler stands for a missing frame and has the offset and size of the
// real entry before it, with repeat counting 1, 2, 3 and so on.
struct Entry {
  uint32_t offset = 0, size = 0, repeat = 0;
  bool key = false;
};

void CheckContainer(const std::string& path, const FileProbe& probe, CByteWindow& bytes,
                    CFindings& findings) {
  // A copy: the window moves with the reads below.
  uint8_t h[kContainerHeaderSize];
  if (const uint8_t* at = bytes.At(0, kContainerHeaderSize)) {
    std::memcpy(h, at, sizeof h);
  } else {
    return;
  }
  if (h[4] != h[5]) {
    findings.Add("header", -1, -1, 4,
                 "the type code " + std::to_string(h[4]) + " and its copy " + std::to_string(h[5]) +
                     " differ");
  }
  if (ReadLe32(h + 24) != kContainerHeaderSize) {
    findings.Add("header", -1, -1, 24,
                 "the header size field holds " + std::to_string(ReadLe32(h + 24)) + " (80)");
  }
  bool ntsc = probe.ntscFlag == 1;
  std::string sidecar = SidecarPath(path);
  if (!probe.finalized) {
    // Unfinished: what a repair would walk; the torn tail is the writer's
    // normal end at a crash, reported as such.
    WalkRecords(bytes, kContainerHeaderSize, probe.fileSize, findings, "torn_record",
                [](uint64_t, uint8_t, uint32_t, uint32_t) {});
    // The checks below subtract the index offset from the file size, which cannot wrap for a
    // finalized file: the probe requires the size to be at least that offset.
    return;
  }
  if (probe.sidecarExists) {
    findings.Add("stale_sidecar", -1, -1, -1,
                 sidecar + " is still there beside a finalized file (" +
                     std::to_string(probe.sidecarEntries) + " entries)");
  }
  // The index offset is also the limit that no record may cross.
  uint64_t dataEnd = probe.indexOffset;
  if (probe.indexOffset < kContainerHeaderSize) {
    findings.Add("header", -1, -1, 56,
                 "the index offset " + std::to_string(probe.indexOffset) + " lies in the header");
    return;
  }
  uint64_t entries = probe.entries;
  // With the index at 1000 and 10 entries the file end must be 1080. If it differs, the entry
  // count is cut to what fits between the index offset and the real end of the file.
  if (probe.fileEnd != probe.indexOffset + 8 * entries) {
    findings.Add("header", -1, -1, 64,
                 "the file end " + std::to_string(probe.fileEnd) +
                     " is not the index offset + 8 x " + std::to_string(entries) + " entries (" +
                     std::to_string(probe.indexOffset + 8 * entries) + ")");
    entries = std::min<uint64_t>(entries, (probe.fileSize - probe.indexOffset) / 8);
  }
  if (ReadLe32(h + 52) != 8 * probe.entries) {
    findings.Add("header", -1, -1, 52,
                 "the index size " + std::to_string(ReadLe32(h + 52)) + " is not 8 x " +
                     std::to_string(probe.entries) + " entries");
  }
  // Truncated here, so a difference of 1 ms either way is accepted. 100 entries with the NTSC flag
  // give 3333 ms, and 3332 to 3334 pass.
  uint32_t durationMs =
      static_cast<uint32_t>(static_cast<double>(probe.entries) * (ntsc ? 100.0 / 3.0 : 40.0));
  if (probe.durationMs + 1 < durationMs || probe.durationMs > durationMs + 1) {
    findings.Add("header", -1, -1, 48,
                 "the duration " + std::to_string(probe.durationMs) + " ms does not match " +
                     std::to_string(probe.entries) + " entries (" + std::to_string(durationMs) +
                     " ms)");
  }
  if (probe.fileSize > probe.fileEnd) {
    uint64_t records = 0;
    // This walk is for counting whole records; its own findings go to a collector with limit 0, so
    // the tail yields a single finding.
    CFindings none(0);
    WalkRecords(bytes, probe.fileEnd, probe.fileSize, none, "torn_record",
                [&](uint64_t, uint8_t, uint32_t, uint32_t) { ++records; });
    findings.Add(
        "after_file_end", -1, -1, static_cast<int64_t>(probe.fileEnd),
        std::to_string(probe.fileSize - probe.fileEnd) + " bytes after the file end" +
            (records != 0 ? ", holding " + std::to_string(records) + " records: a lost tail" : ""));
  }

  // The index, and every entry against the record it names: no more entries
  // than the file holds, whatever the header says.
  entries = std::min<uint64_t>(entries, (probe.fileSize - probe.indexOffset) / 8);
  std::vector<Entry> index(static_cast<size_t>(entries));
  for (size_t k = 0; k < index.size(); ++k) {
    const uint8_t* e = bytes.At(probe.indexOffset + 8 * k, 8);
    // A failed read shortens the index to the entries decoded so far, so no default-filled entry
    // is judged below.
    if (e == nullptr) {
      index.resize(k);
      break;
    }
    uint32_t word = ReadLe32(e + 4);
    // The second word holds the size in bits 0-20, the repeat count in bits 21-30 and the key flag
    // in bit 31. 0x00200200 is a filler with repeat 1 and size 512; 0x80000200 is a key frame of
    // size 512.
    index[k] = Entry{ReadLe32(e), word & kEntrySizeMask, (word >> 21) & 0x3FF, (word >> 31) != 0};
  }
  std::set<uint64_t> named;  // offsets of the records real entries name
  uint64_t keyEntries = 0, realEntries = 0;
  uint32_t largest = 0;
  // Points into `index`, which must therefore not be resized from here on.
  const Entry* lastReal = nullptr;
  uint32_t lastNo = 0;
  uint64_t fillersSince = 0;
  uint64_t lastEnd = kContainerHeaderSize;
  bool afterDamage = false;  // what follows a damaged entry is not held against it
  for (size_t k = 0; k < index.size(); ++k) {
    const Entry& e = index[k];
    int64_t at = EntryTimeMs(k, ntsc);
    if (e.repeat != 0) {
      // After a damaged entry there is no sound record to compare fillers with, so they pass
      // unjudged. One with the key flag is still checked, since a filler never carries it.
      if (afterDamage && e.key == false) continue;
      if (lastReal == nullptr || e.offset != lastReal->offset || e.size != lastReal->size ||
          e.key || e.repeat != fillersSince + 1) {
        findings.Add("index_entry", static_cast<int64_t>(k), at, e.offset,
                     "a filler entry (repeat " + std::to_string(e.repeat) +
                         ") that does not repeat the entry before it");
      }
      // Counts a wrong filler as well, so the next one is measured by its position and one error
      // does not spread over the run.
      ++fillersSince;
      continue;
    }
    if (e.key) ++keyEntries;  // the header counts the flags, whatever the records hold
    // The range is tested before the read, with the sum in 64 bits so that a large offset cannot
    // wrap into range. The size must cover at least the 12-byte record header.
    const uint8_t* r = e.offset >= kContainerHeaderSize && e.size >= kRecordHeaderSize &&
                               static_cast<uint64_t>(e.offset) + e.size <= dataEnd
                           ? bytes.At(e.offset, kRecordHeaderSize)
                           : nullptr;
    if (r == nullptr) {
      findings.Add("index_entry", static_cast<int64_t>(k), at, e.offset,
                   "offset " + std::to_string(e.offset) + " and size " + std::to_string(e.size) +
                       " lie outside the frame data (80 to " + std::to_string(dataEnd) + ")");
      // lastReal and lastNo keep the last good entry, while afterDamage suspends the gap check
      // until the next good one.
      fillersSince = 0;
      afterDamage = true;
      continue;
    }
    std::string wrong;
    // The first mismatch decides the text, and each test relies on those before it: type and
    // length mean nothing without a start code. The declared length excludes the header, so 500
    // matches an entry size of 512.
    if (r[0] != 0 || r[1] != 0 || r[2] != 1) {
      wrong = "no start code at the record";
    } else if (r[3] != kKeyType && r[3] != kPredictedType) {
      wrong = "the record is of type " + std::to_string(r[3]) + ", not a video frame";
    } else if (ReadLe32(r + 4) + kRecordHeaderSize != e.size) {
      wrong = "the record declares " + std::to_string(ReadLe32(r + 4) + kRecordHeaderSize) +
              " bytes, the entry " + std::to_string(e.size);
    } else if (e.key != (r[3] == kKeyType)) {
      wrong =
          e.key ? "the key flag is set on a predicted frame" : "a key frame without the key flag";
    }
    if (!wrong.empty()) {
      findings.Add("index_entry", static_cast<int64_t>(k), at, e.offset, wrong);
      fillersSince = 0;
      afterDamage = true;
      continue;
    }
    uint32_t frameNo = ReadLe32(r + 8);
    // Offsets may leave room between entries, for audio records for instance, but must not run
    // back. After a record at 80 of size 512 the next must start at 592 or later. The entry still
    // counts as real.
    if (e.offset < lastEnd && lastReal != nullptr) {
      findings.Add("entry_order", static_cast<int64_t>(k), at, e.offset,
                   "the record lies before the end of the previous entry's record");
    }
    if (lastReal != nullptr && !afterDamage) {
      // The unsigned difference read as signed survives a wrap of the frame number: 0 after
      // 0xFFFFFFFF gives 0 missing. 13 after 10 gives 2, so two fillers are expected; a step
      // backward or a gap above 999 expects none.
      auto missing = static_cast<int32_t>(frameNo - lastNo - 1);
      uint64_t expected =
          missing >= 1 && static_cast<uint32_t>(missing) <= kLargestGapFilled ? missing : 0;
      if (fillersSince != expected) {
        findings.Add("entry_order", static_cast<int64_t>(k), at, e.offset,
                     "frame number " + std::to_string(frameNo) + " after " +
                         std::to_string(lastNo) + " calls for " + std::to_string(expected) +
                         " fillers, the index has " + std::to_string(fillersSince));
      }
    }
    // Reached by entries that passed the record tests. A record whose entry failed them is not in
    // the set, so the walk below can report it as unindexed too.
    named.insert(e.offset);
    ++realEntries;
    largest = std::max(largest, e.size);
    lastReal = &e;
    lastNo = frameNo;
    lastEnd = static_cast<uint64_t>(e.offset) + e.size;
    fillersSince = 0;
    afterDamage = false;
  }
  if (ReadLe32(h + 36) != keyEntries) {
    findings.Add("header", -1, -1, 36,
                 "the header counts " + std::to_string(ReadLe32(h + 36)) +
                     " key frames, the index " + std::to_string(keyEntries));
  }

  // Every record of the frame data: video records no entry names, bytes
  // that are no record, and a torn record before the index.
  uint64_t unindexed = 0;
  WalkRecords(
      bytes, kContainerHeaderSize, dataEnd, findings, "torn_record",
      [&](uint64_t offset, uint8_t type, uint32_t, uint32_t frameNo) {
        // Audio records have no index entries, so their absence from the set is normal.
        if (type == kAudioType || named.count(offset) != 0) return;
        ++unindexed;
        findings.Add(
            "unindexed_record", -1, -1, static_cast<int64_t>(offset),
            std::string(type == kKeyType ? "a key frame" : "a video frame") + " (frame number " +
                std::to_string(frameNo) + ") that no index entry names" +
                (realEntries != 0 && offset >= lastEnd ? ": a lost tail after the last entry"
                                                       : ""));
      });
}

void CheckStream(const FileProbe& probe, CByteWindow& bytes, CFindings& findings) {
  // Records start after the 16-byte stream header, or at 0 without one; walking from 0 with a
  // header would report it as skipped bytes.
  uint64_t from = probe.streamHeader ? kStreamHeaderSize : 0;
  if (probe.streamHeader) {
    const uint8_t* h = bytes.At(0, kStreamHeaderSize);
    if (h != nullptr && h[4] != h[5]) {
      findings.Add("header", -1, -1, 4,
                   "the stream header's type code " + std::to_string(h[4]) + " and its copy " +
                       std::to_string(h[5]) + " differ");
    }
  }
  WalkRecords(bytes, from, probe.fileSize, findings, "torn_record",
              [](uint64_t, uint8_t, uint32_t, uint32_t) {});
}

}  // namespace

std::vector<Finding> CheckFileBytes(const std::string& path, const FileProbe& probe,
                                    size_t perKind) {
  CFindings findings(perKind);
  CByteWindow bytes(path);
  if (!bytes.ok()) {
    findings.Add("unreadable", -1, -1, -1, "the file cannot be opened for reading");
    return findings.Take();
  }
  // Must come before the choice below: such a file has `container` false and would otherwise be
  // walked as a stream.
  if (probe.damagedContainerHeader) {
    const uint8_t* h = bytes.At(0, kContainerHeaderSize);
    std::string detail = "a container header with a damaged field:";
    if (h != nullptr) {
      // Names each field that fails, not just the first, as several can be damaged at once.
      if (h[0] != 'J' || h[1] != 'Q' || h[2] != 'D' || h[3] != 'V') detail += " the magic (JQDV)";
      if (ReadLe32(h + 16) != kContainerMarker)
        detail +=
            " the marker at 16 holds " + Hex(ReadLe32(h + 16)) + " (" + Hex(kContainerMarker) + ")";
      if (ReadLe32(h + 20) < kFirstVersion)
        detail += " the version at 20 holds " + Hex(ReadLe32(h + 20));
      if (ReadLe32(h + 24) != kContainerHeaderSize)
        detail += " the header size at 24 holds " + std::to_string(ReadLe32(h + 24));
    }
    findings.Add("header", -1, -1, 0, detail + "; the library does not read it as a container");
    return findings.Take();
  }
  if (probe.container) {
    CheckContainer(path, probe, bytes, findings);
  } else {
    CheckStream(probe, bytes, findings);
  }
  return findings.Take();
}

// Leaves out the parts that are -1, but shows 0, which is a valid entry, time and offset. Entry 12
// at 480 ms and offset 9120 gives "index_entry (entry 12, 480 ms, offset 9120): ..."; with no
// position the brackets are dropped.
std::string DescribeFinding(const Finding& f) {
  std::string where;
  if (f.entry >= 0) where += "entry " + std::to_string(f.entry);
  if (f.timeMs >= 0) where += (where.empty() ? "" : ", ") + std::to_string(f.timeMs) + " ms";
  if (f.offset >= 0)
    where += (where.empty() ? "" : ", ") + std::string("offset ") + std::to_string(f.offset);
  return f.kind + (where.empty() ? "" : " (" + where + ")") + ": " + f.detail;
}

}  // namespace jqfile
