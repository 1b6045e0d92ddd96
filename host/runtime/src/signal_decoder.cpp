#include "smdhost/runtime/signal_decoder.h"

#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace smd::runtime {

namespace {

struct TypeRow {
  SignalType type;
  const char* name;
  std::size_t size;
};

constexpr TypeRow kTypes[] = {
    {SignalType::kU8, "u8", 1},       {SignalType::kU16le, "u16le", 2},
    {SignalType::kS16le, "s16le", 2}, {SignalType::kU32le, "u32le", 4},
    {SignalType::kF32le, "f32le", 4},
};

// A type's size without a walk over the table, which it must agree with.
constexpr std::size_t sizeOf(SignalType type) {
  switch (type) {
    case SignalType::kU8: return 1;
    case SignalType::kU16le:
    case SignalType::kS16le: return 2;
    case SignalType::kU32le:
    case SignalType::kF32le: return 4;
  }
  return 0;
}
constexpr bool sizesAgree() {
  for (const TypeRow& row : kTypes) {
    if (sizeOf(row.type) != row.size) return false;
  }
  return true;
}
static_assert(sizesAgree(), "each type's size as its table row gives it");

// One, two or four bytes, the first one lowest.
std::uint32_t littleEndian(const unsigned char* at, std::size_t size) {
  switch (size) {
    case 1: return at[0];
    case 2: return static_cast<std::uint32_t>(at[0] | at[1] << 8);
    default:
      return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
             static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
  }
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double a float's shortest text names, where one exact operation
// gives it: up to 15 digits (an exact integer as a double) and a power of
// ten up to 1e22 (exact too), so that the one multiplication or division
// rounds correctly, as from_chars does. False for the rest (inf, nan, far
// exponents): from_chars reads those.
bool shortDecimal(const char* at, const char* end, double& value) {
  const bool negative = at != end && *at == '-';
  if (negative) ++at;
  std::uint64_t digits = 0;
  int count = 0;
  int exponent = 0;
  bool point = false;
  bool any = false;
  for (; at != end; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      any = true;
      if (digits == 0 && c == '0') {
        if (point) --exponent;
        continue;  // leading zeros count for nothing but the point's place
      }
      if (++count > 15) return false;
      digits = digits * 10 + static_cast<unsigned>(c - '0');
      if (point) --exponent;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (at != end) {
    if (*at != 'e') return false;
    ++at;
    bool minus = false;
    if (at != end && (*at == '+' || *at == '-')) minus = *at++ == '-';
    if (at == end) return false;
    int written = 0;
    for (; at != end; ++at) {
      if (*at < '0' || *at > '9' || written > 100) return false;
      written = written * 10 + (*at - '0');
    }
    exponent += minus ? -written : written;
  }
  double plain = static_cast<double>(digits);
  if (digits != 0) {
    if (exponent < -22 || exponent > 22) return false;
    plain = exponent < 0 ? plain / kPowersOfTen[-exponent] : plain * kPowersOfTen[exponent];
  }
  value = negative ? -plain : plain;
  return true;
}

constexpr std::uint64_t kPowersOfFive[] = {1,         5,          25,          125,
                                           625,       3125,       15625,       78125,
                                           390625,    1953125,    9765625,     48828125,
                                           244140625, 1220703125, 6103515625,  30517578125};

// The same double for a float of magnitude 2^-20 up to 2^24, found without
// writing the text: the shortest decimal that reads back as the float has
// the fewest places after the point of any in the float's rounding interval
// (the interval holds no power of ten it could have fewer digits by, as
// such a power would itself have fewer places), and of those the one
// nearest the float, ties to even. Below 2^24 a float's interval holds at
// most one whole number, so no decimal with fewer digits but trailing
// zeros before the point lies in it either. For k places, the float times
// 10^k is m2 * 5^k / 2^s exactly; counted in units of 2^-(s+2) the
// interval's ends are whole numbers too, and all of it fits in 64 bits
// (m2 < 2^24, 5^15 < 2^35). The digits are then what to_chars writes, and
// their value the one division shortDecimal does. False outside the range,
// for denormals, infinities and NaN: the text is written and read then.
bool shortestValue(float f, double& value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  const bool negative = (bits >> 31) != 0;
  const unsigned biased = (bits >> 23) & 0xFF;
  const std::uint32_t fraction = bits & 0x7FFFFF;
  if (biased == 0 && fraction == 0) {
    value = negative ? -0.0 : 0.0;  // "0" or "-0"
    return true;
  }
  // f = m2 * 2^e2, with -43 <= e2 <= 0.
  const int e2 = static_cast<int>(biased) - 150;
  if (biased == 0 || e2 < -43 || e2 > 0) return false;
  const std::uint64_t m2 = fraction | 0x800000u;
  // At the bottom of a binade the float below lies half as far away.
  const bool narrowBelow = fraction == 0 && biased > 1;
  // A decimal halfway to a neighbour reads back as the one of even m2.
  const bool inclusive = (m2 & 1) == 0;
  for (int k = 0; k < 16; ++k) {
    const int s = -(e2 + k);
    std::uint64_t m = 0;
    if (s == 0) {
      m = m2 * kPowersOfFive[k];  // f * 10^k is whole: it is its own nearest
    } else {
      const int t = s + 2;
      const std::uint64_t five = kPowersOfFive[k];
      const std::uint64_t center = m2 * five * 4;
      const std::uint64_t low = center - (narrowBelow ? five : 2 * five);
      const std::uint64_t high = center + 2 * five;
      const std::uint64_t unit = std::uint64_t{1} << t;
      const std::uint64_t first = inclusive ? (low + unit - 1) >> t : (low >> t) + 1;
      const std::uint64_t last = inclusive ? high >> t : (high - 1) >> t;
      if (first > last) continue;  // no decimal of k places reads back as f
      m = center >> t;
      const std::uint64_t rest = center & (unit - 1);
      const std::uint64_t half = unit >> 1;
      if (rest > half || (rest == half && (m & 1) != 0)) ++m;
      m = m < first ? first : m > last ? last : m;
    }
    const double plain = static_cast<double>(m) / kPowersOfTen[k];
    value = negative ? -plain : plain;
    return true;
  }
  return false;
}

}  // namespace

bool parseSignalType(const std::string& name, SignalType& type) {
  for (const TypeRow& row : kTypes) {
    if (name == row.name) {
      type = row.type;
      return true;
    }
  }
  return false;
}

const char* signalTypeName(SignalType type) {
  for (const TypeRow& row : kTypes) {
    if (row.type == type) return row.name;
  }
  return "?";
}

std::size_t signalTypeSize(SignalType type) { return sizeOf(type); }

bool decodeSignal(const SignalDefinition& definition, const unsigned char* record,
                  std::size_t length, double& value) {
  const std::size_t size = signalTypeSize(definition.type);
  if (record == nullptr || size == 0 || definition.offset > length ||
      length - definition.offset < size) {
    return false;
  }
  const std::uint32_t raw = littleEndian(record + definition.offset, size);
  double plain = 0.0;
  switch (definition.type) {
    case SignalType::kU8:
    case SignalType::kU16le:
    case SignalType::kU32le: plain = static_cast<double>(raw); break;
    case SignalType::kS16le:
      plain = static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(raw)));
      break;
    case SignalType::kF32le: {
      float f = 0.0f;
      std::memcpy(&f, &raw, sizeof f);
      // The value the float's shortest text names: 229.8, not 229.800003.
      if (shortestValue(f, plain)) break;
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, f).ptr;
      if (!shortDecimal(text, end, plain)) {
        std::from_chars(text, end, plain);  // as strtod, correctly rounded, for less
      }
      break;
    }
  }
  value = plain * definition.scale;
  if (definition.scale != 1.0 && std::isfinite(value)) {
    // Fifteen digits, so that 4660 × 0.1 is 466 and not 466.00000000000006.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    value = std::strtod(text, nullptr);
  }
  return true;
}

std::size_t decodeSignals(const std::vector<SignalDefinition>& definitions,
                          const unsigned char* record, std::size_t length, Json::Value& signals) {
  if (!signals.isNull() && !signals.isObject()) {
    return 0;
  }
  std::size_t written = 0;
  for (const SignalDefinition& definition : definitions) {
    double value = 0.0;
    if (decodeSignal(definition, record, length, value)) {
      signals[definition.key] = value;
      ++written;
    }
  }
  return written;
}

}  // namespace smd::runtime
