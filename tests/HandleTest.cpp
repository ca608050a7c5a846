/*
 * Tests that handles are checked before use, first through the exported reader and writer
 * functions, then on the jq registry directly. The export tests run a handle through two lists of
 * calls and expect -1 when the handle itself is refused and -2 when the reader is live but has no
 * file. The registry tests register plain integers, enter them through CHandleCall and take them
 * back with UnregisterHandle, which yields the object once and null afterwards. The last two tests
 * use several threads, to show that a release waits for running calls and that unrelated
 * registrations do not disturb them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "JQReadWriterSDK.h"
#include "api/HandleRegistry.h"
#include "support/TestThread.h"

namespace {

// Calls every reader function that takes a handle except open, close and
// release; returns the results in order.
std::vector<int32_t> CallReaderFunctions(JQReaderHandle reader) {
  // Scratch outputs: only the return codes are looked at, so a can serve for two outputs of the
  // same JQFile_GetNextFrame2 call.
  uint32_t a = 0, b = 0;
  FrameInfo info = {};
  uint8_t type = 0;
  uintptr_t data = 0;
  // A braced list is evaluated left to right, so the calls run as written and the result at index
  // 3 belongs to JQFile_GetNextFrame2.
  return {
      JQFile_GetFileInfo(reader, &a, &b), JQFile_GetFilePal(reader, &a),
      JQFile_GetNextFrame(reader, &info), JQFile_GetNextFrame2(reader, &type, &data, &a, &b, &a),
      JQFile_GetPosition(reader, &a),     JQFile_SetPosition(reader, 50.0f),
      JQFile_SeekToSecond(reader, 1),     JQFile_SetLoop(reader, 1),
      JQFile_SetReadOrder(reader, 0),     JQFile_SetReadKeyFrame(reader, 1)};
}

std::vector<int32_t> CallWriterFunctions(JQWriterHandle writer) {
  WriteInfo info = {};
  // A bare 12-byte record header: the start code 0, 0, 1, then type 14 for a key frame, with no
  // payload. JQFile_InputFrame also answers -1 for a bad size such as 0, so the size passed must
  // match the array.
  uint8_t frame[12] = {0, 0, 1, 14};
  return {JQFile_SetCacheBufferSize(writer, 512000), JQFile_RegWriteFileCB(writer, nullptr, 0),
          JQFile_InputFrame(writer, frame, 12, 2), JQFile_GetWriteInfo(writer, &info),
          JQFile_StopWrite(writer)};
}

TEST(Handles, NullIsRefusedEverywhere) {
  for (int32_t result : CallReaderFunctions(nullptr)) EXPECT_EQ(result, -1);
  for (int32_t result : CallWriterFunctions(nullptr)) EXPECT_EQ(result, -1);
  const char* paths[] = {"x"};
  uint32_t seconds;
  EXPECT_EQ(JQFile_OpenFile(nullptr, paths, 1, &seconds), -1);
  EXPECT_EQ(JQFile_CloseFile(nullptr), -1);
  EXPECT_EQ(JQFile_ReleaseReader(nullptr), -1);
  EXPECT_EQ(JQFile_StartWrite(nullptr, "x.mp6"), -1);
  EXPECT_EQ(JQFile_ReleaseWriter(nullptr), -1);
}

// Here -2 means that the handle was accepted but nothing is open. The sweep includes the setters,
// so loop, order and key frame mode cannot be set before an open either. Closing is the exception
// and succeeds with nothing to close.
TEST(Handles, FreshReaderAnswersMinusTwo) {
  JQReaderHandle reader = JQFile_InitReader();
  ASSERT_NE(reader, nullptr);
  for (int32_t result : CallReaderFunctions(reader)) EXPECT_EQ(result, -2);
  EXPECT_EQ(JQFile_CloseFile(reader), 0);
  EXPECT_EQ(JQFile_ReleaseReader(reader), 0);
}

// The order matters: the handles are swapped while both objects are live, so those refusals can
// only come from the kind. The releases that follow must still answer 0, which shows that the
// refused ones took nothing away.
TEST(Handles, ReleasedAndForeignHandlesAreRefused) {
  JQReaderHandle reader = JQFile_InitReader();
  JQWriterHandle writer = JQFile_InitWriter();
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);

  // Each kind handed to the other family.
  auto asReader = reinterpret_cast<JQReaderHandle>(writer);
  auto asWriter = reinterpret_cast<JQWriterHandle>(reader);
  for (int32_t result : CallReaderFunctions(asReader)) EXPECT_EQ(result, -1);
  for (int32_t result : CallWriterFunctions(asWriter)) EXPECT_EQ(result, -1);
  EXPECT_EQ(JQFile_ReleaseReader(asReader), -1);
  EXPECT_EQ(JQFile_ReleaseWriter(asWriter), -1);

  int local = 0;  // not a handle at all
  // An export that cast the value to an object instead of looking it up would read stack memory
  // here.
  EXPECT_EQ(JQFile_CloseFile(reinterpret_cast<JQReaderHandle>(&local)), -1);

  EXPECT_EQ(JQFile_ReleaseReader(reader), 0);
  EXPECT_EQ(JQFile_ReleaseWriter(writer), 0);
  // Stale handles give -1, unlike the -2 of a live reader without a file, and a second release is
  // refused instead of destroying the object twice.
  for (int32_t result : CallReaderFunctions(reader)) EXPECT_EQ(result, -1);
  for (int32_t result : CallWriterFunctions(writer)) EXPECT_EQ(result, -1);
  EXPECT_EQ(JQFile_ReleaseReader(reader), -1);
  EXPECT_EQ(JQFile_ReleaseWriter(writer), -1);
}

TEST(Handles, OpenThatNobodyAcceptsLeavesReaderEmpty) {
  JQReaderHandle reader = JQFile_InitReader();
  const char* paths[] = {"/nonexistent/none.mp6"};
  uint32_t seconds = 0;
  // The handle is good, so a failed open answers -2 and not -1, and the reader goes on answering
  // as if it had never been opened.
  EXPECT_EQ(JQFile_OpenFile(reader, paths, 1, &seconds), -2);
  uint32_t a, b;
  EXPECT_EQ(JQFile_GetFileInfo(reader, &a, &b), -2);
  JQFile_ReleaseReader(reader);
}

TEST(Handles, GetNextFrame2LeavesOutValuesOnFailure) {
  JQReaderHandle reader = JQFile_InitReader();
  // Each output starts with a different marker, so a stray store, even of zero, shows up in the
  // checks below.
  uint8_t type = 0xAA;
  uintptr_t data = 0xBB;
  uint32_t length = 0xCC, param = 0xDD, time = 0xEE;
  EXPECT_EQ(JQFile_GetNextFrame2(reader, &type, &data, &length, &param, &time), -2);
  EXPECT_EQ(type, 0xAA);
  EXPECT_EQ(data, 0xBBu);
  EXPECT_EQ(length, 0xCCu);
  EXPECT_EQ(param, 0xDDu);
  EXPECT_EQ(time, 0xEEu);
  JQFile_ReleaseReader(reader);
}

// Objects that stand for handles in the registry tests; the registry never
// dereferences them.
std::vector<std::unique_ptr<uint64_t>> Objects(size_t count) {
  std::vector<std::unique_ptr<uint64_t>> objects;
  // Every number gets its own allocation, so its address stays the same when the vector grows or
  // is moved; the registry is given these raw addresses.
  for (size_t i = 0; i < count; ++i) objects.push_back(std::make_unique<uint64_t>(i));
  return objects;
}

// The call object lives only inside this function, so nothing stays entered after it returns. That
// matters because a release waits for the calls inside: an entry left behind would block a later
// UnregisterHandle on the same thread.
bool Enters(jq::HandleValue handle, jq::HandleKind kind) {
  jq::CHandleCall call(handle, kind);
  return call.object() != nullptr;
}

TEST(HandleRegistry, HandlesAreNumbersOfTheirOwnKind) {
  using jq::HandleKind;
  auto objects = Objects(1000);  // beyond the first chunk of slots
  std::vector<jq::HandleValue> handles;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Even indexes become readers and odd ones writers, so neighbouring registrations differ in
    // kind.
    handles.push_back(
        jq::RegisterHandle(objects[i].get(), i % 2 ? HandleKind::kWriter : HandleKind::kReader));
    // Zero would look the same as a null handle, which the exports refuse.
    ASSERT_NE(handles.back(), 0u);
    EXPECT_NE(handles.back(), reinterpret_cast<jq::HandleValue>(objects[i].get()));
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    const HandleKind kind = i % 2 ? HandleKind::kWriter : HandleKind::kReader;
    const HandleKind other = i % 2 ? HandleKind::kReader : HandleKind::kWriter;
    // This call stays inside until the end of the iteration. The release with the wrong kind below
    // must therefore return null at once; one with the right kind would wait for this very thread.
    jq::CHandleCall call(handles[i], kind);
    EXPECT_EQ(call.object(), objects[i].get());
    EXPECT_FALSE(Enters(handles[i], other));
    // The object's address is no handle.
    EXPECT_FALSE(Enters(reinterpret_cast<jq::HandleValue>(objects[i].get()), kind));
    EXPECT_EQ(jq::UnregisterHandle(handles[i], other), nullptr);
  }
  // The real releases need a loop of their own, after each call object above has gone.
  for (size_t i = 0; i < objects.size(); ++i) {
    const HandleKind kind = i % 2 ? HandleKind::kWriter : HandleKind::kReader;
    EXPECT_EQ(jq::UnregisterHandle(handles[i], kind), objects[i].get());
    EXPECT_EQ(jq::UnregisterHandle(handles[i], kind), nullptr);
    EXPECT_FALSE(Enters(handles[i], kind));
  }
}

// A slot freed is given out again under a new generation: the old value
// stays refused and never names the new owner.
TEST(HandleRegistry, ReusedSlotsRefuseTheirOldHandles) {
  using jq::HandleKind;
  uint64_t first = 1, later = 2;
  const jq::HandleValue old = jq::RegisterHandle(&first, HandleKind::kReader);
  ASSERT_EQ(jq::UnregisterHandle(old, HandleKind::kReader), &first);
  // Taken after the release, so the old slot is already free and the loop below needs no further
  // one.
  const size_t slots = jq::HandleSlotCount();
  bool reused = false;
  // The registry may hand out other free slots before it comes back to this one, so the loop
  // allows four times the slot count: with 1000 slots, up to 4000 tries.
  for (size_t i = 0; i < 4 * slots && !reused; ++i) {
    const jq::HandleValue handle = jq::RegisterHandle(&later, HandleKind::kReader);
    ASSERT_NE(handle, old);
    // The values differ but the slot is the same, so only the generation tells them apart. The
    // checks below run in this pass too, while the new owner is registered.
    reused = jq::HandleSlotIndex(handle) == jq::HandleSlotIndex(old);
    EXPECT_FALSE(Enters(old, HandleKind::kReader));
    EXPECT_EQ(jq::UnregisterHandle(old, HandleKind::kReader), nullptr);
    EXPECT_TRUE(Enters(handle, HandleKind::kReader));
    // Releasing in each pass keeps at most one of these handles live, so the old slot can come
    // round again and the slot count can stay as it was.
    ASSERT_EQ(jq::UnregisterHandle(handle, HandleKind::kReader), &later);
  }
  EXPECT_TRUE(reused);
  // Churn alone makes no new slots.
  EXPECT_EQ(jq::HandleSlotCount(), slots);
}

// A release waits for the calls inside and lets no new one in meanwhile.
TEST(HandleRegistry, ReleaseWaitsForTheCallsInside) {
  using jq::HandleKind;
  uint64_t object = 7;
  const jq::HandleValue handle = jq::RegisterHandle(&object, HandleKind::kWriter);
  std::atomic<int> inside{0};
  std::atomic<bool> leave{false};
  std::atomic<int> left{0};
  std::vector<std::unique_ptr<jq::test::CTestThread>> callers;
  for (int t = 0; t < 3; ++t) {
    callers.push_back(std::make_unique<jq::test::CTestThread>([&] {
      {
        jq::CHandleCall call(handle, HandleKind::kWriter);
        EXPECT_EQ(call.object(), &object);
        ++inside;
        while (!leave) jq::SleepMs(1);
        // Counted while call is still inside. A release that waits properly therefore finds all 3
        // counted; counting after the scope could let it return with only 2.
        ++left;
      }
    }));
  }
  while (inside < 3) jq::SleepMs(1);
  std::atomic<bool> released{false};
  // Starts at -1 so that a release that never ran cannot pass for a count.
  std::atomic<int> leftWhenReleased{-1};
  jq::test::CTestThread releaser([&] {
    EXPECT_EQ(jq::UnregisterHandle(handle, HandleKind::kWriter), &object);
    leftWhenReleased = left.load();
    released = true;
  });
  // The release has begun once the handle is refused.
  while (Enters(handle, HandleKind::kWriter)) jq::SleepMs(1);
  // Gives a release that fails to wait the time to finish and be noticed. A slow machine cannot
  // make a correct one fail here.
  jq::SleepMs(20);
  EXPECT_FALSE(released);
  // Must come before the join: the releaser waits for the callers, and they stay inside until this
  // is set.
  leave = true;
  releaser.Join();
  EXPECT_EQ(leftWhenReleased.load(), 3);
  EXPECT_FALSE(Enters(handle, HandleKind::kWriter));
}

// Calls on live handles run without the registry's lock while other threads
// register and release handles of their own (new chunks of slots appear
// meanwhile): every call on a handle that stays live enters.
TEST(HandleRegistry, CallsRunWhileOthersRegisterAndRelease) {
  using jq::HandleKind;
  auto stable = Objects(8);
  std::vector<jq::HandleValue> stableHandles;
  for (auto& o : stable) stableHandles.push_back(jq::RegisterHandle(o.get(), HandleKind::kReader));
  std::atomic<bool> stop{false};
  // Mismatches on any thread are added up here and checked once, after all threads have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<jq::test::CTestThread>> threads;
  for (int t = 0; t < 3; ++t) {
    threads.push_back(std::make_unique<jq::test::CTestThread>([&] {
      while (!stop) {
        for (size_t i = 0; i < stable.size(); ++i) {
          jq::CHandleCall call(stableHandles[i], HandleKind::kReader);
          if (call.object() != stable[i].get()) ++wrong;
        }
      }
    }));
  }
  // Two threads of 20 rounds with 200 handles each make 8000 registrations, with up to 400 of them
  // live at once beside the 8 stable ones.
  for (int t = 0; t < 2; ++t) {
    threads.push_back(std::make_unique<jq::test::CTestThread>([&] {
      for (int round = 0; round < 20; ++round) {
        auto churn = Objects(200);
        std::vector<jq::HandleValue> handles;
        for (auto& o : churn) handles.push_back(jq::RegisterHandle(o.get(), HandleKind::kWriter));
        for (size_t i = 0; i < churn.size(); ++i) {
          if (jq::UnregisterHandle(handles[i], HandleKind::kWriter) != churn[i].get()) ++wrong;
        }
      }
    }));
  }
  // Indexes 3 and 4 are the registering threads, pushed after the three callers. They are joined
  // first so that the callers run through all the churn; joining a caller before stop is set would
  // never return.
  threads[3]->Join();
  threads[4]->Join();
  stop = true;
  for (int t = 0; t < 3; ++t) threads[static_cast<size_t>(t)]->Join();
  EXPECT_EQ(wrong.load(), 0);
  // The registry outlives this test, so the handles are taken out before the objects they point to
  // are destroyed.
  for (size_t i = 0; i < stable.size(); ++i) {
    EXPECT_EQ(jq::UnregisterHandle(stableHandles[i], HandleKind::kReader), stable[i].get());
  }
}

}  // namespace
