// A recording remuxed on the fly into fragmented MP4 for a browser's player:
// from the key frame at or before a requested time, the recording's gaps
// kept in the timestamps, written piece by piece through a callback. H.265
// can be transcoded to H.264 (libx264) for browsers that cannot decode it.
#ifndef JQFILE_SERVE_FRAGMENTEDSTREAM_H_
#define JQFILE_SERVE_FRAGMENTEDSTREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace jqfile::serve {

class CReadOnlyAccess;

// True when this FFmpeg has an H.265 decoder and the libx264 encoder.
bool CanTranscode();

class CFragmentedStream {
 public:
  // Opens the recording and finds the key frame at or before `fromSeconds`
  // (on the recording's clock, as its frames carry it). Throws CToolError.
  CFragmentedStream(const std::string& path, double fromSeconds, bool transcode);
  ~CFragmentedStream();
  CFragmentedStream(const CFragmentedStream&) = delete;
  CFragmentedStream& operator=(const CFragmentedStream&) = delete;

  // Where the stream starts: the key frame's time; the stream's own
  // timestamps count from it.
  uint32_t startMs() const { return startMs_; }
  // The stream's time 0 on the recording's clock, in milliseconds: before
  // startMs() when the pictures are reordered (B-frames), for the muxer's
  // clock starts at the first decoding time.
  double originMs() const { return originMs_; }
  const char* codecName() const;  // of the stream sent

  // Sends the whole stream through `write`; stops early when `write` returns
  // false or `keepGoing` does (the client went away or stalls, the server
  // stops). Returns true only when the stream was sent whole; otherwise the
  // reason is in `error` and the connection must end without a clean end of
  // the stream, so that a player knows it is short.
  bool Run(const std::function<bool(const uint8_t*, size_t)>& write,
           const std::function<bool()>& keepGoing, std::string& error);

 private:
  class CImpl;
  std::unique_ptr<CImpl> impl_;
  uint32_t startMs_ = 0;
  double originMs_ = 0;
};

}  // namespace jqfile::serve

#endif  // JQFILE_SERVE_FRAGMENTEDSTREAM_H_
