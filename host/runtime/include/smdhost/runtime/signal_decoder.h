// Analog values taken straight from a device record, as the site
// configuration names them: a record offset, a binary type and a scale.
// The host writes them into the device's signal object after every round,
// so that the device's own checks see this round's values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

namespace smd::runtime {

enum class SignalType { kU8, kU16le, kS16le, kU32le, kF32le };

// "u8", "u16le", "s16le", "u32le", "f32le".
bool parseSignalType(const std::string& name, SignalType& type);
const char* signalTypeName(SignalType type);
std::size_t signalTypeSize(SignalType type);

struct SignalDefinition {
  std::string key;  // member name in the signal object
  std::size_t offset = 0;
  SignalType type = SignalType::kU8;
  double scale = 1.0;
  // For people: the events and the status show the value with these.
  std::string name;  // empty: the name the device gives, else the key
  std::string unit;  // "V", "A", "°C"; may be empty
  // The signal id the device reports the value under (from its rule file),
  // so that a report by id finds its name and unit; may be empty.
  std::string id;
};

// The scaled value at the definition's offset; false when the value does
// not lie wholly inside the record.
bool decodeSignal(const SignalDefinition& definition, const unsigned char* record,
                  std::size_t length, double& value);

// Writes each decodable signal into `signals` (made an object if it is
// null); the number of members written. A `signals` that is neither null nor
// an object is left alone (result 0).
std::size_t decodeSignals(const std::vector<SignalDefinition>& definitions,
                          const unsigned char* record, std::size_t length, Json::Value& signals);

}  // namespace smd::runtime
