/*
 * A second host for the jqfile tests: reads a recording through the shared
 * library and prints what every JQFile_GetNextFrame call gives, one line a
 * call ("result type time length stream frame_no payload_hash"), then
 * "end RESULT".
 *
 *   read_frames forward|keys|backward FILE...
 *
 * backward starts at the last index entry of a container (a position of
 * 100 percent); stream files are read backward after a key-frame pass.
 * The first line is "info SECONDS DURATION_MS SIZE NTSC".
 */
#include <stdio.h>
#include <string.h>

#include "JQReadWriterSDK.h"

static unsigned Le32(const uint8_t *p) {
  return (unsigned)p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16 | (unsigned)p[3] << 24;
}

/* FNV-1a over the payload (the bytes after the 12-byte frame header). */
static unsigned PayloadHash(const FrameInfo *frame) {
  unsigned hash = 2166136261u;
  uint32_t i;
  for (i = 12; i < frame->length; ++i) hash = (hash ^ frame->data[i]) * 16777619u;
  return hash;
}

static int IsContainer(const char *path) {
  unsigned char header[24];
  FILE *file = fopen(path, "rb");
  size_t got;
  if (file == NULL) return 0;
  got = fread(header, 1, sizeof header, file);
  fclose(file);
  return got == sizeof header && memcmp(header, "JQDV", 4) == 0 && Le32(header + 16) == 0xA0B0C0D0u;
}

int main(int argc, char **argv) {
  JQReaderHandle reader;
  uint32_t seconds = 0, durationMs = 0, size = 0, ntsc = 0;
  int32_t result;
  unsigned long calls = 0;
  FrameInfo frame;
  if (argc < 3) {
    fprintf(stderr, "usage: read_frames forward|keys|backward FILE...\n");
    return 2;
  }
  reader = JQFile_InitReader();
  result = JQFile_OpenFile(reader, (const char *const *)(argv + 2), argc - 2, &seconds);
  if (result != 0) {
    printf("open %d\n", result);
    JQFile_ReleaseReader(reader);
    return 1;
  }
  JQFile_GetFileInfo(reader, &durationMs, &size);
  JQFile_GetFilePal(reader, &ntsc);
  printf("info %u %u %u %u\n", seconds, durationMs, size, ntsc);
  if (strcmp(argv[1], "keys") == 0) JQFile_SetReadKeyFrame(reader, 1);
  if (strcmp(argv[1], "backward") == 0) {
    if (IsContainer(argv[2])) {
      JQFile_SetPosition(reader, 100.0f);
    } else {
      JQFile_SetReadKeyFrame(reader, 1);
      memset(&frame, 0, sizeof frame);
      while (JQFile_GetNextFrame(reader, &frame) == 0) memset(&frame, 0, sizeof frame);
      JQFile_SetReadKeyFrame(reader, 0);
    }
    JQFile_SetReadOrder(reader, 0);
  }
  for (;;) {
    memset(&frame, 0, sizeof frame);
    result = JQFile_GetNextFrame(reader, &frame);
    if (result != 0 && result != -6) break;
    /* A bound for the loop, far above any test recording. */
    if (++calls > 10000000ul) break;
    if (result == -6) {
      printf("%d - %u - - - -\n", result, frame.timestampMs);
    } else {
      printf("%d %u %u %u %u %u %u\n", result, frame.type, frame.timestampMs, frame.length,
             frame.streamParam, frame.length >= 12 ? Le32(frame.data + 8) : 0u,
             PayloadHash(&frame));
    }
  }
  printf("end %d\n", result);
  JQFile_ReleaseReader(reader);
  return 0;
}
