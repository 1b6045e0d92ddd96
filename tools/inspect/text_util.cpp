/*
 * Decodes UTF-8 one code point at a time, and builds an edit distance and a printable quoting of
 * names on top of that. codePoints collects what decodeOne yields and feeds editDistance, while
 * visible walks the bytes itself because it has to copy or escape the original ones. Malformed
 * input stops neither walk: one byte is consumed and marked invalid, and decoding resumes at the
 * next. ordinal stands apart and only formats numbers.
 */
#include "tools/inspect/text_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace q816inspect {
namespace {

// 0xDC00 + byte falls among the surrogates, which decodeOne refuses as decoded values, so a raw
// byte never equals a real character.
constexpr char32_t kRawByteBase = 0xDC00;

// Sequence length announced by a lead byte, 0 for a byte that cannot lead.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Reads one code point at text[pos]; returns the bytes consumed and whether
// they formed a valid sequence (no overlong form, no surrogate, ≤ U+10FFFF).
std::size_t decodeOne(const std::string& text, std::size_t pos, char32_t& out, bool& valid) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = sequenceLength(lead);
  valid = false;
  // Set before the checks, so that each early return already reports the raw byte: a stray 0xFF
  // comes out as 0xDCFF.
  out = kRawByteBase + lead;
  if (length == 0 || pos + length > text.size()) return 1;
  if (length == 1) {
    out = lead;
    valid = true;
    return 1;
  }
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0x0F, so 0xE9 contributes 9.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!isContinuation(byte)) return 1;
    value = (value << 6) | (byte & 0x3F);
  }
  // Indexed by length. E0 80 80 decodes to 0, below the 0x800 a three-byte form needs, and is
  // refused as overlong.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 1;
  }
  out = value;
  valid = true;
  return length;
}

// Characters that look like nothing, or like a plain space, on a terminal.
bool isHidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x034F || c == 0x115F ||
         c == 0x1160 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
         c == 0x3164 || c == 0xFEFF;
}

void appendEscape(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::vector<char32_t> codePoints(const std::string& text) {
  std::vector<char32_t> points;
  points.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    bool valid = false;
    pos += decodeOne(text, pos, c, valid);
    points.push_back(c);
  }
  return points;
}

std::size_t editDistance(const std::string& a, const std::string& b) {
  const std::vector<char32_t> x = codePoints(a);
  const std::vector<char32_t> y = codePoints(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // One row replaces the full table: diagonal keeps the previous row's value at j - 1, which the
    // loop has already overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::string visible(const std::string& text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    bool valid = false;
    const std::size_t used = decodeOne(text, pos, c, valid);
    const bool edgeSpace = c == ' ' && (pos == 0 || pos + used == text.size());
    if (!valid) {
      appendEscape(out, "\\x%02X", static_cast<unsigned char>(text[pos]));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (edgeSpace || isHidden(c)) {
      appendEscape(out, "\\u%04X", static_cast<unsigned>(c));
    } else {
      out.append(text, pos, used);
    }
    pos += used;
  }
  out += '"';
  return out;
}

std::string ordinal(std::size_t n) {
  // 11, 12 and 13 keep "th" in any hundred: 112 gives 112th, but 122 gives 122nd.
  const std::size_t lastTwo = n % 100;
  const char* suffix = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    switch (n % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return std::to_string(n) + suffix;
}

}  // namespace q816inspect
