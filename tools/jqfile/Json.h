// JSON output: one document, or one line of a JSON-lines stream.
#ifndef JQFILE_JSON_H_
#define JQFILE_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

namespace jqfile {

// The text of `value`; `indent` -1 gives one line. A file name that is not
// valid UTF-8 has its bad bytes replaced by U+FFFD instead of failing.
inline std::string DumpJson(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace jqfile

#endif  // JQFILE_JSON_H_
