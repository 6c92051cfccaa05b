/*
 * Serializes a Plist tree into an XML property-list document. to_xml_document writes the header
 * and the plist element. write dispatches each value through Writer by its variant alternative,
 * recursing into dictionaries and arrays with one more tab of indent.
 */
#include "plist_xml.h"

#include <charconv>
#include <variant>

namespace tarnwick_standin {

namespace {

using tarnwick_core::enumerate::plist::Array;
using tarnwick_core::enumerate::plist::Dict;
using tarnwick_core::enumerate::plist::Plist;

std::string escaped(const std::string& text) {
  std::string out;
  // Only &, < and > are escaped; that is enough for element content, where quotes need no escape.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string real_text(double v) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  // to_chars gives the shortest text that reads back as the same double; if it fails, "0" is
  // written.
  return ec == std::errc() ? std::string(buffer, end) : "0";
}

void write(const Plist& value, int depth, std::string& out);

void write_tag(std::string_view tag, const std::string& content, int depth, std::string& out) {
  out.append(static_cast<std::size_t>(depth), '\t');
  out += "<" + std::string(tag) + ">" + content + "</" + std::string(tag) + ">\n";
}

struct Writer {
  int depth;
  std::string& out;

  void indent() const { out.append(static_cast<std::size_t>(depth), '\t'); }

  void operator()(const Dict& dict) const {
    indent();
    // Empty containers are written as self-closing tags, such as <dict/>.
    if (dict.empty()) {
      out += "<dict/>\n";
      return;
    }
    out += "<dict>\n";
    for (const auto& [key, value] : dict) {
      // Each key sits one level deeper than its dict tag, and its value follows at that same
      // depth.
      write_tag("key", escaped(key), depth + 1, out);
      write(value, depth + 1, out);
    }
    indent();
    out += "</dict>\n";
  }
  void operator()(const Array& array) const {
    indent();
    if (array.empty()) {
      out += "<array/>\n";
      return;
    }
    out += "<array>\n";
    for (const auto& item : array) write(item, depth + 1, out);
    indent();
    out += "</array>\n";
  }
  void operator()(const std::string& s) const { write_tag("string", escaped(s), depth, out); }
  void operator()(std::int64_t n) const { write_tag("integer", std::to_string(n), depth, out); }
  void operator()(double r) const { write_tag("real", real_text(r), depth, out); }
  void operator()(bool b) const {
    indent();
    // Booleans are bare <true/> or <false/> elements, not tagged text.
    out += b ? "<true/>\n" : "<false/>\n";
  }
};

void write(const Plist& value, int depth, std::string& out) { std::visit(Writer{depth, out}, value.value); }

}  // namespace

std::string to_xml_document(const Plist& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write(root, 0, out);
  return out + "</plist>\n";
}

}  // namespace tarnwick_standin
