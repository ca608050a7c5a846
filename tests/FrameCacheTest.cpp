#include <gtest/gtest.h>

#include "writer/FrameCache.h"

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <atomic>
#include <memory>
#include <ostream>
#include <vector>

#include "format/ByteOrder.h"
#include "platform/Sync.h"
#include "support/Records.h"
#include "support/TestThread.h"

namespace jq {
namespace {

using test::AudioFrame;
using test::Bytes;
using test::KeyFrame;
using test::PFrame;

// A video record of exactly `length` bytes.
Bytes Video(uint32_t length, uint32_t frameNo = 0) { return PFrame(frameNo, length - 12); }

// Where a queued frame lies.
struct Placed {
  uint32_t offset;
  // Changes when placement wraps back to offset 0: frames start in lap 1, and those behind the
  // first wrap carry lap 0.
  uint8_t lap;
  // Counts the 12-byte header along with the payload.
  uint32_t length;
};
// Needed so that EXPECT_EQ can compare whole vectors of Placed.
bool operator==(const Placed& a, const Placed& b) {
  return a.offset == b.offset && a.lap == b.lap && a.length == b.length;
}
std::ostream& operator<<(std::ostream& os, const Placed& p) {
  // The int conversion matters because a uint8_t would be streamed as a character.
  return os << "{" << p.offset << ", lap " << int{p.lap} << ", " << p.length << "}";
}

class FrameCacheTest : public ::testing::Test {
 protected:
  int32_t Input(const Bytes& frame, uint32_t param = 0) {
    return cache_.InputFrame(frame.data(), static_cast<int32_t>(frame.size()), param);
  }
  // Lists the queued frames oldest first, without taking any.
  std::vector<Placed> Layout() const {
    std::vector<Placed> out;
    for (const CacheSlot& s : cache_.QueuedSlots()) out.push_back({s.offset, s.lap, s.length});
    return out;
  }
  Bytes Take(uint32_t* param = nullptr) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t p = 0;
    if (!cache_.TakeFrame(&data, &length, &p)) return {};
    if (param != nullptr) *param = p;
    // The bytes are copied because the pointer from TakeFrame is good only until the next take. An
    // empty result means that no frame was handed out, and param is then left alone.
    return Bytes(data, data + length);
  }

  // Must stay declared before cache_, which signals it: members are built in this order and
  // destroyed in reverse, so the event outlives the cache.
  CEvent wake_;
  CFrameCache cache_{wake_};
};

TEST_F(FrameCacheTest, RefusesAnythingButOneWholeRecordThatFits) {
  Bytes good = KeyFrame(1, 600);
  Bytes noStartCode = good;
  // Turns the start code 00 00 01 into 00 00 02 and leaves the length valid, so only the start
  // code can cause the refusal.
  noStartCode[2] = 2;
  Bytes longer = good;
  longer.push_back(0x80);  // header length + 12 below `length`
  struct Case {
    const char* what;
    const uint8_t* data;
    int32_t length;
  } refused[] = {
      {"null", nullptr, 612},
      {"zero length", good.data(), 0},
      {"negative length", good.data(), -5},
      {"shorter than a header", good.data(), 11},
      {"cut short", good.data(), 611},
      {"trailing byte", longer.data(), 613},
      {"no start code", noStartCode.data(), 612},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(cache_.InputFrame(c.data, c.length, 0), -1) << c.what;
  }
  // A refused frame must neither enter the queue nor wake the consumer.
  EXPECT_TRUE(cache_.QueuedSlots().empty());
  EXPECT_FALSE(wake_.WaitFor(0));

  EXPECT_EQ(Input(good), 0);
  EXPECT_TRUE(wake_.WaitFor(0));
  EXPECT_EQ(cache_.QueuedSlots().size(), 1u);
}

TEST_F(FrameCacheTest, CapacityBoundaryAndTheIndexableVideoSize) {
  ASSERT_EQ(Input(Video(1000)), 0);
  ASSERT_EQ(Input(Video(2000)), 0);
  EXPECT_EQ(Input(Video(512001)), -1);
  ASSERT_EQ(Input(Video(512000)), 0);  // every queued frame makes room
  EXPECT_EQ(Layout(), (std::vector<Placed>{{0, 1, 512000}}));

  ASSERT_EQ(cache_.SetCacheBufferSize(4 << 20), 0);
  EXPECT_EQ(Input(Video(0x1FFFFF)), 0);
  EXPECT_EQ(Input(Video(0x200000)), -1);              // an index entry cannot describe it
  EXPECT_EQ(Input(AudioFrame(0, 0x200000 - 12)), 0);  // audio has no entry
  EXPECT_EQ(cache_.QueuedSlots().size(), 2u);
}

TEST_F(FrameCacheTest, OneRunFillsToTheLastByteThenWrapsStrictlyBeforeTheOldest) {
  // C = 512000, L = 200000: 2L <= C < 3L.
  const uint32_t L = 200000;
  ASSERT_EQ(Input(Video(L, 1)), 0);
  // The two frames now end at 400000. The 112000 bytes behind them are too few for a third, so the
  // next input has to turn back to the start.
  ASSERT_EQ(Input(Video(L, 2)), 0);
  // L - 1 discards the first only and wraps to 0 behind the second.
  ASSERT_EQ(Input(Video(L - 1, 3)), 0);
  EXPECT_EQ(Layout(), (std::vector<Placed>{{L, 1, L}, {0, 0, L - 1}}));

  CEvent otherWake;
  CFrameCache other(otherWake);
  // The temporary record dies at the end of the statement, so the cache must have copied it by
  // then.
  ASSERT_EQ(other.InputFrame(Video(L).data(), L, 0), 0);
  ASSERT_EQ(other.InputFrame(Video(L).data(), L, 0), 0);
  // L itself is not less than the second's offset L: both go.
  ASSERT_EQ(other.InputFrame(Video(L).data(), L, 0), 0);
  ASSERT_EQ(other.QueuedSlots().size(), 1u);
  EXPECT_EQ(other.QueuedSlots()[0].offset, 0u);
  // With both frames gone the cache is empty, and placement begins again at 0 in lap 1 instead of
  // counting as a wrap.
  EXPECT_EQ(other.QueuedSlots()[0].lap, 1);

  // A run may end exactly at the capacity.
  CEvent thirdWake;
  CFrameCache third(thirdWake);
  ASSERT_EQ(third.InputFrame(Video(L).data(), L, 0), 0);
  // 200000 + 312000 is exactly 512000. At the end of the buffer the limit is inclusive, unlike the
  // limit before the oldest frame.
  ASSERT_EQ(third.InputFrame(Video(512000 - L).data(), 512000 - L, 0), 0);
  EXPECT_EQ(third.QueuedSlots().size(), 2u);
}

TEST_F(FrameCacheTest, WrappedStateNeedsRoomStrictlyBeforeTheOldest) {
  for (uint32_t last : {100000u, 99999u}) {
    ASSERT_EQ(cache_.SetCacheBufferSize(512000), 0);  // fresh and empty
    ASSERT_EQ(Input(Video(200000, 1)), 0);            // A @0
    ASSERT_EQ(Input(Video(200000, 2)), 0);            // B @200000
    ASSERT_EQ(Input(Video(100000, 3)), 0);            // C @400000
    ASSERT_EQ(Input(Video(100000, 4)), 0);            // A goes, D @0 in the next lap
    ASSERT_EQ(Layout(),
              (std::vector<Placed>{{200000, 1, 200000}, {400000, 1, 100000}, {0, 0, 100000}}));
    // E would end exactly at B's offset with 100000: B is discarded.
    ASSERT_EQ(Input(Video(last, 5)), 0);
    std::vector<Placed> expected = {
        {200000, 1, 200000}, {400000, 1, 100000}, {0, 0, 100000}, {100000, 0, last}};
    if (last == 100000) expected.erase(expected.begin());
    EXPECT_EQ(Layout(), expected) << "E of " << last;
  }
}

TEST_F(FrameCacheTest, TakesOldestFirstAndAnEmptyCacheRestartsAtZero) {
  const Bytes a = KeyFrame(1, 700);
  const Bytes b = AudioFrame(1, 40);
  const Bytes c = PFrame(2, 90);
  ASSERT_EQ(Input(a, 7), 0);
  ASSERT_EQ(Input(b, 0x1234), 0);
  ASSERT_EQ(Input(c, 9), 0);
  uint32_t param = 0;
  EXPECT_EQ(Take(&param), a);
  EXPECT_EQ(param, 7u);
  // The last parameter is recorded when a frame is taken, not when it is queued: 9 is already
  // waiting in the cache at this point.
  EXPECT_EQ(cache_.lastVideoParam(), 7u);
  EXPECT_EQ(cache_.lastAudioParam(), 0u);
  EXPECT_EQ(Take(&param), b);
  EXPECT_EQ(cache_.lastVideoParam(), 7u);  // audio changes only the audio value
  EXPECT_EQ(cache_.lastAudioParam(), 0x1234u);
  EXPECT_EQ(Take(&param), c);
  EXPECT_EQ(cache_.lastVideoParam(), 9u);
  EXPECT_EQ(cache_.lastAudioParam(), 0x1234u);
  EXPECT_TRUE(Take().empty());

  ASSERT_EQ(Input(c), 0);
  // The three earlier records filled 712 + 52 + 102 = 866 bytes, yet the next one lands at 0
  // because the cache had run empty.
  EXPECT_EQ(Layout(), (std::vector<Placed>{{0, 1, 102}}));
}

TEST_F(FrameCacheTest, ScratchGrowsForALargeFrameAndResizingResetsIt) {
  EXPECT_EQ(cache_.scratchSize(), 51200);
  ASSERT_EQ(Input(Video(51200)), 0);
  ASSERT_FALSE(Take().empty());
  EXPECT_EQ(cache_.scratchSize(), 51200);
  const Bytes big = Video(60000, 3);
  ASSERT_EQ(Input(big), 0);
  EXPECT_EQ(Take(), big);
  // Growth leaves 100 bytes to spare: 60000 becomes 60100. A frame of exactly 51200 still fitted
  // without growing.
  EXPECT_EQ(cache_.scratchSize(), 60100);

  // The frame in hand stays readable until the next take, resize or not.
  ASSERT_EQ(Input(big), 0);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t param = 0;
  ASSERT_TRUE(cache_.TakeFrame(&data, &length, &param));
  ASSERT_EQ(Input(big), 0);
  // The scratch size drops back while data is still in use, so the old bytes have to be kept alive
  // past the resize.
  ASSERT_EQ(cache_.SetCacheBufferSize(512000), 0);
  EXPECT_EQ(cache_.scratchSize(), 51200);
  EXPECT_EQ(Bytes(data, data + length), big);
  EXPECT_TRUE(cache_.QueuedSlots().empty());  // resizing dropped the queued frame
}

// A request below the current capacity succeeds without doing anything. An equal or larger one
// installs an empty buffer, so the queued frames are lost.
TEST_F(FrameCacheTest, ResizingNeverShrinksAndEqualSizeStartsAfresh) {
  ASSERT_EQ(Input(Video(1000)), 0);
  EXPECT_EQ(cache_.SetCacheBufferSize(1000), 0);
  EXPECT_EQ(cache_.capacity(), 512000);
  EXPECT_EQ(cache_.QueuedSlots().size(), 1u);  // nothing replaced, nothing lost
  EXPECT_EQ(cache_.SetCacheBufferSize(-1), 0);
  EXPECT_EQ(cache_.QueuedSlots().size(), 1u);

  EXPECT_EQ(cache_.SetCacheBufferSize(512000), 0);
  EXPECT_EQ(cache_.capacity(), 512000);
  EXPECT_TRUE(cache_.QueuedSlots().empty());

  EXPECT_EQ(cache_.SetCacheBufferSize(1024000), 0);
  EXPECT_EQ(cache_.capacity(), 1024000);
  EXPECT_EQ(Input(Video(1024000)), 0);
  EXPECT_EQ(cache_.SetCacheBufferSize(600000), 0);
  EXPECT_EQ(cache_.capacity(), 1024000);
}

// The cache's pages get their memory when it is sized: filling a fresh
// 64 MiB cache takes no page fault in the host's thread (without that, one
// per 4 KiB page, or one per 2 MiB where huge pages are granted).
TEST_F(FrameCacheTest, FillingASizedCacheTakesNoPageFault) {
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers fault in shadow memory of their own for every first touch.
  GTEST_SKIP() << "counts this thread's page faults (Linux, no sanitizer)";
#else
  constexpr int32_t kCapacity = 64 << 20;
  constexpr uint32_t kFrame = 256 * 1024;
  ASSERT_EQ(cache_.SetCacheBufferSize(kCapacity), 0);
  const Bytes frame = Video(kFrame);
  const size_t frames = kCapacity / kFrame - 1;
  // The descriptors' room, grown before counting.
  for (size_t i = 0; i < frames; ++i) ASSERT_EQ(Input(frame), 0);
  ASSERT_EQ(cache_.SetCacheBufferSize(kCapacity), 0);
  cache_.WaitForPages();
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(Input(frame), 0);
  struct rusage before {};
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
  for (size_t i = 4; i < frames; ++i) ASSERT_EQ(Input(frame), 0);
  struct rusage after {};
  ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
  EXPECT_EQ(cache_.QueuedSlots().size(), frames);
  EXPECT_LE(after.ru_minflt - before.ru_minflt, 4) << "the copies faulted in the cache's pages";
#endif
}

// The pages beyond the first are given their memory on a thread of the
// cache's own while the host copies frames in: no byte of a frame copied
// in meanwhile changes, and sizing again or destroying the cache stops
// that thread first.
TEST_F(FrameCacheTest, FramesCopiedInWhileTheCacheGetsItsPagesStayWhole) {
  constexpr int32_t kCapacity = 96 << 20;
  constexpr uint32_t kFrame = 512 * 1024;
  const size_t frames = kCapacity / kFrame - 1;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(cache_.SetCacheBufferSize(kCapacity), 0);
    for (size_t i = 0; i < frames; ++i) {
      Bytes frame = Video(kFrame, static_cast<uint32_t>(i));
      for (size_t b = 12; b < frame.size(); b += 97) frame[b] = static_cast<uint8_t>(i * 31 + b);
      ASSERT_EQ(Input(frame), 0);
    }
    for (size_t i = 0; i < frames; ++i) {
      Bytes expected = Video(kFrame, static_cast<uint32_t>(i));
      for (size_t b = 12; b < expected.size(); b += 97) {
        expected[b] = static_cast<uint8_t>(i * 31 + b);
      }
      ASSERT_EQ(Take(), expected) << "frame " << i << ", round " << round;
    }
  }
  // Sized and at once sized again, then destroyed while its pages come.
  ASSERT_EQ(cache_.SetCacheBufferSize(kCapacity), 0);
  ASSERT_EQ(cache_.SetCacheBufferSize(kCapacity), 0);
  CEvent wake;
  auto other = std::make_unique<CFrameCache>(wake);
  ASSERT_EQ(other->SetCacheBufferSize(kCapacity), 0);
  other.reset();
}

TEST_F(FrameCacheTest, ResetsTheWakeOnlyWhenEmptyAndStillIdle) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t param = 0;
  ASSERT_EQ(Input(PFrame(1)), 0);
  EXPECT_TRUE(cache_.TakeFrameOrIdle(&data, &length, &param, [] { return true; }));
  // A successful wait does not consume the signal: this check and the next both rest on the single
  // Input above.
  EXPECT_TRUE(wake_.WaitFor(0));  // a frame was taken: the event stays
  EXPECT_FALSE(cache_.TakeFrameOrIdle(&data, &length, &param, [] { return false; }));
  EXPECT_TRUE(wake_.WaitFor(0));  // no longer idle: the event stays
  EXPECT_FALSE(cache_.TakeFrameOrIdle(&data, &length, &param, [] { return true; }));
  EXPECT_FALSE(wake_.WaitFor(0));
  cache_.Wake();
  // The condition is false, so the signal raised by Wake must survive.
  cache_.ResetWakeIf([] { return false; });
  EXPECT_TRUE(wake_.WaitFor(0));
}

TEST_F(FrameCacheTest, ReservedFramesAreHandedOutInPlaceAndReleasedInOrder) {
  const Bytes a = KeyFrame(1, 700);
  const Bytes b = AudioFrame(1, 40);
  const Bytes c = PFrame(2, 90);
  ASSERT_EQ(Input(a, 7), 0);
  ASSERT_EQ(Input(b, 0x1234), 0);
  ASSERT_EQ(Input(c, 9), 0);
  const std::vector<Placed> layout = Layout();

  // The budget bounds the bytes handed out, but the first frame always goes.
  std::vector<ReservedFrame> out;
  // The first frame is 712 bytes long, far over the budget of 1, but refusing it would leave the
  // consumer stuck.
  EXPECT_EQ(cache_.ReserveFrames(out, 1, [] { return true; }), 1u);
  // Every reservation is closed by a release, even when nothing was consumed; zero puts the frames
  // back in the queue as they were.
  cache_.ReleaseFrames(0);
  EXPECT_EQ(Layout(), layout);  // nothing consumed, nothing moved

  out.clear();
  ASSERT_EQ(cache_.ReserveFrames(out, 1 << 20, [] { return true; }), 3u);
  EXPECT_EQ(Bytes(out[0].data, out[0].data + out[0].length), a);
  EXPECT_EQ(Bytes(out[1].data, out[1].data + out[1].length), b);
  EXPECT_EQ(out[2].param, 9u);
  // While handed out nothing else is taken, and the frames stay queued.
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t param = 0;
  EXPECT_FALSE(cache_.TakeFrame(&data, &length, &param));
  EXPECT_EQ(Layout(), layout);

  cache_.ReleaseFrames(2);
  // Releasing counts as taking for the last parameters. The third frame was handed out but not
  // consumed, so its 9 does not appear yet.
  EXPECT_EQ(cache_.lastVideoParam(), 7u);
  EXPECT_EQ(cache_.lastAudioParam(), 0x1234u);
  // The remaining frame keeps its place at offset 764, behind 712 + 52 bytes.
  EXPECT_EQ(Layout(), (std::vector<Placed>{layout[2]}));
  EXPECT_EQ(Take(&param), c);

  // Nothing queued: the wake is reset only when still idle.
  out.clear();
  EXPECT_EQ(cache_.ReserveFrames(out, 1 << 20, [] { return false; }), 0u);
  EXPECT_TRUE(wake_.WaitFor(0));
  EXPECT_EQ(cache_.ReserveFrames(out, 1 << 20, [] { return true; }), 0u);
  EXPECT_FALSE(wake_.WaitFor(0));
}

TEST_F(FrameCacheTest, AFrameThatNeedsTheRoomOfReservedFramesWaitsForTheirRelease) {
  ASSERT_EQ(Input(Video(300000), 1), 0);
  std::vector<ReservedFrame> out;
  ASSERT_EQ(cache_.ReserveFrames(out, 1 << 20, [] { return true; }), 1u);
  // Room for this one only by discarding the reserved frame.
  const Bytes big = Video(400000, 5);
  std::atomic<bool> queued{false};
  test::CTestThread host([&] {
    EXPECT_EQ(Input(big, 2), 0);
    queued = true;
  });
  // Gives the host time to reach the blocking call. A slow start cannot fail the test, since
  // queued is then still false.
  SleepMs(50);
  EXPECT_FALSE(queued.load());
  cache_.ReleaseFrames(0);  // handed back unconsumed: now it may be discarded
  host.Join();
  // The old frame was discarded once it was handed back, so the new one starts at 0 in an empty
  // cache.
  EXPECT_EQ(Layout(), (std::vector<Placed>{{0, 1, 400000}}));
  EXPECT_EQ(Take(), big);
}

// Several hosts queue at once while frames are taken and reserved: every
// frame that comes out is whole, and each host's frames come out in order.
TEST_F(FrameCacheTest, ConcurrentHostsNeverTearAFrame) {
  constexpr uint32_t kHosts = 4;
  constexpr uint32_t kFrames = 2000;
  std::vector<std::unique_ptr<test::CTestThread>> hosts;
  for (uint32_t h = 0; h < kHosts; ++h) {
    // h is captured by value because the loop goes on changing it while the thread runs.
    hosts.push_back(std::make_unique<test::CTestThread>([&, h] {
      for (uint32_t n = 0; n < kFrames; ++n) {
        // The number encodes the host, so frame 4005 is number 5 of host 2. Sizes vary to make
        // wraps fall at different places.
        const Bytes frame = PFrame(h * kFrames + n, 500 + (n * 37) % 4000);
        EXPECT_EQ(Input(frame, h), 0);
      }
    }));
  }
  // Starts below zero so that frame 0 of host 0 counts as newer.
  std::vector<int64_t> lastSeen(kHosts, -1);
  auto check = [&](const uint8_t* data, uint32_t length, uint32_t param) {
    const uint32_t frameNo = LoadLe32(data + 8);
    // Must come first, as param indexes lastSeen below.
    ASSERT_LT(param, kHosts);
    EXPECT_EQ(frameNo / kFrames, param);
    // The expected record is rebuilt from its number alone, so bytes mixed in from another frame
    // show up.
    EXPECT_EQ(Bytes(data, data + length), PFrame(frameNo, length - 12));
    // Greater, not next in line: frames may be discarded when the cache is full, which leaves
    // gaps.
    EXPECT_GT(static_cast<int64_t>(frameNo), lastSeen[param]);
    lastSeen[param] = frameNo;
  };
  std::atomic<bool> done{false};
  // Joining in a separate thread leaves this one free to drain the cache while the hosts still
  // write.
  test::CTestThread joiner([&] {
    for (auto& t : hosts) t->Join();
    done = true;
  });
  // done is read before HasFrames. Once it is true no host can queue again, so an empty cache is
  // then final.
  for (int round = 0; !done || cache_.HasFrames(); ++round) {
    if (round % 2 == 0) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      uint32_t param = 0;
      if (cache_.TakeFrame(&data, &length, &param)) check(data, length, param);
    } else {
      std::vector<ReservedFrame> out;
      cache_.ReserveFrames(out, 64 * 1024, [] { return false; });
      for (const ReservedFrame& f : out) check(f.data, f.length, f.param);
      // Released only after the checks, since the data lies in the buffer itself and the hosts may
      // overwrite it from here on.
      cache_.ReleaseFrames(out.size());
    }
  }
  joiner.Join();
}

TEST(SlotRing, StaysFirstInFirstOutAcrossGrowthAndWrapAround) {
  CSlotRing ring;
  uint32_t pushed = 0;
  uint32_t popped = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i) {
      // Room is made in a separate step before push_back.
      ring.ReserveOne();
      CacheSlot slot;
      slot.offset = pushed++;
      ring.push_back(slot);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(ring.front().offset, popped++);
      ring.pop_front();
    }
    ASSERT_EQ(ring.back().offset, pushed - 1);
  }
  // Each round adds three and removes two, so the ring grows by one a round and ends with 600 -
  // 400 = 200 slots, while its front keeps moving.
  EXPECT_EQ(ring.size(), pushed - popped);
}

}  // namespace
}  // namespace jq
