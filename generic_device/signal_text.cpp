#include "generic_device/signal_text.h"

#include <charconv>
#include <cstring>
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
  return limitAlarmText(upper, valueText, numberText(threshold));
}

std::string limitAlarmText(bool upper, const std::string& valueText,
                           const std::string& thresholdText) {
  static const std::string kValue = "当前值";
  static const std::string kAbove = "高于阈值:";
  static const std::string kBelow = "低于阈值:";
  const std::string& limit = upper ? kAbove : kBelow;
  std::string text;
  text.reserve(kValue.size() + valueText.size() + limit.size() + thresholdText.size());
  text.append(kValue).append(valueText).append(limit).append(thresholdText);
  return text;
}

std::string derivedSignalId(const std::string& signalId) {
  std::string derived;
  deriveSignalId(signalId, derived);
  return derived;
}

}  // namespace unidata
