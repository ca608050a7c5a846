// The pages of jqfile serve: plain HTML, CSS and a small script of the
// tool's own, built into the program (no framework, nothing from another
// site: the browser may have no internet).
#ifndef JQFILE_SERVE_PAGE_H_
#define JQFILE_SERVE_PAGE_H_

namespace jqfile::serve {

extern const char* const kLibraryHtml;    // /
extern const char* const kRecordingHtml;  // /recording?path=P
extern const char* const kAppJs;
extern const char* const kAppCss;

}  // namespace jqfile::serve

#endif  // JQFILE_SERVE_PAGE_H_
