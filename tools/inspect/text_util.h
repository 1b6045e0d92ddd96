// Small text helpers for findings: UTF-8 code points, an edit distance on
// them, and a spelling of names that shows blanks a reader cannot see.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace q816inspect {

// The code points of a UTF-8 text. A byte that does not start a valid
// sequence becomes one code point of its own, 0xDC00 + byte, so malformed
// text still compares and prints instead of being lost.
std::vector<char32_t> codePoints(const std::string& text);

// Levenshtein distance over code points: one inserted, deleted or replaced
// character counts 1, whatever its UTF-8 length.
std::size_t editDistance(const std::string& a, const std::string& b);

// The text in double quotes, with control characters, blanks other than the
// plain space (U+3000, U+00A0, zero-width ones …), a leading or trailing plain
// space, and malformed bytes written as \uXXXX or \xNN. "门禁告警　" prints as
// "门禁告警\u3000".
std::string visible(const std::string& text);

// Ordinals for messages: 1st, 2nd, 3rd, 4th …
std::string ordinal(std::size_t n);

}  // namespace q816inspect
