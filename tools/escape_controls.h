// A message as one line of text: member names and file names may hold any
// character, a line feed too, and a tool prints one line per problem.
#pragma once

#include <string>

namespace q816tools {

// Control characters become escapes (\n, \t, \xNN); the rest stays as it is.
inline std::string escapeControls(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace q816tools
