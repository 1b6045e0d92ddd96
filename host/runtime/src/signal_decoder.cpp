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
      std::from_chars(text, end, plain);  // as strtod, correctly rounded, for less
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
