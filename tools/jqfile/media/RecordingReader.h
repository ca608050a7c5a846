// A recording read through the library's reader handle, as the media
// subcommands see it: video access units with their frame index on the
// recording's clock, placeholders for missing frames, and audio payloads.
#ifndef JQFILE_MEDIA_RECORDINGREADER_H_
#define JQFILE_MEDIA_RECORDINGREADER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"

namespace jqfile::media {

class RecordingReader {
 public:
  enum class Kind {
    Video,        // a video record: `payload` is its access unit
    Placeholder,  // a frame number missing from the data (a gap)
    Audio,        // an audio record: `payload` is the audio payload
    End,          // nothing more to read
  };
  struct Item {
    Kind kind = Kind::End;
    bool key = false;
    uint32_t timeMs = 0;        // as the reader delivered it
    int64_t frameIndex = 0;     // video and placeholders: timeMs on the frame clock
    uint32_t streamParam = 0;   // type code (video) or audio value (audio)
    const uint8_t *payload = nullptr;  // after the frame header and any frame extension
    size_t payloadSize = 0;
  };

  // Opens one container file or a list of stream files; throws MediaError.
  explicit RecordingReader(std::vector<std::string> paths);
  ~RecordingReader();
  RecordingReader(const RecordingReader &) = delete;
  RecordingReader &operator=(const RecordingReader &) = delete;

  bool IsContainer() const { return container_; }
  bool IsNtsc() const { return ntsc_; }
  uint32_t DurationMs() const { return durationMs_; }
  // The name used in messages: the first path, with "+N" for a list.
  const std::string &Name() const { return name_; }

  // Opens the paths again: back at the start with the default settings.
  void Reopen();
  void SetKeyFramesOnly(bool on);
  void SeekToSecond(uint32_t seconds);

  // Delivers the next item; throws MediaError when a record cannot be read.
  Item Next();

  // The frame index of a time the reader delivers for a video frame.
  int64_t FrameIndex(uint32_t timeMs) const;

 private:
  void Open();

  std::vector<std::string> paths_;
  std::string name_;
  JQReaderHandle reader_ = nullptr;
  bool container_ = false;
  bool ntsc_ = false;
  uint32_t durationMs_ = 0;
};

// True when the file begins with a container header (the "JQDV" magic, the
// container marker and a version the reader accepts).
bool LooksLikeContainer(const std::string &path);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_RECORDINGREADER_H_
