#include "generic_device/signal_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace unidata {

namespace {

constexpr std::uint64_t kPowersOfFive[] = {1,         5,          25,          125,
                                           625,       3125,       15625,       78125,
                                           390625,    1953125,    9765625,     48828125,
                                           244140625, 1220703125, 6103515625};
constexpr std::uint32_t kNineDigits = 1000000000;

// The text of a normal float whose nine significant digits, rounded as
// printf rounds (to nearest, ties to even, from the exact binary value),
// show without an exponent: 1e-4 ≤ |value| < 1e9 after rounding. Its
// length, or 0 for every other float, which to_chars writes.
//
// value = m · 2^e with m below 2^24. For a decimal exponent X, the nine
// digits are m · 10^(8-X) · 2^e rounded, and 10^(8-X) = 5^(8-X) · 2^(8-X):
// m · 5^(8-X) stays below 2^57, and the power of two is a shift.
std::size_t writeFixed(float value, char* out) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const unsigned biased = bits >> 23 & 0xFF;
  // 2^-14 is below 1e-4 and 2^30 above 1e9: outside them, the exponent form.
  if (biased < 127 - 14 || biased >= 127 + 30) return 0;
  const std::uint64_t m = (bits & 0x7FFFFF) | 0x800000;
  const int e = static_cast<int>(biased) - 150;
  // log10(2) ≈ 0.30103 gives X within one; the floor of the digits tells.
  int x = ((static_cast<int>(biased) - 127) * 30103) / 100000 - (biased < 127 ? 1 : 0);
  std::uint64_t digits = 0;
  bool half = false, beyondHalf = false;
  for (int tries = 0; tries < 3; ++tries) {
    const int s = 8 - x;
    if (s < 0 || s >= static_cast<int>(sizeof kPowersOfFive / sizeof kPowersOfFive[0])) return 0;
    const std::uint64_t p = m * kPowersOfFive[s];
    const int shift = s + e;
    if (shift >= 0) {
      digits = p << shift;
      half = beyondHalf = false;
    } else {
      const int right = -shift;
      digits = p >> right;
      const std::uint64_t remainder = p & ((std::uint64_t{1} << right) - 1);
      const std::uint64_t halfway = std::uint64_t{1} << (right - 1);
      half = remainder == halfway;
      beyondHalf = remainder > halfway;
    }
    if (digits >= kNineDigits) {
      ++x;
    } else if (digits < kNineDigits / 10) {
      --x;
    } else {
      break;
    }
  }
  if (digits < kNineDigits / 10 || digits >= kNineDigits) return 0;
  if (beyondHalf || (half && (digits & 1) != 0)) ++digits;
  if (digits == kNineDigits) {
    digits = kNineDigits / 10;
    ++x;
  }
  if (x < -4 || x > 8) return 0;

  char nine[9];
  for (int i = 8; i >= 0; --i) {
    nine[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  // Trailing zeros of the fraction go, and the point with them.
  int used = 9;
  while (used > 1 && used > x + 1 && nine[used - 1] == '0') --used;
  char* at = out;
  if ((bits >> 31) != 0) *at++ = '-';
  if (x >= 0) {
    std::memcpy(at, nine, static_cast<std::size_t>(x + 1));
    at += x + 1;
    if (used > x + 1) {
      *at++ = '.';
      std::memcpy(at, nine + x + 1, static_cast<std::size_t>(used - x - 1));
      at += used - x - 1;
    }
  } else {
    *at++ = '0';
    *at++ = '.';
    for (int i = -1; i > x; --i) *at++ = '0';
    std::memcpy(at, nine, static_cast<std::size_t>(used));
    at += used;
  }
  return static_cast<std::size_t>(at - out);
}

}  // namespace

// printf's %.9g in the C locale, which is the text this device has always
// shown (that of boost::lexical_cast<std::string>(float)), without a stream.
// The values a controller reports take the short way; the rest to_chars.
std::string numberText(float value) {
  // The longest: "-1.17549435e-38", fifteen characters.
  char text[24];
  const std::size_t fixed = writeFixed(value, text);
  if (fixed != 0) return std::string(text, fixed);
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
  std::string text;
  writeLimitAlarmText(upper, valueText, thresholdText, text);
  return text;
}

void writeLimitAlarmText(bool upper, const std::string& valueText,
                         const std::string& thresholdText, std::string& text) {
  static constexpr char kValue[] = "当前值";
  static constexpr char kAbove[] = "高于阈值:";
  static constexpr char kBelow[] = "低于阈值:";
  static_assert(sizeof kAbove == sizeof kBelow, "both limits are as long");
  constexpr std::size_t kValueSize = sizeof kValue - 1;
  constexpr std::size_t kLimitSize = sizeof kAbove - 1;
  text.resize(kValueSize + valueText.size() + kLimitSize + thresholdText.size());
  char* at = &text[0];
  std::memcpy(at, kValue, kValueSize);
  at += kValueSize;
  std::memcpy(at, valueText.data(), valueText.size());
  at += valueText.size();
  std::memcpy(at, upper ? kAbove : kBelow, kLimitSize);
  at += kLimitSize;
  std::memcpy(at, thresholdText.data(), thresholdText.size());
}

std::string derivedSignalId(const std::string& signalId) {
  std::string derived;
  deriveSignalId(signalId, derived);
  return derived;
}

}  // namespace unidata
