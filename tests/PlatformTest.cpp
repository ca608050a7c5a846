// The operating system's file system and events, as the readers and the
// writer use them: positions past 4 GiB (the 32-bit build), a shared read
// handle beside a writer, the "nobody writes this file" test.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
#endif

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/posix/PosixDirectStream.h"
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/File.h"
#include "platform/Sync.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;

// An empty file that does not take up the disk space it is extended to.
// Best effort: without the sparse flag the test still holds, only slower.
void CreateSparse(const std::string& path) {
  test::WriteFileBytes(path, {});
#if defined(_WIN32)
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  DWORD unused = 0;
  DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
  CloseHandle(handle);
#endif
}

TEST(PlatformFileTest, PositionsPastFourGiBSurviveEveryCall) {
  test::TempDir dir;
  const std::string path = dir.File("big.264");
  CreateSparse(path);
  CFileSystem& fs = DefaultFileSystem();
  const int64_t at = (int64_t{5} << 30) + 3;  // above 2^32, odd low word
  const Bytes record = {0x00, 0x00, 0x01, 0xFC, 1, 2, 3, 4, 5, 6, 7, 8};
  {
    std::unique_ptr<CStream> out = fs.OpenStream(path, StreamMode::kUpdate);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->Seek(at, SeekFrom::kBegin));
    EXPECT_EQ(out->Tell(), at);
    ASSERT_EQ(out->Write(record.data(), record.size()), record.size());
    EXPECT_EQ(out->Tell(), at + 12);
    ASSERT_TRUE(out->Flush());
  }

  std::unique_ptr<CStream> in = fs.OpenStream(path, StreamMode::kRead);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(in->Seek(0, SeekFrom::kEnd));
  EXPECT_EQ(in->Tell(), at + 12);
  ASSERT_TRUE(in->Seek(-12, SeekFrom::kCurrent));
  EXPECT_EQ(in->Tell(), at);
  Bytes got(12);
  ASSERT_EQ(in->Read(got.data(), got.size()), got.size());
  EXPECT_EQ(got, record);

  std::unique_ptr<CSharedFile> shared = fs.OpenShared(path);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Size(), at + 12);
  Bytes tail(16, 0xEE);
  size_t n = 0;
  ASSERT_TRUE(shared->ReadAt(static_cast<uint64_t>(at) - 4, tail.data(), tail.size(), &n));
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(Bytes(tail.begin() + 4, tail.end()), record);
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 4), Bytes(4, 0));
  // At and past the end: no bytes, no error.
  ASSERT_TRUE(shared->ReadAt(static_cast<uint64_t>(at) + 12, tail.data(), 4, &n));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(shared->ReadAt(uint64_t{1} << 33, tail.data(), 4, &n));
  EXPECT_EQ(n, 0u);
}

// A new file's gather write: hundreds of pieces (more than one system call
// takes, empty ones among them) land whole and in order, and a write cut
// short by the system says how much of the pieces reached the file.
TEST(PlatformFileTest, AGatherWriteLandsWholeAndInOrder) {
  test::TempDir dir;
  const std::string path = dir.File("gather.mp6");
  std::vector<Bytes> pieces;
  Bytes whole;
  for (uint32_t i = 0; i < 700; ++i) {
    Bytes piece(i % 5 == 0 ? 0 : 1 + (i * 37) % 300);
    for (size_t b = 0; b < piece.size(); ++b) piece[b] = static_cast<uint8_t>(i + b);
    whole.insert(whole.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  std::vector<ByteSpan> spans;
  for (const Bytes& piece : pieces) spans.push_back(ByteSpan{piece.data(), piece.size()});
  {
    std::unique_ptr<CStream> out = DefaultFileSystem().OpenStream(path, StreamMode::kCreate);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->WriteGather(spans.data(), spans.size()), whole.size());
    EXPECT_EQ(out->Tell(), static_cast<int64_t>(whole.size()));
    EXPECT_TRUE(out->Close());
  }
  EXPECT_EQ(test::ReadFileBytes(path), whole);

#if !defined(_WIN32)
  // A file size limit cuts the write inside a piece, as a full disk does.
  const size_t limit = whole.size() / 3 + 7;
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  size_t written = 0;
  {
    std::unique_ptr<CStream> out = DefaultFileSystem().OpenStream(path, StreamMode::kCreate);
    if (out) written = out->WriteGather(spans.data(), spans.size());
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(written, limit);
  EXPECT_EQ(test::ReadFileBytes(path), Bytes(whole.begin(), whole.begin() + limit));
#endif
}

#if !defined(_WIN32)
// A gather write the system takes in parts (a signal arriving while the
// call waits, after some of the bytes went): the stream goes on from the
// byte where the system stopped, inside a piece or between two, and retries
// a call that took nothing. A pipe one page large with a reader draining it
// makes every call wait; a signal without restart interrupts it every
// 50 us.
TEST(PlatformFileTest, AGatherWriteTakenInPartsGoesOnWhereTheSystemStopped) {
  std::vector<Bytes> pieces;
  Bytes whole;
  for (uint32_t i = 0; i < 1500; ++i) {
    // Empty, small and large pieces: a call ends between two, in a piece it
    // began in, and in a later one.
    Bytes piece(i % 7 == 0 ? 0 : i % 50 == 1 ? 40000 : 1 + (i * 811) % 3000);
    for (size_t b = 0; b < piece.size(); ++b) piece[b] = static_cast<uint8_t>(i * 3 + b);
    whole.insert(whole.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  std::vector<ByteSpan> spans;
  for (const Bytes& piece : pieces) spans.push_back(ByteSpan{piece.data(), piece.size()});

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
#if defined(F_SETPIPE_SZ)
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
#endif
  static std::atomic<int> signals{0};
  struct sigaction action {};
  action.sa_handler = [](int) { signals.fetch_add(1, std::memory_order_relaxed); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: an interrupted call returns what it took
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  signals = 0;

  Bytes got;
  std::thread reader([&] {
    uint8_t chunk[1000];
    for (;;) {
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
  });
  std::atomic<bool> done{false};
  const pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  size_t written = 0;
  {
    std::unique_ptr<CStream> out = CPosixDirectStream::Adopt(fds[1]);
    if (out) written = out->WriteGather(spans.data(), spans.size());
  }  // closes the pipe's end: the reader sees the end
  done = true;
  interrupter.join();
  reader.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GT(signals.load(), 0);
  EXPECT_EQ(written, whole.size());
  EXPECT_EQ(got.size(), whole.size());
  EXPECT_TRUE(got == whole);
}
#endif

// A recording in progress: the reader opens the file the writer holds, sees
// what the writer has flushed, and the repair's claim is refused while a
// stream writes the file.
TEST(PlatformFileTest, ReaderBesideAWriter) {
  test::TempDir dir;
  const std::string path = dir.File("live.mp6");
  CFileSystem& fs = DefaultFileSystem();
  EXPECT_EQ(fs.OpenForRepair(path), nullptr);  // no such file
  EXPECT_EQ(fs.OpenShared(path), nullptr);

  std::unique_ptr<CStream> writer = fs.OpenStream(path, StreamMode::kCreate);
  ASSERT_NE(writer, nullptr);
  const Bytes first(100, 0x11);
  ASSERT_EQ(writer->Write(first.data(), first.size()), first.size());
  ASSERT_TRUE(writer->Flush());

  std::unique_ptr<CSharedFile> shared = fs.OpenShared(path);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(fs.OpenForRepair(path), nullptr);
  EXPECT_EQ(shared->Size(), 100);

  const Bytes second(50, 0x22);
  ASSERT_EQ(writer->Write(second.data(), second.size()), second.size());
  ASSERT_TRUE(writer->Flush());
  EXPECT_EQ(shared->Size(), 150);
  Bytes got(60);
  size_t n = 0;
  ASSERT_TRUE(shared->ReadAt(90, got.data(), got.size(), &n));
  ASSERT_EQ(n, 60u);
  EXPECT_EQ(got[9], 0x11);
  EXPECT_EQ(got[10], 0x22);

  // An update stream writes too; readers alone do not.
  writer.reset();
  EXPECT_NE(fs.OpenForRepair(path), nullptr);
  std::unique_ptr<CStream> reading = fs.OpenStream(path, StreamMode::kRead);
  ASSERT_NE(reading, nullptr);
  EXPECT_NE(fs.OpenForRepair(path), nullptr);
  std::unique_ptr<CStream> updating = fs.OpenStream(path, StreamMode::kUpdate);
  ASSERT_NE(updating, nullptr);
  EXPECT_EQ(fs.OpenForRepair(path), nullptr);
  updating.reset();
  EXPECT_NE(fs.OpenForRepair(path), nullptr);

  shared.reset();
  reading.reset();
  EXPECT_TRUE(fs.Delete(path));
  EXPECT_FALSE(test::FileExists(path));
  EXPECT_FALSE(fs.Delete(path));
}

// While a repair holds its claim no stream opens the file for writing, and
// a new recording of the name does not truncate it; two repairs exclude
// each other. Reading goes on.
TEST(PlatformFileTest, RepairClaimKeepsWritersOut) {
  test::TempDir dir;
  const std::string path = dir.File("old.mp6");
  test::WriteFileBytes(path, Bytes(300, 0x5A));
  CFileSystem& fs = DefaultFileSystem();

  std::unique_ptr<CStream> repair = fs.OpenForRepair(path);
  ASSERT_NE(repair, nullptr);
  EXPECT_EQ(fs.OpenForRepair(path), nullptr);
  EXPECT_EQ(fs.OpenStream(path, StreamMode::kCreate), nullptr);
  EXPECT_EQ(fs.OpenStream(path, StreamMode::kUpdate), nullptr);
  EXPECT_EQ(test::ReadFileBytes(path).size(), 300u);
  EXPECT_NE(fs.OpenStream(path, StreamMode::kRead), nullptr);
  EXPECT_NE(fs.OpenShared(path), nullptr);

  // The claim's own stream writes and cuts.
  const Bytes tail = {1, 2, 3, 4};
  ASSERT_TRUE(repair->Seek(100, SeekFrom::kBegin));
  ASSERT_EQ(repair->Write(tail.data(), tail.size()), tail.size());
  ASSERT_TRUE(repair->Truncate(104));
  ASSERT_TRUE(repair->Flush());
  repair.reset();
  EXPECT_EQ(test::ReadFileBytes(path).size(), 104u);

  std::unique_ptr<CStream> recorder = fs.OpenStream(path, StreamMode::kCreate);
  ASSERT_NE(recorder, nullptr);
  EXPECT_TRUE(test::ReadFileBytes(path).empty());

  // A second recording of the same name, and a repair, wait for the first;
  // readers do not.
  const Bytes frame = {9, 9, 9};
  ASSERT_EQ(recorder->Write(frame.data(), frame.size()), frame.size());
  ASSERT_TRUE(recorder->Flush());
  EXPECT_EQ(fs.OpenStream(path, StreamMode::kCreate), nullptr);
  EXPECT_EQ(fs.OpenForRepair(path), nullptr);
  EXPECT_EQ(test::ReadFileBytes(path), frame);
  EXPECT_NE(fs.OpenShared(path), nullptr);
}

// Manual reset: a set event releases every wait until it is reset.
TEST(PlatformSyncTest, EventStaysSetUntilReset) {
  CEvent event;
  EXPECT_FALSE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(20));
  event.Set();
  EXPECT_TRUE(event.WaitFor(0));
  event.Wait();
  EXPECT_TRUE(event.WaitFor(0));
  event.Reset();
  EXPECT_FALSE(event.WaitFor(0));

  struct Shared {
    CEvent go;
    CEvent done;
  } shared;
  CThread waiter;
  ASSERT_TRUE(waiter.Start(
      [](void* arg) {
        auto* s = static_cast<Shared*>(arg);
        s->go.Wait();
        s->done.Set();
      },
      &shared));
  EXPECT_TRUE(waiter.Running());
  EXPECT_FALSE(shared.done.WaitFor(20));
  shared.go.Set();
  EXPECT_TRUE(shared.done.WaitFor(20000));
  waiter.Join();
  EXPECT_FALSE(waiter.Running());
}

}  // namespace
}  // namespace jq
