/* A host of the installed library: records a short file through a writer
   handle, plays it back through a reader handle and checks the FrameInfo
   record's layout from the host's side. Built by the consumer projects (CMake
   package, pkg-config) and, for Windows, against the DLL's import libraries.
   Exit 0 when every check passed. */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* mkdtemp, nanosleep */
#endif
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "JQReadWriterSDK.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#include <unistd.h>
#endif

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* The record is six 32-bit words on a 32-bit target; `data` is the fifth. */
_Static_assert(sizeof(void *) != 4 || sizeof(FrameInfo) == 24, "FrameInfo is 24 bytes");
_Static_assert(offsetof(FrameInfo, timestampMs) == 4 && offsetof(FrameInfo, length) == 8 &&
                   offsetof(FrameInfo, streamParam) == 12 && offsetof(FrameInfo, data) == 16,
               "FrameInfo field offsets");
_Static_assert(sizeof(WriteInfo) == 16, "WriteInfo is 16 bytes");

static atomic_int closedStatus;

static int32_t JQ_CALL OnWriteFile(const char *name, int32_t status, const WriteInfo *info,
                                   uintptr_t user) {
  (void)name;
  (void)info;
  (void)user;
  if (status == 2 || status < 0) atomic_store(&closedStatus, status);
  return 0;
}

static void SleepMs(unsigned ms) {
#ifdef _WIN32
  Sleep(ms);
#else
  struct timespec pause;
  pause.tv_sec = 0;
  pause.tv_nsec = (long)ms * 1000000L;
  nanosleep(&pause, NULL);
#endif
}

/* A folder of our own under the system's temporary folder. */
static int MakeTempDir(char *dir, size_t size) {
#ifdef _WIN32
  char base[MAX_PATH];
  DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n >= sizeof base) return 0;
  snprintf(dir, size, "%sjqconsumer.%lu.%lu", base, (unsigned long)GetCurrentProcessId(),
           (unsigned long)GetTickCount());
  return CreateDirectoryA(dir, NULL) != 0;
#else
  const char *base = getenv("TMPDIR");
  snprintf(dir, size, "%s/jqconsumer.XXXXXX", base != NULL && *base != 0 ? base : "/tmp");
  return mkdtemp(dir) != NULL;
#endif
}

static void RemoveTemp(const char *dir, const char *path) {
#ifdef _WIN32
  DeleteFileA(path);
  RemoveDirectoryA(dir);
#else
  unlink(path);
  rmdir(dir);
#endif
}

/* A frame record: start code, type, payload length, frame number, payload. */
static void MakeFrame(uint8_t *out, uint8_t type, uint32_t frameNo, uint32_t payload) {
  uint32_t i;
  out[0] = 0;
  out[1] = 0;
  out[2] = 1;
  out[3] = type;
  for (i = 0; i < 4; ++i) out[4 + i] = (uint8_t)(payload >> (8 * i));
  for (i = 0; i < 4; ++i) out[8 + i] = (uint8_t)(frameNo >> (8 * i));
  for (i = 0; i < payload; ++i) out[12 + i] = (uint8_t)(frameNo + i);
}

int main(void) {
  char dir[512];
  char path[600];
  static uint8_t frame[12 + 2000];
  const char *paths[1];
  uint32_t n, seconds = 0, durationMs = 0, size = 0, flag = 9;
  int i, frames = 0;
  JQWriterHandle writer;
  JQReaderHandle reader;
  /* The record with a guard behind it that the library must leave alone. */
  union {
    FrameInfo info;
    unsigned char bytes[sizeof(FrameInfo) + 16];
  } rec;

  if (!MakeTempDir(dir, sizeof dir)) {
    fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  snprintf(path, sizeof path, "%s/consumer.mp6", dir);

  /* 75 frames at 25 frames per second (type code 1): three seconds. */
  writer = JQFile_InitWriter();
  CHECK(writer != NULL);
  CHECK(JQFile_RegWriteFileCB(writer, OnWriteFile, 0) == 0);
  CHECK(JQFile_StartWrite(writer, path) == 0);
  for (n = 0; n < 75; ++n) {
    int key = n % 25 == 0;
    uint32_t payload = key ? 2000 : 300;
    MakeFrame(frame, key ? 14 : 11, 100 + n, payload);
    CHECK(JQFile_InputFrame(writer, frame, (int32_t)(12 + payload), 1) == 0);
  }
  CHECK(JQFile_StopWrite(writer) == 0);
  for (i = 0; i < 2000 && atomic_load(&closedStatus) == 0; ++i) SleepMs(5);
  CHECK(atomic_load(&closedStatus) == 2);
  CHECK(JQFile_ReleaseWriter(writer) == 0);

  reader = JQFile_InitReader();
  CHECK(reader != NULL);
  paths[0] = path;
  CHECK(JQFile_OpenFile(reader, paths, 1, &seconds) == 0);
  CHECK(JQFile_GetFileInfo(reader, &durationMs, &size) == 0);
  CHECK(JQFile_GetFilePal(reader, &flag) == 0);
  CHECK(flag == 0);
  CHECK(durationMs == 3000);
  CHECK(seconds == 3);
  CHECK(size == 80 + 3 * 2012 + 72 * 312 + 75 * 8);
  for (;;) {
    int32_t result;
    memset(rec.bytes, 0xA5, sizeof rec.bytes);
    rec.info.request = 0;
    result = JQFile_GetNextFrame(reader, &rec.info);
    if (result != 0) {
      CHECK(result == -10); /* the end, nothing else */
      break;
    }
    {
      int key = frames % 25 == 0;
      CHECK(rec.info.type == (key ? 14 : 11));
      CHECK(rec.info.timestampMs == (uint32_t)frames * 40u);
      CHECK(rec.info.length == (key ? 2012u : 312u));
      CHECK(rec.info.streamParam == 1);
      CHECK(rec.info.data != NULL && rec.info.data[2] == 1 && rec.info.data[3] == rec.info.type);
      CHECK(rec.info.data[12] == (uint8_t)(100 + frames)); /* the payload as recorded */
      for (i = (int)sizeof(FrameInfo); i < (int)sizeof rec.bytes; ++i) CHECK(rec.bytes[i] == 0xA5);
    }
    ++frames;
  }
  CHECK(frames == 75);
  CHECK(JQFile_CloseFile(reader) == 0);
  CHECK(JQFile_ReleaseReader(reader) == 0);

  RemoveTemp(dir, path);
  if (failures == 0) printf("consumer: recorded and played %d frames\n", frames);
  return failures == 0 ? 0 : 1;
}
