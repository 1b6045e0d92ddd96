// Texts and ids that the round's evaluation hands to the host.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace unidata {

// A float as the host shows it: at most nine significant digits, no
// trailing zeros; "nan", "-nan", "inf", "-inf" for the special values.
// 0.1f → "0.100000001", 220.3f → "220.300003", 1e9f → "1e+09".
std::string numberText(float value);

// "当前值" value "高于阈值:" threshold (upper limit) or "低于阈值:" (lower),
// with no blank anywhere.
std::string limitAlarmText(bool upper, const std::string& valueText, float threshold);
// The same with the threshold already as text (numberText of it).
std::string limitAlarmText(bool upper, const std::string& valueText,
                           const std::string& thresholdText);
// The same written into `text`, whose room is reused from call to call.
void writeLimitAlarmText(bool upper, const std::string& valueText,
                         const std::string& thresholdText, std::string& text);

// The id under which the host keeps its own rules for an analog signal:
// character 3 becomes '6' and character 8 becomes '1', where the id has them.
// "ABCDEFGHIJ" → "ABC6EFGH1J", "ABCDE" → "ABC6E", "ABC" → "ABC".
std::string derivedSignalId(const std::string& signalId);
// The same written into `derived`, whose room is reused from call to call.
inline void deriveSignalId(const std::string& signalId, std::string& derived) {
  // Ids of one length follow each other: the bytes are copied in place.
  if (derived.size() == signalId.size()) {
    if (!signalId.empty()) std::memcpy(&derived[0], signalId.data(), signalId.size());
  } else {
    derived.assign(signalId);
  }
  if (derived.size() > 3) {
    derived[3] = '6';
  }
  if (derived.size() > 8) {
    derived[8] = '1';
  }
}

// The order of std::string's compare and of the signal object's member
// names: bytes as unsigned, then the shorter first. <0, 0 or >0.
inline int compareBytes(const char* a, std::size_t aSize, const char* b, std::size_t bSize) {
  const std::size_t common = aSize < bSize ? aSize : bSize;
  const int order = common > 0 ? std::memcmp(a, b, common) : 0;
  if (order != 0) return order;
  return aSize < bSize ? -1 : aSize > bSize ? 1 : 0;
}

}  // namespace unidata
