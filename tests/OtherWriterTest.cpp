// A program that writes a file without this library's lock (another
// recorder, a copy in progress) holds it open for writing in another
// process: a repair of that file stays in memory.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "JQReadWriterSDK.h"
#include "platform/File.h"
#include "support/ContainerImage.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;

// A child process that holds `path` open with `flags` (and no lock) until
// the holder is destroyed.
class Holder {
 public:
  Holder(const std::string& path, int flags) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), flags);
      const char answer = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
      char byte;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    if (pid < 0) {
      ::close(ready[0]);
      ::close(release[1]);
      return;
    }
    pid_ = pid;
    release_ = release[1];
    char answer = 'n';
    holding_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool holding() const { return holding_; }
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

TEST(OtherWriterTest, SeesAnotherProcessHoldingTheFileForWritingOnly) {
  test::TempDir dir;
  const std::string path = dir.File("held.mp6");
  EXPECT_FALSE(OtherProcessWrites(path));  // no such file
  test::WriteFileBytes(path, Bytes(100, 0));
  EXPECT_FALSE(OtherProcessWrites(path));
  {
    // This process's own descriptors are not looked at: its writers take
    // the claim.
    const int own = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(own, 0);
    EXPECT_FALSE(OtherProcessWrites(path));
    ::close(own);
  }
  {
    Holder reader(path, O_RDONLY);
    ASSERT_TRUE(reader.holding());
    EXPECT_FALSE(OtherProcessWrites(path)) << "a reader is no writer";
  }
  for (int flags : {O_RDWR, O_WRONLY, O_WRONLY | O_APPEND}) {
    Holder writer(path, flags);
    ASSERT_TRUE(writer.holding());
    EXPECT_TRUE(OtherProcessWrites(path)) << flags;
    // A hard link is the same file under another name.
    const std::string link = dir.File("link.mp6");
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    EXPECT_TRUE(OtherProcessWrites(link));
    ::unlink(link.c_str());
    writer.Release();
    EXPECT_FALSE(OtherProcessWrites(path)) << flags;
  }
}

// An unfinished file held by a plain open(O_RDWR) in another process: the
// open repairs it in memory and delivers its frames, the file and its
// sidecar stay as they are; once the other process is gone, the next open
// writes the repair back.
TEST(OtherWriterTest, PlainWriterInAnotherProcessKeepsTheRepairInMemory) {
  test::ContainerImage image;
  image.AddFrames(30);
  test::TempDir dir;
  const std::string path = dir.File("rec.mp6");
  const std::string sidecar = dir.File("rec.idx0");
  const Bytes unfinished = image.Unfinished();
  const Bytes sidecarBytes = image.Sidecar(20);
  test::WriteFileBytes(path, unfinished);
  test::WriteFileBytes(sidecar, sidecarBytes);

  auto openAndCount = [&](uint32_t* frames) {
    JQReaderHandle reader = JQFile_InitReader();
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    const int32_t opened = JQFile_OpenFile(reader, paths, 1, &seconds);
    *frames = 0;
    FrameInfo info{};
    while (opened == 0 && JQFile_GetNextFrame(reader, &info) == 0) ++*frames;
    JQFile_ReleaseReader(reader);
    return opened;
  };

  Holder other(path, O_RDWR);
  ASSERT_TRUE(other.holding());
  uint32_t frames = 0;
  ASSERT_EQ(openAndCount(&frames), 0);
  EXPECT_EQ(frames, 30u);
  EXPECT_EQ(test::ReadFileBytes(path), unfinished);
  EXPECT_EQ(test::ReadFileBytes(sidecar), sidecarBytes);

  other.Release();
  ASSERT_EQ(openAndCount(&frames), 0);
  EXPECT_EQ(frames, 30u);
  const Bytes repaired = test::ReadFileBytes(path);
  ASSERT_GE(repaired.size(), 80u);
  EXPECT_NE(test::GetLe64(repaired, 56), 0u) << "written back once nobody writes";
  EXPECT_FALSE(test::FileExists(sidecar));
}

}  // namespace
}  // namespace jq

#endif  // __linux__
