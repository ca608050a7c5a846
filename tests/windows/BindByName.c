/* A Windows host that binds the DLL the way a host written in another
   language does: LoadLibraryA, then GetProcAddress for each of the 22
   functions by its decorated stdcall name, with no header and no import
   library. Its records are its own byte layouts (FrameInfo 24 bytes,
   WriteInfo 16). It calls every function once or more, records a file and
   plays it back. Exit 0 when every check passed. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* Failed checks add up here instead of stopping the run, so one run lists every condition that did
   not hold; main turns a nonzero count into exit code 1. */
static int failures = 0;

/* The do/while shell makes the macro one statement, so it can be the unbraced body of a for loop,
   as in the guard checks in main. The calls under test are made inside the condition, so the macro
   must always evaluate it, and exactly once. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

typedef void *Handle;
/* The library calls this pointer, so the convention must match: under stdcall the callee pops its
   own 16 argument bytes, and a cdecl callback would leave the stack unbalanced. */
typedef int(__stdcall *WriteCallback)(const char *, int, const unsigned char *, unsigned);

/* Every function as the host declares it: result int32, arguments of four
   bytes each. */
static Handle(__stdcall *JQFile_InitReader)(void);
static int(__stdcall *JQFile_ReleaseReader)(Handle);
static int(__stdcall *JQFile_OpenFile)(Handle, const char *const *, int, unsigned *);
static int(__stdcall *JQFile_CloseFile)(Handle);
static int(__stdcall *JQFile_GetFileInfo)(Handle, unsigned *, unsigned *);
static int(__stdcall *JQFile_GetFilePal)(Handle, unsigned *);
static int(__stdcall *JQFile_GetNextFrame)(Handle, unsigned char *);
/* The second unsigned pointer receives a frame address as a plain 32-bit number, which holds only
   in a 32-bit process. Six arguments of four bytes give the 24 in the bound name. */
static int(__stdcall *JQFile_GetNextFrame2)(Handle, unsigned char *, unsigned *, unsigned *,
                                            unsigned *, unsigned *);
static int(__stdcall *JQFile_GetPosition)(Handle, unsigned *);
/* The prototype keeps the float at four bytes; without one, C would promote it to an eight-byte
   double and the argument size would no longer be the 8 in the bound name. */
static int(__stdcall *JQFile_SetPosition)(Handle, float);
static int(__stdcall *JQFile_SeekToSecond)(Handle, unsigned);
static int(__stdcall *JQFile_SetLoop)(Handle, unsigned);
static int(__stdcall *JQFile_SetReadOrder)(Handle, unsigned);
static int(__stdcall *JQFile_SetReadKeyFrame)(Handle, unsigned);
static Handle(__stdcall *JQFile_InitWriter)(void);
static int(__stdcall *JQFile_ReleaseWriter)(Handle);
static int(__stdcall *JQFile_SetCacheBufferSize)(Handle, int);
static int(__stdcall *JQFile_RegWriteFileCB)(Handle, WriteCallback, unsigned);
static int(__stdcall *JQFile_StartWrite)(Handle, const char *);
static int(__stdcall *JQFile_InputFrame)(Handle, const unsigned char *, int, unsigned);
static int(__stdcall *JQFile_GetWriteInfo)(Handle, unsigned char *);
static int(__stdcall *JQFile_StopWrite)(Handle);

/* Pairs an exported name with the address of the static pointer that main fills from it. */
struct Binding {
  const char *name;
  FARPROC *slot;
};

/* Builds the decorated name from the function and its argument bytes: BIND(JQFile_OpenFile, 16)
   gives "_JQFile_OpenFile@16", four arguments of four bytes. A wrong byte count makes the lookup
   fail. */
#define BIND(fn, bytes) \
  { "_" #fn "@" #bytes, (FARPROC *)&fn }
static const struct Binding bindings[] = {
    BIND(JQFile_InitReader, 0),         BIND(JQFile_ReleaseReader, 4),
    BIND(JQFile_OpenFile, 16),          BIND(JQFile_CloseFile, 4),
    BIND(JQFile_GetFileInfo, 12),       BIND(JQFile_GetFilePal, 8),
    BIND(JQFile_GetNextFrame, 8),       BIND(JQFile_GetNextFrame2, 24),
    BIND(JQFile_GetPosition, 8),        BIND(JQFile_SetPosition, 8),
    BIND(JQFile_SeekToSecond, 8),       BIND(JQFile_SetLoop, 8),
    BIND(JQFile_SetReadOrder, 8),       BIND(JQFile_SetReadKeyFrame, 8),
    BIND(JQFile_InitWriter, 0),         BIND(JQFile_ReleaseWriter, 4),
    BIND(JQFile_SetCacheBufferSize, 8), BIND(JQFile_RegWriteFileCB, 12),
    BIND(JQFile_StartWrite, 8),         BIND(JQFile_InputFrame, 16),
    BIND(JQFile_GetWriteInfo, 8),       BIND(JQFile_StopWrite, 4),
};

/* Reads four bytes in little-endian order without needing alignment: DC 07 00 00 gives 2012. Each
   byte is widened to unsigned before its shift, so a high top byte cannot run into a sign bit. */
static unsigned Word(const unsigned char *p) {
  return (unsigned)p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16 | (unsigned)p[3] << 24;
}

/* Stays 0 until the callback reports a closed file (2) or a failure (negative). Main polls it, and
   volatile makes each poll read it again. */
static volatile LONG closedStatus = 0;
static volatile LONG openedCalls = 0;

/* Checks that the user value given at registration comes back unchanged, and leaves the outcome in
   the two counters for main to judge after the recording stops. */
static int __stdcall OnWriteFile(const char *name, int status, const unsigned char *info,
                                 unsigned user) {
  CHECK(user == 0x5EED);
  CHECK(name != NULL);
  if (status == 1) InterlockedIncrement(&openedCalls);
  if (status == 2 || status < 0) InterlockedExchange(&closedStatus, status);
  CHECK(info != NULL);
  return 0;
}

/* Builds one record in out, which must hold 12 + payload bytes: 00 00 01 and the type, the payload
   length, the frame number, then the payload. Both numbers are little-endian, so a payload of 2000
   is stored as D0 07 00 00. */
static void MakeFrame(unsigned char *out, unsigned char type, unsigned frameNo, unsigned payload) {
  unsigned i;
  out[0] = 0;
  out[1] = 0;
  out[2] = 1;
  out[3] = type;
  for (i = 0; i < 4; ++i) out[4 + i] = (unsigned char)(payload >> (8 * i));
  for (i = 0; i < 4; ++i) out[8 + i] = (unsigned char)(frameNo >> (8 * i));
  /* The payload counts up from the low byte of the frame number, so its first byte tells playback
     which frame it got: frame 500 starts with 0xF4. */
  for (i = 0; i < payload; ++i) out[12 + i] = (unsigned char)(frameNo + i);
}

/* 24 bytes: type, 3 reserved, timestamp, length, stream value, data address,
   request (u16), status (u16); a guard of 8 bytes behind it. */
enum { kFrameInfo = 24, kGuard = 8 };

int main(void) {
  /* The path buffer is larger than the folder buffer so that the appended file name always fits. */
  char base[MAX_PATH], dir[MAX_PATH], path[MAX_PATH + 32];
  static unsigned char frame[12 + 2000];
  unsigned char rec[kFrameInfo + kGuard];
  unsigned char writeInfo[16 + kGuard];
  const char *paths[1];
  /* The flag starts at 9, a value the test does not expect, so reading 0 later proves that the
     call wrote it. */
  unsigned seconds = 0, durationMs = 0, size = 0, flag = 9, position = 0;
  unsigned n, i;
  int frames = 0, keys = 0;
  Handle writer, reader;
  HMODULE dll = LoadLibraryA("JQReadWriterSDK.dll");

  if (dll == NULL) {
    fprintf(stderr, "LoadLibraryA(JQReadWriterSDK.dll) failed: %lu\n", GetLastError());
    return 1;
  }
  /* The loop carries on past a missing name so that all of them are listed; the return after it
     keeps the test from calling through a null pointer. */
  for (i = 0; i < sizeof bindings / sizeof bindings[0]; ++i) {
    *bindings[i].slot = GetProcAddress(dll, bindings[i].name);
    if (*bindings[i].slot == NULL) {
      fprintf(stderr, "GetProcAddress: no %s\n", bindings[i].name);
      ++failures;
    }
  }
  /* Undecorated names are not exported. */
  CHECK(GetProcAddress(dll, "JQFile_InitReader") == NULL);
  if (failures != 0) return 1;

  n = GetTempPathA(sizeof base, base);
  /* GetTempPathA returns 0 on failure and the needed size when the buffer is too small; in both
     cases base holds no usable path. */
  if (n == 0 || n >= sizeof base) return 1;
  /* The temporary path already ends in a backslash, so none is added. The process ID and tick
     count separate runs, and CreateDirectoryA fails on an existing folder, so old files are not
     picked up. */
  snprintf(dir, sizeof dir, "%sjqbind.%lu.%lu", base, GetCurrentProcessId(), GetTickCount());
  if (!CreateDirectoryA(dir, NULL)) return 1;
  snprintf(path, sizeof path, "%s\\bind.mp6", dir);

  /* Recording: 100 frames at 25 per second with a key frame every 25, and
     an audio frame after each key frame. */
  writer = JQFile_InitWriter();
  CHECK(writer != NULL);
  CHECK(JQFile_SetCacheBufferSize(writer, 1 << 20) == 0);
  CHECK(JQFile_RegWriteFileCB(writer, OnWriteFile, 0x5EED) == 0);
  CHECK(JQFile_StartWrite(writer, path) == 0);
  for (n = 0; n < 100; ++n) {
    int key = n % 25 == 0;
    unsigned payload = key ? 2000 : 300;
    /* Frame numbers start at 500 while playback expects times from 0, so the test also shows that
       times count from the first recorded frame. */
    MakeFrame(frame, key ? 14 : 11, 500 + n, payload);
    CHECK(JQFile_InputFrame(writer, frame, (int)(12 + payload), 1) == 0);
    if (key) {
      /* The audio record overwrites the key frame's buffer as soon as the call returns; the
         payload checks during playback would show a key frame spoiled by that. */
      MakeFrame(frame, 13, 500 + n, 160);
      CHECK(JQFile_InputFrame(writer, frame, 12 + 160, 0x1234) == 0);
    }
  }
  /* Eleven bytes are one short of the record header. The refused input must add nothing to the
     file, which the exact size check later confirms. */
  CHECK(JQFile_InputFrame(writer, frame, 11, 1) == -1); /* not a whole record */
  /* The pattern fills the record and the guard behind it, so a write past byte 15 shows up as a
     changed byte. */
  memset(writeInfo, 0xA5, sizeof writeInfo);
  CHECK(JQFile_GetWriteInfo(writer, writeInfo) == 0);
  for (i = 16; i < sizeof writeInfo; ++i) CHECK(writeInfo[i] == 0xA5);
  CHECK(JQFile_StopWrite(writer) == 0);
  /* Waits up to 2000 times 5 ms, about 10 seconds, for the callback to report the end; the file
     must be closed before the reader opens it. */
  for (i = 0; i < 2000 && closedStatus == 0; ++i) Sleep(5);
  CHECK(closedStatus == 2);
  CHECK(openedCalls == 1);
  CHECK(JQFile_ReleaseWriter(writer) == 0);
  CHECK(JQFile_ReleaseWriter(NULL) == -1);

  reader = JQFile_InitReader();
  CHECK(reader != NULL);
  CHECK(JQFile_GetNextFrame(reader, rec) == -2); /* nothing open */
  paths[0] = path;
  CHECK(JQFile_OpenFile(reader, paths, 1, &seconds) == 0);
  /* 100 frames of 40 ms each make 4000 ms, or 4 seconds. */
  CHECK(seconds == 4);
  /* The expected size is 80 + 8048 + 29952 + 688 + 800 = 39568 bytes. The index term covers the
     100 video frames only; audio frames have no entry. */
  CHECK(JQFile_GetFileInfo(reader, &durationMs, &size) == 0);
  CHECK(durationMs == 4000);
  /* Header, 4 key frames, 96 predicted frames, 4 audio frames, the index. */
  CHECK(size == 80 + 4 * 2012 + 96 * 312 + 4 * 172 + 100 * 8);
  CHECK(JQFile_GetFilePal(reader, &flag) == 0);
  CHECK(flag == 0);

  for (;;) {
    int result;
    const unsigned char *data;
    memset(rec, 0xA5, sizeof rec);
    /* The request field is read by the library, so it must be zeroed again after the fill, or the
       pattern would be passed as a request. */
    memset(rec + 20, 0, 2); /* request: nothing special */
    result = JQFile_GetNextFrame(reader, rec);
    /* The result -10 is the regular end of the recording; any other nonzero result ends the loop
       too but counts as a failure. */
    if (result != 0) {
      CHECK(result == -10);
      break;
    }
    for (i = kFrameInfo; i < sizeof rec; ++i) CHECK(rec[i] == 0xA5);
    data = (const unsigned char *)(uintptr_t)Word(rec + 16);
    CHECK(data != NULL && data[2] == 1 && data[3] == rec[0]);
    CHECK(Word(rec + 8) == 12 + Word(data + 4)); /* length: header + payload */
    if (rec[0] == 13) {
      CHECK(Word(rec + 8) == 172);
    } else {
      /* The counter advances on video only, so the audio records in between do not shift the
         expected type, time or payload: frame 25 must be a key frame at 1000 ms. */
      CHECK(rec[0] == (frames % 25 == 0 ? 14 : 11));
      CHECK(Word(rec + 4) == (unsigned)frames * 40u);
      CHECK(Word(rec + 12) == 1);
      CHECK(data[12] == (unsigned char)(500 + frames));
      ++frames;
    }
  }
  CHECK(frames == 100);
  /* The position must still be that of the last video frame, 3960 ms, although the latest read
     returned the end. */
  CHECK(JQFile_GetPosition(reader, &position) == 0);
  CHECK(position == 99 * 40);

  /* JQFile_GetNextFrame2 after a seek to second 2: the key frame there. */
  {
    unsigned char type = 0;
    unsigned data = 0, length = 0, param = 0, ts = 0;
    CHECK(JQFile_SeekToSecond(reader, 2) == 0);
    CHECK(JQFile_GetNextFrame2(reader, &type, &data, &length, &param, &ts) == 0);
    /* Second 2 is frame 50, a key frame because 50 is a multiple of 25. It was recorded as number
       550, so its payload starts with 0x26. */
    CHECK(type == 14 && length == 2012 && param == 1 && ts == 2000);
    CHECK(data != 0 && ((const unsigned char *)(uintptr_t)data)[12] == (unsigned char)(550));
  }
  /* Key frames only, backward from 90 % of the file, looping off. */
  CHECK(JQFile_SetPosition(reader, 90.0f) == 0);
  CHECK(JQFile_SetReadKeyFrame(reader, 1) == 0);
  CHECK(JQFile_SetReadOrder(reader, 0) == 0);
  /* Looping must be off, because the loop below stops only when a read returns something other
     than 0. */
  CHECK(JQFile_SetLoop(reader, 0) == 0);
  for (;;) {
    memset(rec, 0, sizeof rec);
    if (JQFile_GetNextFrame(reader, rec) != 0) break;
    CHECK(rec[0] == 14);
    ++keys;
  }
  /* The key frames lie at 0, 1, 2 and 3 seconds; the range leaves open which of them the
     percentage position starts from. */
  CHECK(keys >= 1 && keys <= 4);
  CHECK(JQFile_CloseFile(reader) == 0);
  CHECK(JQFile_ReleaseReader(reader) == 0);

  /* The file goes first, since RemoveDirectoryA removes only an empty folder; the library is freed
     after both handles are released. */
  DeleteFileA(path);
  RemoveDirectoryA(dir);
  FreeLibrary(dll);
  if (failures == 0)
    printf("bind by name: 22 functions bound, %d frames played, %d key frames backward\n", frames,
           keys);
  return failures == 0 ? 0 : 1;
}
