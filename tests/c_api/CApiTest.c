/* A C host: compiles the public header as C and records and plays a file
   through the shared library's exports alone. */
#define _DEFAULT_SOURCE /* mkdtemp */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "JQReadWriterSDK.h"

/* Checks the return codes of refused calls first, then makes a round trip: 50 generated frames go
   through a writer handle into a temporary file and come back through a reader handle. A failed
   check only adds to a shared counter, which main turns into the exit status. The writer's
   callback hands the closing status to the main thread through an atomic access, and the round
   trip polls for it before it releases the writer and opens the file. */
static int failures = 0;

#define EXPECT(cond)                                             \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* Set by the writer thread, read by the main thread. */
static int closedStatus = 0;

static int32_t JQ_CALL OnWriteFile(const char *name, int32_t status, const WriteInfo *info,
                                   uintptr_t user) {
  (void)name;
  (void)info;
  (void)user;
  /* Status 1, the opening, is passed over, so closedStatus stays 0 until the file has closed or an
     error came. */
  if (status == 2 || status < 0) __atomic_store_n(&closedStatus, status, __ATOMIC_SEQ_CST);
  return 0;
}

/* A frame record: start code, type, payload length, frame number, payload. */
static void MakeFrame(uint8_t *out, uint8_t type, uint32_t frameNo, uint32_t payload) {
  uint32_t i;
  out[0] = 0;
  out[1] = 0;
  out[2] = 1;
  out[3] = type;
  /* Both numbers are stored low byte first: a payload of 1000 (0x3E8) becomes E8 03 00 00. */
  for (i = 0; i < 4; ++i) out[4 + i] = (uint8_t)(payload >> (8 * i));
  for (i = 0; i < 4; ++i) out[8 + i] = (uint8_t)(frameNo >> (8 * i));
  /* Payload bytes run from 0x80 to 0xFF, so the start code 0, 0, 1 cannot occur inside a payload. */
  for (i = 0; i < payload; ++i) out[12 + i] = (uint8_t)(0x80 | (i & 0x7F));
}

static void Refusals(void) {
  JQReaderHandle reader = JQFile_InitReader();
  JQWriterHandle writer = JQFile_InitWriter();
  uint32_t value = 7;
  FrameInfo info;
  const char *paths[1] = {"no such file.mp6"};

  EXPECT(reader != NULL);
  EXPECT(writer != NULL);
  EXPECT(JQFile_OpenFile(reader, paths, 1, &value) == -2);
  EXPECT(JQFile_GetFilePal(reader, &value) == -2);
  EXPECT(JQFile_CloseFile(reader) == 0);
  memset(&info, 0, sizeof info);
  EXPECT(JQFile_GetNextFrame(reader, &info) == -2);
  EXPECT(JQFile_GetNextFrame(NULL, &info) == -1);

  /* A handle of the other kind is refused. */
  EXPECT(JQFile_CloseFile((JQReaderHandle)(void *)writer) == -1);
  /* Both handles are still live here, so it is their kind that is refused, not a released handle. */
  EXPECT(JQFile_StopWrite((JQWriterHandle)(void *)reader) == -1);

  EXPECT(JQFile_ReleaseWriter(writer) == 0);
  EXPECT(JQFile_ReleaseReader(reader) == 0);
  EXPECT(JQFile_ReleaseReader(reader) == -1);
}

static void RecordAndPlay(void) {
  const char *base = getenv("TMPDIR");
  char dir[512];
  char path[600];
  uint8_t frame[12 + 1000];
  uint32_t n, seconds = 0, durationMs = 0, size = 0, flag = 9;
  int i, frames = 0;
  JQWriterHandle writer;
  JQReaderHandle reader;
  const char *paths[1];
  FrameInfo info;

  snprintf(dir, sizeof dir, "%s/jqcapi.XXXXXX", base != NULL && *base != 0 ? base : "/tmp");
  if (mkdtemp(dir) == NULL) {
    /* A negated string literal is 0, so this check fails and prints the name. */
    EXPECT(!"mkdtemp");
    return;
  }
  snprintf(path, sizeof path, "%s/capi.mp6", dir);

  writer = JQFile_InitWriter();
  EXPECT(JQFile_RegWriteFileCB(writer, OnWriteFile, 0) == 0);
  EXPECT(JQFile_StartWrite(writer, path) == 0);
  for (n = 0; n < 50; ++n) {
    uint32_t payload = n % 25 == 0 ? 1000 : 200;
    MakeFrame(frame, n % 25 == 0 ? 14 : 11, 7000 + n, payload);
    EXPECT(JQFile_InputFrame(writer, frame, (int32_t)(12 + payload), 8) == 0);
  }
  EXPECT(JQFile_StopWrite(writer) == 0);
  /* Waits at least 10 seconds (2000 x 5 ms) for the close, since a release drops frames still
     queued. */
  for (i = 0; i < 2000 && __atomic_load_n(&closedStatus, __ATOMIC_SEQ_CST) == 0; ++i) {
    usleep(5000);
  }
  EXPECT(__atomic_load_n(&closedStatus, __ATOMIC_SEQ_CST) == 2);
  EXPECT(JQFile_ReleaseWriter(writer) == 0);

  reader = JQFile_InitReader();
  paths[0] = path;
  EXPECT(JQFile_OpenFile(reader, paths, 1, &seconds) == 0);
  EXPECT(JQFile_GetFileInfo(reader, &durationMs, &size) == 0);
  /* The flag starts at 9, so a 1 afterwards shows that the call stored it. */
  EXPECT(JQFile_GetFilePal(reader, &flag) == 0);
  EXPECT(flag == 1);          /* type code 8 runs at about 30 frames per second */
  EXPECT(durationMs == 1666); /* 50 entries x 33.33 ms */
  EXPECT(seconds == 1);
  memset(&info, 0, sizeof info);
  while (JQFile_GetNextFrame(reader, &info) == 0) {
    EXPECT(info.length == (frames % 25 == 0 ? 1012u : 212u));
    EXPECT(info.data[3] == (frames % 25 == 0 ? 14 : 11));
    EXPECT(info.streamParam == 8);
    ++frames;
  }
  /* Any nonzero result ends the loop, so this count tells full playback from an early error. */
  EXPECT(frames == 50);
  EXPECT(JQFile_ReleaseReader(reader) == 0);

  unlink(path);
  rmdir(dir);
}

int main(void) {
  Refusals();
  RecordAndPlay();
  if (failures == 0) printf("C API: all checks passed\n");
  /* The count itself would not do as exit status: POSIX keeps its low 8 bits, and 256 failures
     would read as 0. */
  return failures == 0 ? 0 : 1;
}
