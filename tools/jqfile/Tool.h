// Pieces every jqfile subcommand shares: exit codes, the error that carries a
// message for the user, and small formatting helpers.
#ifndef JQFILE_TOOL_H_
#define JQFILE_TOOL_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace jqfile {

// The exit codes of every subcommand (listed in --help and in the README).
enum ExitCode : int {
  kExitOk = 0,             // done; verify: every file is clean
  kExitDamaged = 1,        // verify found damage; repair could not write back
  kExitUnreadable = 2,     // an input is missing, not a regular file or not a recording
  kExitUsage = 3,          // bad arguments
  kExitOutput = 4,         // an output file could not be written
  kExitInterrupted = 130,  // SIGINT or SIGTERM: 128 + the signal, no output left
};

// The exit codes, listed once in the top-level help; a subcommand's help
// points there.
extern const char* const kExitCodesHelp;
extern const char* const kExitCodesSee;

// The one error of the tool: thrown by a subcommand to stop with a message
// ("camera1.mp6: ...") and an exit code; main prints it to stderr as
// "jqfile SUBCOMMAND: <message>". The second form, message first, is an
// output that could not be written unless the code says otherwise.
class CToolError : public std::runtime_error {
 public:
  CToolError(int exitCode, const std::string& message)
      : std::runtime_error(message), exitCode_(exitCode) {}
  explicit CToolError(const std::string& message, int exitCode = kExitOutput)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// Prints "jqfile SUBCOMMAND: <message>" on stderr ("jqfile: " before a
// subcommand is known).
void PrintError(const std::string& message);
// The subcommand being run, for the error lines.
void SetCommandName(const std::string& name);
const std::string& CommandName();

// "12.345 s", "0:04:10" and the like.
std::string FormatSeconds(double seconds, int decimals = 3);
std::string FormatClock(double seconds);  // h:mm:ss or m:ss

// Words for a library result code ("end of the recording").
std::string DescribeResult(int32_t result);

}  // namespace jqfile

#endif  // JQFILE_TOOL_H_
