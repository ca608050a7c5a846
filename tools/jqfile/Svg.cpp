/*
 * Builds XML text in one string and makes arbitrary bytes fit to appear in it. CXmlWriter appends
 * markup as its methods are called and keeps a stack of open element names, so Close and Finish
 * can write the matching end tags. Attribute values and text pass through XmlEscape; element
 * names, attribute names and Raw markup do not.
 */
#include "Svg.h"

#include <cstdio>

namespace jqfile {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8Length(const std::string& text, size_t i) {
  // Plain char may be signed, which would spoil the shifts and comparisons below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  // Also rejects a sequence cut off by the end of the text.
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  if (length == 2 && lead < 0xC2) return 0;  // overlong
  if (length == 3 && lead == 0xE0 && byte(i + 1) < 0xA0) return 0;
  if (length == 3 && lead == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogates
  // Rejects values above U+10FFFF and overlong four-byte forms.
  if (length == 4 && (lead > 0xF4 || (lead == 0xF0 && byte(i + 1) < 0x90) ||
                      (lead == 0xF4 && byte(i + 1) >= 0x90))) {
    return 0;
  }
  return length;
}

}  // namespace

std::string XmlEscape(const std::string& raw) {
  // Bytes that are not UTF-8 (a file name in another code page) become U+FFFD.
  std::string text;
  for (size_t i = 0; i < raw.size();) {
    size_t length = Utf8Length(raw, i);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      // Skips one byte only, so readable text after a bad byte survives: a lone 0xE9 before "a"
      // becomes U+FFFD and "a".
      ++i;
    } else {
      text.append(raw, i, length);
      i += length;
    }
  }
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine here, since bytes of multi-byte characters are 0x80 or higher and
  // match no case.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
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
  // The point stops the zero stripping, so 100.00 becomes 100 and not 1. -0.001 prints as -0.00,
  // shrinks to -0 and ends as 0.
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// Leaves the tag unfinished; the caller adds ">" or "/>".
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

// Closes from the innermost element outwards, then moves the text out, so the writer is spent
// afterwards.
std::string CXmlWriter::Finish() {
  while (!open_.empty()) Close();
  return std::move(out_);
}

}  // namespace jqfile
