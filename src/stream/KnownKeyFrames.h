// The key frames of the open stream file that reading and seeks have met,
// each with the span of offsets before it from which the search for the
// next key frame is known to end at it. A seek to an offset in such a span
// reads the bytes from there to the end of that key frame at once, where it
// would otherwise read in steps: a player scrubbing back and forth over
// what it has played or sought seeks at one read. The table sizes reads
// only; what a seek finds comes from the bytes it reads all the same.
#ifndef JQ_STREAM_KNOWNKEYFRAMES_H_
#define JQ_STREAM_KNOWNKEYFRAMES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace jq {

class CKnownKeyFrames {
 public:
  // At most this many key frames are kept (16 bytes each: two hours of a
  // key frame a second); a full table drops every second one, so that what
  // it keeps still spans the file.
  static constexpr size_t kMaxEntries = 8192;

  struct Entry {
    int64_t at;     // the key frame's offset; its span ends here
    uint32_t size;  // its record's size
    uint32_t span;  // the span starts this many bytes before `at`
  };

  void Clear() { entries_.clear(); }

  // The key frame of `size` bytes at `at` is the first one at or after
  // every offset of [from, at], as far as the records go.
  void Note(int64_t from, int64_t at, uint64_t size) {
    const auto span = static_cast<uint32_t>(std::clamp<int64_t>(at - from, 0, UINT32_MAX));
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    auto it = Find(at);
    if (it != entries_.end() && it->at == at) {
      it->span = std::max(it->span, span);
      it->size = bytes;
      return;
    }
    if (entries_.size() >= kMaxEntries) {
      size_t kept = 0;
      for (size_t i = 0; i < entries_.size(); i += 2) entries_[kept++] = entries_[i];
      entries_.resize(kept);
      it = Find(at);
    }
    try {
      entries_.insert(it, Entry{at, bytes, span});
    } catch (const std::bad_alloc&) {
      // Not kept: the table only sizes reads.
    }
  }

  // Widens the span of a key frame already known to start at `from`.
  void Widen(int64_t from, int64_t at) {
    auto it = Find(at);
    if (it != entries_.end() && it->at == at) {
      it->span =
          std::max(it->span, static_cast<uint32_t>(std::clamp<int64_t>(at - from, 0, UINT32_MAX)));
    }
  }

  // The entry whose span holds `offset`; null when none does.
  const Entry* Covering(int64_t offset) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), offset,
                               [](const Entry& e, int64_t o) { return e.at < o; });
    return it != entries_.end() && it->at - static_cast<int64_t>(it->span) <= offset ? &*it
                                                                                     : nullptr;
  }

 private:
  std::vector<Entry>::iterator Find(int64_t at) {
    return std::lower_bound(entries_.begin(), entries_.end(), at,
                            [](const Entry& e, int64_t o) { return e.at < o; });
  }

  std::vector<Entry> entries_;  // by offset
};

}  // namespace jq

#endif  // JQ_STREAM_KNOWNKEYFRAMES_H_
