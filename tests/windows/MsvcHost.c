/* A host built the way the Microsoft toolchain builds one: compiled for the
   i686-pc-windows-msvc target (that toolchain's record layout and calling
   conventions) and linked by lld-link against JQReadWriterSDK.lib with the
   32-bit defaults (/SAFESEH), without a C runtime. It references all 22
   functions through the import library, records a file in the current
   folder and plays it back. Exit code 0 when every check passed, else the
   line of the first failed check. */
#include <stddef.h>

#include "JQReadWriterSDK.h"

/* The layout is checked while compiling, so a header or target that lays the records out
   differently stops the build before any call can go wrong. */
_Static_assert(sizeof(FrameInfo) == 24, "FrameInfo is 24 bytes");
/* The data address at offset 16 is followed directly by the request at 20, which holds only where
   pointers take four bytes. */
_Static_assert(offsetof(FrameInfo, timestampMs) == 4 && offsetof(FrameInfo, length) == 8 &&
                   offsetof(FrameInfo, streamParam) == 12 && offsetof(FrameInfo, data) == 16 &&
                   offsetof(FrameInfo, request) == 20 && offsetof(FrameInfo, status) == 22,
               "FrameInfo field offsets");
_Static_assert(sizeof(WriteInfo) == 16, "WriteInfo is 16 bytes");

/* What the compiler may call without a C runtime. */
int _fltused = 0;
/* The volatile pointer keeps the compiler from recognizing the loop as a memory fill and replacing
   it with a call to memset, which would then call itself without end. */
void *memset(void *to, int value, size_t count) {
  volatile unsigned char *p = (volatile unsigned char *)to;
  while (count-- > 0) *p++ = (unsigned char)value;
  return to;
}

/* Returns from the enclosing function at the first failure, so it suits HostMain but not the
   callback, where the line number would go back to the library instead. */
#define CHECK(cond)               \
  do {                            \
    if (!(cond)) return __LINE__; \
  } while (0)

/* Shared between the callback and the wait loop in HostMain: 0 while recording, then 2 for closed
   or a negative failure status. */
static int32_t closedStatus = 0;

static int32_t JQ_CALL OnWriteFile(const char *name, int32_t status, const WriteInfo *info,
                                   uintptr_t user) {
  (void)name;
  (void)info;
  (void)user;
  /* The release store pairs with the acquire load in the wait loop, so the host sees the final
     status even if the callback runs on another thread. The opening report, status 1, is ignored. */
  if (status == 2 || status < 0) __atomic_store_n(&closedStatus, status, __ATOMIC_RELEASE);
  return 0;
}

static uint8_t frame[12 + 1000];
static FrameInfo rec;

/* Fills the one static buffer, so each call replaces the previous record; it must be passed to the
   writer before the next one is built. */
static void MakeFrame(uint8_t type, uint32_t frameNo, uint32_t payload) {
  uint32_t i;
  frame[0] = 0;
  frame[1] = 0;
  frame[2] = 1;
  frame[3] = type;
  for (i = 0; i < 4; ++i) frame[4 + i] = (uint8_t)(payload >> (8 * i));
  for (i = 0; i < 4; ++i) frame[8 + i] = (uint8_t)(frameNo >> (8 * i));
  for (i = 0; i < payload; ++i) frame[12 + i] = (uint8_t)(frameNo + i);
}

/* Tests the null handles first, then records, waits for the close and reads the file back. Each
   stage needs the one before it, so the first failure ends the run. */
int __stdcall HostMain(void) {
  static const char *const paths[1] = {"msvc-host.mp6"};
  JQWriterHandle writer;
  JQReaderHandle reader;
  WriteInfo info;
  uint32_t n, seconds = 0, durationMs = 0, size = 0, flag = 9, position = 0;
  uint32_t spin;
  uint8_t type = 0;
  uintptr_t data = 0;
  uint32_t length = 0, param = 0, timestamp = 0;
  int frames = 0;

  /* Every function with a null handle: -1, and no harm done. */
  CHECK(JQFile_ReleaseReader(NULL) == -1);
  CHECK(JQFile_OpenFile(NULL, paths, 1, &seconds) == -1);
  CHECK(JQFile_CloseFile(NULL) == -1);
  CHECK(JQFile_GetFileInfo(NULL, &durationMs, &size) == -1);
  CHECK(JQFile_GetFilePal(NULL, &flag) == -1);
  CHECK(JQFile_GetNextFrame(NULL, &rec) == -1);
  CHECK(JQFile_GetNextFrame2(NULL, &type, &data, &length, &param, &timestamp) == -1);
  CHECK(JQFile_GetPosition(NULL, &position) == -1);
  CHECK(JQFile_SetPosition(NULL, 50.0f) == -1);
  CHECK(JQFile_SeekToSecond(NULL, 1) == -1);
  CHECK(JQFile_SetLoop(NULL, 1) == -1);
  CHECK(JQFile_SetReadOrder(NULL, 1) == -1);
  CHECK(JQFile_SetReadKeyFrame(NULL, 1) == -1);
  CHECK(JQFile_ReleaseWriter(NULL) == -1);
  CHECK(JQFile_SetCacheBufferSize(NULL, 1 << 20) == -1);
  CHECK(JQFile_RegWriteFileCB(NULL, OnWriteFile, 0) == -1);
  CHECK(JQFile_StartWrite(NULL, paths[0]) == -1);
  CHECK(JQFile_InputFrame(NULL, frame, 12, 1) == -1);
  CHECK(JQFile_GetWriteInfo(NULL, &info) == -1);
  CHECK(JQFile_StopWrite(NULL) == -1);

  /* 50 frames at 25 per second, a key frame every 25. */
  writer = JQFile_InitWriter();
  CHECK(writer != NULL);
  CHECK(JQFile_RegWriteFileCB(writer, OnWriteFile, 0) == 0);
  CHECK(JQFile_StartWrite(writer, paths[0]) == 0);
  for (n = 0; n < 50; ++n) {
    /* The lengths passed on include the 12-byte header: 1000 payload bytes give 1012 and 100 give
       112. */
    MakeFrame(n % 25 == 0 ? 14 : 11, n, n % 25 == 0 ? 1000 : 100);
    CHECK(JQFile_InputFrame(writer, frame, n % 25 == 0 ? 1012 : 112, 1) == 0);
  }
  CHECK(JQFile_StopWrite(writer) == 0);
  /* There is no sleep here, so the wait is bounded by a count of turns, not by time; the pause
     instruction eases the load of spinning. */
  for (spin = 0; spin < 2000000000u && __atomic_load_n(&closedStatus, __ATOMIC_ACQUIRE) == 0;
       ++spin) {
    __builtin_ia32_pause();
  }
  /* Catches both bad outcomes: 0 when the wait ran out and a negative value when the writer
     failed. */
  CHECK(closedStatus == 2);
  CHECK(JQFile_ReleaseWriter(writer) == 0);

  reader = JQFile_InitReader();
  CHECK(reader != NULL);
  CHECK(JQFile_OpenFile(reader, paths, 1, &seconds) == 0);
  CHECK(seconds == 2);
  CHECK(JQFile_GetFileInfo(reader, &durationMs, &size) == 0);
  CHECK(durationMs == 2000);
  /* Adds up to 80 + 2024 + 5376 + 400 = 7880 bytes, with an eight-byte index entry for each of the
     50 frames. */
  CHECK(size == 80 + 2 * 1012 + 48 * 112 + 50 * 8);
  CHECK(JQFile_GetFilePal(reader, &flag) == 0 && flag == 0);
  /* Looping is turned off before the read loop, which ends only on a nonzero result. */
  CHECK(JQFile_SetLoop(reader, 0) == 0);
  CHECK(JQFile_SetReadOrder(reader, 1) == 0);
  CHECK(JQFile_SetReadKeyFrame(reader, 0) == 0);
  /* Any nonzero result ends the loop, whether end or error; the frame count after it tells a full
     playback from one that stopped early. */
  while (JQFile_GetNextFrame(reader, &rec) == 0) {
    CHECK(rec.type == (frames % 25 == 0 ? 14 : 11));
    CHECK(rec.timestampMs == (uint32_t)frames * 40u);
    CHECK(rec.length == (frames % 25 == 0 ? 1012u : 112u));
    CHECK(rec.streamParam == 1);
    CHECK(rec.data[3] == rec.type && rec.data[12] == (uint8_t)frames);
    ++frames;
  }
  CHECK(frames == 50);
  CHECK(JQFile_GetPosition(reader, &position) == 0 && position == 49 * 40);
  /* Second 1 is frame 25, the second key frame, so the seek must land exactly on 1000 ms. */
  CHECK(JQFile_SeekToSecond(reader, 1) == 0);
  CHECK(JQFile_GetNextFrame2(reader, &type, &data, &length, &param, &timestamp) == 0);
  CHECK(type == 14 && length == 1012 && param == 1 && timestamp == 1000 && data != 0);
  /* Position 0 returns to the start: the next read must give the first key frame at time 0,
     whatever the seek before it did. */
  CHECK(JQFile_SetPosition(reader, 0.0f) == 0);
  CHECK(JQFile_GetNextFrame(reader, &rec) == 0 && rec.type == 14 && rec.timestampMs == 0);
  CHECK(JQFile_CloseFile(reader) == 0);
  CHECK(JQFile_ReleaseReader(reader) == 0);
  return 0;
}
