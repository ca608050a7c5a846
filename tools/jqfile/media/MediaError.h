// The error the media subcommands report: a message in words that names the
// file it is about.
#ifndef JQFILE_MEDIA_MEDIAERROR_H_
#define JQFILE_MEDIA_MEDIAERROR_H_

#include <stdexcept>
#include <string>

namespace jqfile::media {

// Exit codes of the media subcommands, those of every jqfile subcommand.
constexpr int kExitOk = 0;
constexpr int kExitDamaged = 1;     // a record could not be read, a key frame did not decode
constexpr int kExitUnreadable = 2;  // an input is missing, not a recording or not H.264/H.265
constexpr int kExitUsage = 3;       // bad arguments
constexpr int kExitOutput = 4;      // an output could not be written

class MediaError : public std::runtime_error {
 public:
  MediaError(const std::string &message, int exitCode = kExitOutput)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int ExitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_MEDIAERROR_H_
