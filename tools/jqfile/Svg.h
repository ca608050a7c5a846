// A small XML writer for SVG and HTML: elements, attributes and text, every
// value escaped, so that a file name cannot break the document.
#ifndef JQFILE_SVG_H_
#define JQFILE_SVG_H_

#include <string>
#include <utility>
#include <vector>

namespace jqfile {

// Escapes & < > " ' for text and attribute values.
std::string XmlEscape(const std::string& text);

class CXmlWriter {
 public:
  using Attributes = std::vector<std::pair<std::string, std::string>>;
  // Opens an element; Close() ends the innermost one.
  void Open(const std::string& name, const Attributes& attributes = {});
  void Close();
  // An element without children.
  void Empty(const std::string& name, const Attributes& attributes);
  // An element holding only text.
  void TextElement(const std::string& name, const Attributes& attributes, const std::string& text);
  void Text(const std::string& text);
  // Markup given as it stands (a doctype, an SVG made by another writer).
  void Raw(const std::string& markup);
  // The document; every element still open is closed.
  std::string Finish();

 private:
  void StartTag(const std::string& name, const Attributes& attributes);
  std::string out_;
  std::vector<std::string> open_;
};

// A number for an attribute: at most two decimals, no trailing zeros.
std::string Num(double value);

}  // namespace jqfile

#endif  // JQFILE_SVG_H_
