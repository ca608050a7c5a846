// jqdemo: plays recordings through the library's C interface.
//
//   jqdemo                    records a short sample container file with the
//                             writer, then plays it back with the reader
//   jqdemo FILE [FILE ...]    opens the files (a container file, or a list of
//                             stream files played as one) and prints what the
//                             reader reports
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// The frame count covers video and audio alike; key and audio frames are parts of it, while
// missing numbers are counted apart.
struct Summary {
  uint32_t frames = 0;
  uint32_t keyFrames = 0;
  uint32_t audioFrames = 0;
  uint32_t missing = 0;
  uint32_t lastTimeMs = 0;
};

// Returns the program's exit code. Only a reader that cannot be created or files that cannot be
// opened count as failure; a read error later on is shown in the "end" line and still gives 0.
int Play(const std::vector<std::string>& files) {
  // Holds bare pointers into the strings of files, so files must stay unchanged while the paths
  // are in use.
  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());

  JQReaderHandle reader = JQFile_InitReader();
  if (reader == nullptr) {
    std::fprintf(stderr, "jqdemo: out of memory\n");
    return 1;
  }
  uint32_t seconds = 0;
  int32_t result = JQFile_OpenFile(reader, paths.data(), static_cast<int32_t>(paths.size()),
                                   &seconds);
  if (result != 0) {
    std::fprintf(stderr, "jqdemo: %s: not a recording this library reads (%d)\n",
                 files[0].c_str(), result);
    JQFile_ReleaseReader(reader);
    return 1;
  }
  uint32_t durationMs = 0, fileSize = 0, ntsc = 0;
  JQFile_GetFileInfo(reader, &durationMs, &fileSize);
  JQFile_GetFilePal(reader, &ntsc);

  Summary summary;
  FrameInfo info;
  for (;;) {
    // Clears the whole record before each read, so the request field goes in as 0 and no value
    // from the previous frame is left behind.
    std::memset(&info, 0, sizeof info);
    result = JQFile_GetNextFrame(reader, &info);
    // This result does not end the recording: the gap is counted and the next call reads on behind
    // it.
    if (result == -6) {  // a missing frame number in a stream
      ++summary.missing;
      continue;
    }
    // The result that ends the loop is kept for the summary, which shows whether playback reached
    // the end or broke off.
    if (result != 0) break;
    ++summary.frames;
    if (info.type == 14) ++summary.keyFrames;
    if (info.type == 13) {
      ++summary.audioFrames;
    } else {
      // Audio is left out, so the last time printed is that of a video frame.
      summary.lastTimeMs = info.timestampMs;
    }
  }
  std::printf("files:        %zu (%s%s)\n", files.size(), files[0].c_str(),
              files.size() > 1 ? ", ..." : "");
  std::printf("duration:     %u s (%u ms)\n", seconds, durationMs);
  std::printf("size:         %u bytes\n", fileSize);
  // A nonzero flag means NTSC and 0 means PAL, despite the name of the call that delivers it.
  std::printf("standard:     %s\n", ntsc ? "NTSC (about 30 frames per second)"
                                         : "PAL (25 frames per second)");
  std::printf("frames:       %u (%u key, %u audio, %u missing numbers)\n", summary.frames,
              summary.keyFrames, summary.audioFrames, summary.missing);
  std::printf("last frame:   %u ms\n", summary.lastTimeMs);
  std::printf("end:          %d\n", result);
  JQFile_ReleaseReader(reader);
  return 0;
}

// Written by the writer thread's callback, read by the main thread.
struct RecordState {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> failed{0};
};

// The user value is the address of the RecordState that RecordSample registered; the counters set
// here end its wait.
int32_t JQ_CALL OnWriteFile(const char* name, int32_t status, const WriteInfo* info,
                            uintptr_t user) {
  auto* state = reinterpret_cast<RecordState*>(user);
  if (status == 1) ++state->opened;
  if (status == 2) ++state->closed;
  if (status < 0) ++state->failed;
  std::printf("writer: %s status %d, %u bytes\n", name, status, info->bytesWritten);
  return 0;
}

// The vector starts out zeroed, which supplies the first two bytes of the start code. Length and
// number are stored low byte first: a payload of 4000 becomes A0 0F 00 00.
std::vector<uint8_t> MakeFrame(uint8_t type, uint32_t frameNo, uint32_t payload) {
  std::vector<uint8_t> frame(12 + payload);
  frame[2] = 1;  // start code 00 00 01
  frame[3] = type;
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(payload >> (8 * i));
  for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<uint8_t>(frameNo >> (8 * i));
  for (uint32_t i = 0; i < payload; ++i) frame[12 + i] = static_cast<uint8_t>(frameNo + i);
  return frame;
}

// On Windows the folder name is fixed and shared by all runs, so a new sample takes the path of
// the old one; elsewhere each run gets a folder of its own, or the current folder if that fails.
std::string TempDir() {
#if defined(_WIN32)
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  std::string dir = std::string(base) + "jqdemo";
  // The result is not looked at, because the call also fails when the folder exists from an
  // earlier run, and that folder will do.
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
#else
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one; otherwise the folder would be made in the root
  // directory.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/jqdemo.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
  // zero.
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return ".";
  return buffer.data();
#endif
}

// Records 10 seconds of PAL video (a key frame every 25 frames, one audio
// frame per video frame) and returns the file's path, or "" on failure.
std::string RecordSample() {
  std::string path = TempDir() + "/sample.mp6";
  JQWriterHandle writer = JQFile_InitWriter();
  if (writer == nullptr) return "";
  RecordState state;
  JQFile_SetCacheBufferSize(writer, 4 * 1024 * 1024);
  // Registered before the start, so that the report of the opened file already reaches the
  // callback.
  JQFile_RegWriteFileCB(writer, &OnWriteFile, reinterpret_cast<uintptr_t>(&state));
  if (JQFile_StartWrite(writer, path.c_str()) != 0) {
    JQFile_ReleaseWriter(writer);
    return "";
  }
  const uint32_t kTypeCode = 2;  // a PAL recorder
  const uint32_t kAudioValue = 0x0102;
  // 250 frames at 25 per second make the 10 seconds, with key frames at n = 0, 25, up to 225. The
  // audio record carries the number of its video frame.
  for (uint32_t n = 0; n < 250; ++n) {
    std::vector<uint8_t> video = MakeFrame(n % 25 == 0 ? 14 : 11, 5000 + n,
                                           n % 25 == 0 ? 4000 : 900);
    JQFile_InputFrame(writer, video.data(), static_cast<int32_t>(video.size()), kTypeCode);
    std::vector<uint8_t> audio = MakeFrame(13, 5000 + n, 160);
    JQFile_InputFrame(writer, audio.data(), static_cast<int32_t>(audio.size()), kAudioValue);
  }
  JQFile_StopWrite(writer);
  // The writer thread drains the cache and closes the file.
  for (int i = 0; i < 500 && state.closed == 0 && state.failed == 0; ++i) {
#if defined(_WIN32)
    Sleep(10);
#else
    usleep(10000);
#endif
  }
  // The writer is released while state still exists, since it holds the address of state for its
  // callback.
  JQFile_ReleaseWriter(writer);
  // A wait that ran out counts as a failure as well, because no file was reported closed by then.
  return state.closed > 0 ? path : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::vector<std::string> files(argv + 1, argv + argc);
    return Play(files);
  }
  std::string sample = RecordSample();
  // An empty path is the one sign of failure that RecordSample gives, whichever step went wrong.
  if (sample.empty()) {
    std::fprintf(stderr, "jqdemo: recording the sample failed\n");
    return 1;
  }
  std::printf("recorded %s\n", sample.c_str());
  return Play({sample});
}
