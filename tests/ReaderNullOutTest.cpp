// The getters of an open file take null for an out-value the host doesn't
// want, on a container file and on a stream list alike.
#include <gtest/gtest.h>

#include <string>

#include "JQReadWriterSDK.h"
#include "support/ContainerImage.h"
#include "support/StreamImage.h"
#include "support/TempDir.h"

namespace jq {
namespace {

// Runs the same calls on a container file and a one-entry stream list, each built with 30 frames
// and read through its own reader. Null calls must return 0, and calls with a real pointer must
// still fill it.
TEST(ReaderNullOut, GettersPassOverNullOutPointers) {
  test::TempDir dir;
  test::ContainerImage container;
  container.AddFrames(30);
  const std::string containerPath = dir.File("a.mp6");
  test::WriteFileBytes(containerPath, container.Finalized());
  const std::string streamPath = dir.File("a.264");
  test::WriteFileBytes(streamPath, test::streams::VideoFrames(0, 30));

  for (const std::string& path : {containerPath, streamPath}) {
    JQReaderHandle reader = JQFile_InitReader();
    ASSERT_NE(reader, nullptr);
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    ASSERT_EQ(JQFile_OpenFile(reader, paths, 1, &seconds), 0) << path;
    FrameInfo frame = {};
    // Two deliveries move the position off zero, so the later check can tell a written position
    // from its initial 0.
    ASSERT_EQ(JQFile_GetNextFrame(reader, &frame), 0);
    ASSERT_EQ(JQFile_GetNextFrame(reader, &frame), 0);

    // Each start value differs from what is expected later; flag starts at 9 because the expected
    // result is 0.
    uint32_t durationMs = 0, size = 0, flag = 9, positionMs = 0;
    EXPECT_EQ(JQFile_GetFileInfo(reader, nullptr, nullptr), 0) << path;
    // One pointer at a time, so a null for one value must not suppress the other.
    EXPECT_EQ(JQFile_GetFileInfo(reader, &durationMs, nullptr), 0);
    EXPECT_EQ(JQFile_GetFileInfo(reader, nullptr, &size), 0);
    EXPECT_GT(durationMs, 0u);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(JQFile_GetFilePal(reader, nullptr), 0);
    EXPECT_EQ(JQFile_GetFilePal(reader, &flag), 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(JQFile_GetPosition(reader, nullptr), 0);
    EXPECT_EQ(JQFile_GetPosition(reader, &positionMs), 0);
    // Position is the time of the last delivered frame: at 40 ms per frame, the first is at 0 and
    // the second at 40.
    EXPECT_EQ(positionMs, 40u);
    EXPECT_EQ(JQFile_ReleaseReader(reader), 0);
  }
}

}  // namespace
}  // namespace jq
