/*
 * Converts configuration text to numbers through the C library, ignoring whatever follows the
 * leading number, and writes flushed log lines.
 */
#include "generic_device/config/text_values.h"

#include <climits>
#include <cstdlib>

namespace q816::config {

int leadingInt(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The text "57.5V" gives 57.5.
float leadingFloat(const std::string& text) {
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

void writeLine(std::ostream& log, const std::string& line) { log << line << std::endl; }

}  // namespace q816::config
