/* A C host: compiles the public header as C and uses the shared library. */
#include <stdio.h>
#include <string.h>

#include "JQReadWriterSDK.h"

static int failures = 0;

#define EXPECT(cond)                                         \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                            \
    }                                                        \
  } while (0)

int main(void) {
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
  EXPECT(JQFile_StopWrite((JQWriterHandle)(void *)reader) == -1);

  EXPECT(JQFile_ReleaseWriter(writer) == 0);
  EXPECT(JQFile_ReleaseReader(reader) == 0);
  EXPECT(JQFile_ReleaseReader(reader) == -1);

  if (failures == 0) printf("C API: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
