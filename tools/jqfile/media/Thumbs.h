// jqfile thumbs: key frames decoded into PNG thumbnails, or one contact
// sheet: the quickest way to see what a recording holds.
#ifndef JQFILE_MEDIA_THUMBS_H_
#define JQFILE_MEDIA_THUMBS_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace jqfile::media {

struct ThumbsOptions {
  std::vector<std::string> inputs;     // one container file or a stream list
  std::string outputDir;               // created when missing
  std::optional<double> everySeconds;  // at most one key frame per this many seconds
  bool sheet = false;                  // one contact sheet (sheet.png) instead of files
  int width = 160;                     // of a thumbnail in pixels
  int columns = 6;                     // of the contact sheet
  std::string codec;                   // "h264" or "h265"; empty: found from the payload
  bool json = false;                   // the files written as one JSON document
  bool overwrite = false;              // -y: replace thumbnails that exist
};

// Returns the exit code; the files written go to `out` with their times.
int RunThumbs(const ThumbsOptions &options, std::ostream &out, std::ostream &err);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_THUMBS_H_
