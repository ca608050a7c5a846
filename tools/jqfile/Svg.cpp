#include "Svg.h"

#include <cstdio>

namespace jqfile {

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters other than tab and newline are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Num(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string s = text;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

void CXmlWriter::StartTag(const std::string& name, const Attributes& attributes) {
  out_ += "<" + name;
  for (const auto& attribute : attributes) {
    out_ += " " + attribute.first + "=\"" + XmlEscape(attribute.second) + "\"";
  }
}

void CXmlWriter::Open(const std::string& name, const Attributes& attributes) {
  StartTag(name, attributes);
  out_ += ">\n";
  open_.push_back(name);
}

void CXmlWriter::Close() {
  if (open_.empty()) return;
  out_ += "</" + open_.back() + ">\n";
  open_.pop_back();
}

void CXmlWriter::Empty(const std::string& name, const Attributes& attributes) {
  StartTag(name, attributes);
  out_ += "/>\n";
}

void CXmlWriter::TextElement(const std::string& name, const Attributes& attributes,
                             const std::string& text) {
  StartTag(name, attributes);
  out_ += ">" + XmlEscape(text) + "</" + name + ">\n";
}

void CXmlWriter::Text(const std::string& text) { out_ += XmlEscape(text); }

void CXmlWriter::Raw(const std::string& markup) { out_ += markup; }

std::string CXmlWriter::Finish() {
  while (!open_.empty()) Close();
  return std::move(out_);
}

}  // namespace jqfile
