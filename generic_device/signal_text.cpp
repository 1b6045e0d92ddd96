#include "generic_device/signal_text.h"

#include <charconv>
#include <system_error>

namespace unidata {

// printf's %.9g in the C locale, which is the text this device has always
// shown (that of boost::lexical_cast<std::string>(float)), without a stream.
std::string numberText(float value) {
  // The longest: "-1.17549435e-38", fifteen characters.
  char text[24];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
  if (written.ec != std::errc()) {
    return std::string();  // no float needs more room
  }
  return std::string(text, written.ptr);
}

std::string limitAlarmText(bool upper, const std::string& valueText, float threshold) {
  return "当前值" + valueText + (upper ? "高于阈值:" : "低于阈值:") + numberText(threshold);
}

std::string derivedSignalId(const std::string& signalId) {
  std::string derived = signalId;
  if (derived.size() > 3) {
    derived[3] = '6';
  }
  if (derived.size() > 8) {
    derived[8] = '1';
  }
  return derived;
}

}  // namespace unidata
