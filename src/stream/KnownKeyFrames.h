// The key frames of the open stream file that reading and seeks have met,
// each with the span of offsets before it from which the search for the
// next key frame is known to end at it. A seek to an offset in such a span
// reads the bytes from there to the end of that key frame at once, where it
// would otherwise read in steps: a player scrubbing back and forth over
// what it has played or sought seeks at one read. Between the spans, the
// key frames known around an offset tell where the next one is likely to
// lie (key frames come every so many frame numbers, and the bytes of a group
// of pictures change slowly), so that a seek there reads to its end at once
// too. The table sizes reads only; what a seek finds comes from the bytes it
// reads all the same.
#ifndef JQ_STREAM_KNOWNKEYFRAMES_H_
#define JQ_STREAM_KNOWNKEYFRAMES_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <vector>

namespace jq {

class CKnownKeyFrames {
 public:
  // At most this many key frames are kept (24 bytes each: two hours of a
  // key frame a second); a full table drops every second one, so that what
  // it keeps still spans the file.
  static constexpr size_t kMaxEntries = 8192;

  struct Entry {
    int64_t at;        // the key frame's offset; its span ends here
    uint32_t size;     // its record's size
    uint32_t span;     // the span starts this many bytes before `at`
    uint32_t frameNo;  // its frame number
  };

  // Where the first key frame at or after an offset is expected.
  struct Guess {
    int64_t at = 0;       // its offset
    bool exact = false;   // a known key frame: `at` and `size` are sure
    uint32_t size = 0;    // its record's size when `exact`
    uint32_t margin = 0;  // else the bytes to read past its expected end
    int64_t from = 0;     // the known key frame the guess counts from
    double group = 0;     // the bytes from one key frame to the next
    double spread = 0;    // the groups a miss of this guess is counted over
  };

  void Clear() {
    entries_.clear();
    missScale_ = 0;
  }

  // The key frame numbered `frameNo`, of `size` bytes at `at`, is the first
  // one at or after every offset of [from, at], as far as the records go.
  void Note(int64_t from, int64_t at, uint64_t size, uint32_t frameNo) {
    const auto span = static_cast<uint32_t>(std::clamp<int64_t>(at - from, 0, UINT32_MAX));
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    auto it = Find(at);
    if (it != entries_.end() && it->at == at) {
      it->span = std::max(it->span, span);
      it->size = bytes;
      it->frameNo = frameNo;
      return;
    }
    if (entries_.size() >= kMaxEntries) {
      size_t kept = 0;
      for (size_t i = 0; i < entries_.size(); i += 2) entries_[kept++] = entries_[i];
      entries_.resize(kept);
      it = Find(at);
    }
    try {
      entries_.insert(it, Entry{at, bytes, span, frameNo});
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

  // The first key frame at or after `offset` as the known ones around it
  // place it, key frames coming every `interval` frame numbers: counted in
  // groups of pictures from the known key frame nearest to `offset`, a group
  // as many bytes as between it and another one close by. False when the
  // known ones are too few or too far to tell. `sizeMiss`: how far the
  // size of a key record is from the mean, on average.
  bool GuessNext(int64_t offset, uint32_t interval, double sizeMiss, Guess* out) const {
    if (interval < 2 || entries_.size() < 2) return false;
    const size_t count = entries_.size();
    const size_t above = static_cast<size_t>(Find(offset) - entries_.begin());
    size_t ref = above;
    if (above == count ||
        (above > 0 && offset - entries_[above - 1].at <= entries_[above].at - offset)) {
      ref = above - 1;
    }
    const Entry& from = entries_[ref];
    // The partner: the key frame on the other side of `offset`, else one of
    // the next few beyond the nearest one, within kMaxGroups.
    const auto groupsTo = [&](const Entry& e) {
      return std::abs(static_cast<double>(static_cast<int64_t>(e.frameNo) - from.frameNo)) /
             interval;
    };
    const Entry* partner = nullptr;
    const size_t other = ref < above ? above : above - 1;  // across `offset`
    const bool across = other < count && other != ref && groupsTo(entries_[other]) <= kMaxGroups;
    if (across) {
      partner = &entries_[other];
    } else {
      // The farthest of kPartnerReach, half as many, ... entries away.
      const size_t room = ref < above ? ref : count - 1 - ref;
      for (size_t step = std::min(kPartnerReach, room); step > 0; step /= 2) {
        const Entry& e = entries_[ref < above ? ref - step : ref + step];
        if (groupsTo(e) <= kMaxGroups) {
          partner = &e;
          break;
        }
      }
    }
    if (partner == nullptr) return false;
    const double frames =
        static_cast<double>(static_cast<int64_t>(partner->frameNo) - from.frameNo);
    const double bytes = static_cast<double>(partner->at - from.at);
    // Frame numbers that do not grow with the offsets (a restart, bytes
    // that only looked like a key frame) tell nothing.
    if (frames == 0 || (frames > 0) != (bytes > 0)) return false;
    const double group = bytes / frames * interval;
    if (!(group >= kMinGroup && group <= kMaxGroup)) return false;
    const double groups = std::abs(static_cast<double>(offset - from.at) / group);
    const double baseline = std::abs(frames) / interval;
    if (groups > kMaxGroups) return false;
    // The bytes of the groups vary at random, and a miss with the square
    // root of the groups that it counts over: between two known key frames
    // d1 and d2 groups away, as d1 * d2 / (d1 + d2) groups; past them, as
    // the groups counted and the error of a group's bytes measured over the
    // baseline.
    const double spread =
        across ? groups * (baseline - groups) / baseline : groups + groups * groups / baseline;
    const double miss =
        (missScale_ > 0 ? missScale_ : group / 32) * std::sqrt(std::max(kLeastSpread, spread));
    // Where a key frame may lie anywhere in a group, guesses tell nothing.
    if (kMarginMisses * miss + 256 > group / 4) return false;
    const double margin = kMarginMisses * miss + 256;
    // A key frame expected a little before `offset` may lie after it. It is
    // taken for the one to read to while the chance that it does outweighs
    // a group's bytes read in vain against one more read; else the next
    // one is, and the read covers both. (Misses fall off about
    // exponentially: the chance is half of e^(-distance / mean miss).)
    const double before =
        std::clamp(miss * std::log((kReadCost + group) / (2 * kReadCost)), 0.0, margin);
    double at = static_cast<double>(from.at) +
                std::ceil((static_cast<double>(offset - from.at) - before) / group) * group;
    Guess guess;
    for (int i = 0; i < 2; ++i) {
      // A known key frame where one is expected is that key frame.
      const Entry* known = Nearest(static_cast<int64_t>(at));
      if (known == nullptr || std::abs(static_cast<double>(known->at) - at) > group / 2) break;
      if (known->at >= offset) {
        guess.exact = true;
        guess.size = known->size;
        at = static_cast<double>(known->at);
        break;
      }
      at = static_cast<double>(known->at) + group;
    }
    guess.at = static_cast<int64_t>(at);
    // Bytes read past the expected end cost one each, a read that falls
    // short one more read: with misses falling off exponentially, the
    // least cost lies at mean * ln(read cost / (2 * mean)).
    const double endMiss = miss + std::max(0.0, sizeMiss);
    const double past = endMiss * std::log(kReadCost / (2 * endMiss));
    guess.margin = static_cast<uint32_t>(std::clamp(past, 0.0, margin)) + 64;
    guess.from = from.at;
    guess.group = group;
    guess.spread = std::max(kLeastSpread, spread);
    *out = guess;
    return true;
  }

  // A seek that guessed found its key frame at `found`: how far that lies
  // from where a key frame was expected sizes the margins of later guesses.
  void LearnMiss(const Guess& guess, int64_t found) {
    const double groups = std::round(static_cast<double>(found - guess.from) / guess.group);
    // One wild miss (a key frame out of the pattern, bytes that looked like
    // one) counts as a group's sixteenth at most, so that it cannot turn
    // the guesses off for good: guesses that are not made learn nothing.
    const double miss =
        std::min(std::abs(static_cast<double>(found - guess.from) - groups * guess.group) /
                     std::sqrt(guess.spread),
                 guess.group / 16);
    missScale_ = missScale_ > 0 ? missScale_ * 0.75 + miss * 0.25 : miss;
  }

 private:
  // Guesses count over at most this many groups of pictures, from a
  // partner among the next few known key frames.
  static constexpr double kMaxGroups = 64;
  static constexpr size_t kPartnerReach = 32;
  // Near a known key frame a miss is counted as over this many groups.
  static constexpr double kLeastSpread = 0.25;
  // Groups of pictures outside these bytes are taken for a misreading.
  static constexpr double kMinGroup = 64;
  static constexpr double kMaxGroup = 1 << 30;
  // A guess's margin: this many times the mean miss of the guesses before.
  static constexpr double kMarginMisses = 2.0;
  // One more read costs about as much as copying this many bytes more.
  static constexpr double kReadCost = 16 * 1024;

  std::vector<Entry>::iterator Find(int64_t at) {
    return std::lower_bound(entries_.begin(), entries_.end(), at,
                            [](const Entry& e, int64_t o) { return e.at < o; });
  }
  std::vector<Entry>::const_iterator Find(int64_t at) const {
    return std::lower_bound(entries_.begin(), entries_.end(), at,
                            [](const Entry& e, int64_t o) { return e.at < o; });
  }
  const Entry* Nearest(int64_t at) const {
    auto it = Find(at);
    if (it == entries_.end()) return entries_.empty() ? nullptr : &entries_.back();
    if (it != entries_.begin() && at - std::prev(it)->at < it->at - at) --it;
    return &*it;
  }

  std::vector<Entry> entries_;  // by offset
  // The mean miss of the guesses so far, per square root of the groups
  // they counted over; 0 before the first.
  double missScale_ = 0;
};

}  // namespace jq

#endif  // JQ_STREAM_KNOWNKEYFRAMES_H_
