/*
 * Checks how the C interface judges the handles it is given, and the registry behind that
 * judgement. Two helpers run the reader and writer functions in bulk, so that one expected code
 * can be tested across a whole family: -1 for a handle that is refused, -2 for a live reader with
 * nothing open. The registry tests then use plain heap objects in place of handles, because only
 * address and kind count. They cover growth, release, reuse and lookups running beside changes
 * from other threads.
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
  // Throwaway outputs; a is even passed twice in one call, since only the return codes matter
  // here.
  uint32_t a = 0, b = 0;
  FrameInfo info = {};
  uint8_t type = 0;
  uintptr_t data = 0;
  // A braced list is evaluated from left to right, so the results stand in call order.
  return {JQFile_GetFileInfo(reader, &a, &b),
          JQFile_GetFilePal(reader, &a),
          JQFile_GetNextFrame(reader, &info),
          JQFile_GetNextFrame2(reader, &type, &data, &a, &b, &a),
          JQFile_GetPosition(reader, &a),
          JQFile_SetPosition(reader, 50.0f),
          JQFile_SeekToSecond(reader, 1),
          JQFile_SetLoop(reader, 1),
          JQFile_SetReadOrder(reader, 0),
          JQFile_SetReadKeyFrame(reader, 1)};
}

std::vector<int32_t> CallWriterFunctions(JQWriterHandle writer) {
  WriteInfo info = {};
  // A bare header of type 14 with zero length; the tests here expect the handle to be refused
  // whatever the frame holds.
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
  // The calls that the helpers leave out are made one by one.
  EXPECT_EQ(JQFile_OpenFile(nullptr, paths, 1, &seconds), -1);
  EXPECT_EQ(JQFile_CloseFile(nullptr), -1);
  EXPECT_EQ(JQFile_ReleaseReader(nullptr), -1);
  EXPECT_EQ(JQFile_StartWrite(nullptr, "x.mp6"), -1);
  EXPECT_EQ(JQFile_ReleaseWriter(nullptr), -1);
}

// The handle itself is accepted, so the answer is -2 and not -1. Closing with nothing open still
// succeeds.
TEST(Handles, FreshReaderAnswersMinusTwo) {
  JQReaderHandle reader = JQFile_InitReader();
  ASSERT_NE(reader, nullptr);
  for (int32_t result : CallReaderFunctions(reader)) EXPECT_EQ(result, -2);
  EXPECT_EQ(JQFile_CloseFile(reader), 0);
  EXPECT_EQ(JQFile_ReleaseReader(reader), 0);
}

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
  // A release through the other family must fail without touching the object; the proper releases
  // further down still have to return 0.
  EXPECT_EQ(JQFile_ReleaseReader(asReader), -1);
  EXPECT_EQ(JQFile_ReleaseWriter(asWriter), -1);

  int local = 0;  // not a handle at all
  EXPECT_EQ(JQFile_CloseFile(reinterpret_cast<JQReaderHandle>(&local)), -1);

  EXPECT_EQ(JQFile_ReleaseReader(reader), 0);
  EXPECT_EQ(JQFile_ReleaseWriter(writer), 0);
  // The objects are gone, so the refusal has to come from the registry and not from reading
  // through the pointer. Create no handle between release and these calls: it might receive the
  // same address and be accepted.
  for (int32_t result : CallReaderFunctions(reader)) EXPECT_EQ(result, -1);
  for (int32_t result : CallWriterFunctions(writer)) EXPECT_EQ(result, -1);
  EXPECT_EQ(JQFile_ReleaseReader(reader), -1);
  EXPECT_EQ(JQFile_ReleaseWriter(writer), -1);
}

TEST(Handles, OpenThatNobodyAcceptsLeavesReaderEmpty) {
  JQReaderHandle reader = JQFile_InitReader();
  const char* paths[] = {"/nonexistent/none.mp6"};
  uint32_t seconds = 0;
  EXPECT_EQ(JQFile_OpenFile(reader, paths, 1, &seconds), -2);
  uint32_t a, b;
  // -2 instead of -1 shows that the failed open left the handle itself live.
  EXPECT_EQ(JQFile_GetFileInfo(reader, &a, &b), -2);
  JQFile_ReleaseReader(reader);
}

TEST(Handles, GetNextFrame2LeavesOutValuesOnFailure) {
  JQReaderHandle reader = JQFile_InitReader();
  // Distinct starting values reveal any output that is written on the failure path.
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

// Objects that stand for handles in the registry tests: aligned, never
// dereferenced by the registry.
std::vector<std::unique_ptr<uint64_t>> Objects(size_t count) {
  std::vector<std::unique_ptr<uint64_t>> objects;
  // Each object has its own allocation, which gives distinct addresses for as long as the vector
  // lives.
  for (size_t i = 0; i < count; ++i) objects.push_back(std::make_unique<uint64_t>(i));
  return objects;
}

TEST(HandleRegistry, GrowsAndForgetsReleasedHandles) {
  using jq::HandleKind;
  auto objects = Objects(1000);  // far beyond the first table
  // Even positions become readers and odd ones writers; the rest of the test relies on this split.
  for (size_t i = 0; i < objects.size(); ++i) {
    ASSERT_TRUE(jq::RegisterHandle(objects[i].get(), i % 2 ? HandleKind::kWriter : HandleKind::kReader));
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    const HandleKind kind = i % 2 ? HandleKind::kWriter : HandleKind::kReader;
    const HandleKind other = i % 2 ? HandleKind::kReader : HandleKind::kWriter;
    EXPECT_TRUE(jq::IsLiveHandle(objects[i].get(), kind));
    // The address is known, but asking with the other kind must still fail.
    EXPECT_FALSE(jq::IsLiveHandle(objects[i].get(), other));
    // An address inside a live object is no handle.
    EXPECT_FALSE(jq::IsLiveHandle(reinterpret_cast<const uint8_t*>(objects[i].get()) + 1, kind));
  }
  // Release every other one, several rounds of register and release after.
  for (size_t i = 0; i < objects.size(); i += 2) {
    EXPECT_TRUE(jq::UnregisterHandle(objects[i].get(), HandleKind::kReader));
    // A second release of the same handle finds nothing.
    EXPECT_FALSE(jq::UnregisterHandle(objects[i].get(), HandleKind::kReader));
  }
  // The 500 writers stay registered while 1500 short-lived readers come and go, so leftovers of
  // released entries must neither block new ones nor hide old ones.
  for (int round = 0; round < 5; ++round) {
    auto more = Objects(300);
    for (auto& o : more) ASSERT_TRUE(jq::RegisterHandle(o.get(), HandleKind::kReader));
    for (auto& o : more) EXPECT_TRUE(jq::UnregisterHandle(o.get(), HandleKind::kReader));
    // The objects are freed only at the end of the round, so these addresses cannot yet belong to
    // anything else.
    for (auto& o : more) EXPECT_FALSE(jq::IsLiveHandle(o.get(), HandleKind::kReader));
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(jq::IsLiveHandle(objects[i].get(), HandleKind::kWriter), i % 2 == 1);
    if (i % 2 == 1) {
      EXPECT_TRUE(jq::UnregisterHandle(objects[i].get(), HandleKind::kWriter));
    }
  }
}

// Checks on live handles run without the registry's lock while other
// threads register and release handles of their own (the table grows and
// is replaced meanwhile): every check of a handle that stays live holds.
TEST(HandleRegistry, ChecksRunWhileOthersRegisterAndRelease) {
  using jq::HandleKind;
  auto stable = Objects(8);
  for (auto& o : stable) ASSERT_TRUE(jq::RegisterHandle(o.get(), HandleKind::kReader));
  std::atomic<bool> stop{false};
  // Threads count failures here, and the main thread checks the total after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<jq::test::CTestThread>> threads;
  for (int t = 0; t < 3; ++t) {
    threads.push_back(std::make_unique<jq::test::CTestThread>([&] {
      while (!stop) {
        for (auto& o : stable) {
          if (!jq::IsLiveHandle(o.get(), HandleKind::kReader)) ++wrong;
        }
      }
    }));
  }
  for (int t = 0; t < 2; ++t) {
    threads.push_back(std::make_unique<jq::test::CTestThread>([&] {
      for (int round = 0; round < 20; ++round) {
        // Fresh objects each round, separate from the stable ones and from the other thread's, so
        // no two threads register the same address at once.
        auto churn = Objects(200);
        for (auto& o : churn) jq::RegisterHandle(o.get(), HandleKind::kWriter);
        for (auto& o : churn) {
          if (!jq::UnregisterHandle(o.get(), HandleKind::kWriter)) ++wrong;
        }
      }
    }));
  }
  // Entries 0 to 2 check and 3 to 4 register. The registering threads end by themselves and are
  // joined first; the checking ones run until stop is set, so joining them earlier would hang.
  threads[3]->Join();
  threads[4]->Join();
  stop = true;
  for (int t = 0; t < 3; ++t) threads[static_cast<size_t>(t)]->Join();
  EXPECT_EQ(wrong.load(), 0);
  // The registry outlives this test, so the handles must leave it before their objects are freed.
  for (auto& o : stable) EXPECT_TRUE(jq::UnregisterHandle(o.get(), HandleKind::kReader));
}

}  // namespace
