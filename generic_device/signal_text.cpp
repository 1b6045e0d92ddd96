#include "generic_device/signal_text.h"

#include <boost/lexical_cast.hpp>

namespace unidata {

std::string numberText(float value) { return boost::lexical_cast<std::string>(value); }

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
