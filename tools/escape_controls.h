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
  // The text between two control characters goes over in one piece.
  const char* bytes = text.data();
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x20 && byte != 0x7F) continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else {
      const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
  out.append(text, plain, std::string::npos);
  return out;
}

}  // namespace q816tools
