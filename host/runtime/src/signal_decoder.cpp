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

std::uint32_t littleEndian(const unsigned char* at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | at[i];
  }
  return value;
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

std::size_t signalTypeSize(SignalType type) {
  for (const TypeRow& row : kTypes) {
    if (row.type == type) return row.size;
  }
  return 0;
}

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
