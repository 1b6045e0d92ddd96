/*
 * Turns scenario JSON into the payloads of each round of a cycle plus a list of fault rules.
 * loadScenario reads a file and quietScenario takes the built-in text; both go through
 * parseScenario and a short-lived Parser. Parser::run checks the members, converts the analog
 * series to bytes, then carries one RoundPayloads through the cycle, applying the round's hex
 * regions, its alarms and its analog values in that order and storing a copy per round. Refusals
 * from the parser are thrown as ScenarioError, with the line in the text where it is known.
 */
#include "tools/sim/scenario.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>

#include "device/alarm_table.h"
#include "device/poll_table.h"
#include "smdhost/framework/frame_codec.h"
#include "tools/json_text.h"
#include "tools/sim/quiet_scenario_json.h"

namespace q816sim {
namespace {

using q816::kPollSteps;

// INFO bytes one response can carry: LENID counts two characters per byte.
constexpr std::size_t kMaxPayload = smd::framework::frame::kMaxLenid / 2;

// The index into RoundPayloads of the step whose region holds record byte
// `offset`.
std::size_t stepIndexOf(std::uint16_t offset) {
  for (std::size_t i = 0; i < kPollSteps.size(); ++i) {
    if (offset >= kPollSteps[i].offset && offset < kPollSteps[i].offset + kPollSteps[i].size) {
      return i;
    }
  }
  // An offset outside all the regions gives the table size, one past the last valid index.
  return kPollSteps.size();
}

bool isAlarmRegion(const q816::PollStep& step) { return step.command == q816::Command::kAlarm; }

// How a value of an "analog" entry is stored. min and max are inclusive and apply to the rounded
// integer; for the float type they are not looked at.
struct AnalogType {
  const char* name;
  std::size_t width;
  bool isFloat;
  double min;
  double max;
};

constexpr AnalogType kAnalogTypes[] = {
    {"u8", 1, false, 0, 255},
    {"s8", 1, false, -128, 127},
    {"u16le", 2, false, 0, 65535},
    {"s16le", 2, false, -32768, 32767},
    {"u32le", 4, false, 0, 4294967295.0},
    {"s32le", 4, false, -2147483648.0, 2147483647.0},
    {"f32le", 4, true, 0, 0},
};

// One analog series, already turned into the bytes each value writes.
struct AnalogSeries {
  // An index into both kPollSteps and RoundPayloads, which run in the same order.
  std::size_t stepIndex = 0;
  // Counted from the start of the region, not of the record.
  std::size_t offset = 0;
  std::vector<std::vector<std::uint8_t>> bytes;  // per value, little-endian
  // Where the entry stands in the text. Kept because run() may find a value not fitting only
  // later, when the JSON entry is no longer at hand.
  int line = 0;
};

// Lowest byte first: 0x1234 at width 2 gives 34 12, and higher bytes are dropped. The width must
// not exceed 4, since shifting a 32-bit value by 32 or more is undefined.
std::vector<std::uint8_t> littleEndian(std::uint32_t raw, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(raw >> (8 * i));
  return out;
}

// Holds the text by reference, so the text has to outlive the parser. lineOf needs that same text,
// because the JSON values carry only offsets into it.
class Parser {
 public:
  Parser(const std::string& text, std::string source) : text_(text), source_(std::move(source)) {}

  Scenario run();

 private:
  [[noreturn]] void fail(int line, const std::string& what) const {
    std::string message = "scenario " + source_ + ": ";
    if (line > 0) message += "line " + std::to_string(line) + ": ";
    throw ScenarioError(message + what);
  }
  [[noreturn]] void fail(const Json::Value& at, const std::string& what) const {
    fail(lineOf(at), what);
  }
  int lineOf(const Json::Value& value) const {
    const auto offset =
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, value.getOffsetStart()));
    const auto end = text_.begin() + static_cast<std::ptrdiff_t>(std::min(offset, text_.size()));
    return 1 + static_cast<int>(std::count(text_.begin(), end, '\n'));
  }

  Json::Value parseJson() const;
  std::string stringMember(const Json::Value& root, const char* key, std::string fallback) const;
  std::uint8_t address(const Json::Value& root) const;
  void applyRound(const Json::Value& round, std::size_t number, RoundPayloads& payloads) const;
  void applyAlarms(const Json::Value& alarms, RoundPayloads& payloads) const;
  std::vector<std::uint8_t> hexPayload(const Json::Value& value, const std::string& region) const;
  AnalogSeries analogSeries(const Json::Value& entry) const;

  const std::string& text_;
  std::string source_;
};

Json::Value Parser::parseJson() const {
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments and duplicate keys, among other things. It also sets a nesting
  // limit of its own, which parseJsonText then overrides with kMaxJsonDepth.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  Json::Value root;
  const q816tools::JsonParse parsed = q816tools::parseJsonText(builder, text_, root);
  if (parsed.ok) return root;
  if (parsed.tooDeep) fail(0, parsed.errors);
  const std::string& errors = parsed.errors;
  // "* Line 3, Column 5\n  Syntax error: value, object or array expected.\n"
  int line = 0;
  int column = 0;
  // Text of another shape leaves line at 0, and the message then goes without a line number.
  std::sscanf(errors.c_str(), "* Line %d, Column %d", &line, &column);
  std::string what = errors;
  const std::size_t start = errors.find("\n  ");
  if (start != std::string::npos) {
    // Takes the first message only: start + 3 skips the newline and two blanks, and the cut ends
    // at the next newline. The sample above becomes "Syntax error: value, object or array
    // expected."
    what = errors.substr(start + 3, errors.find('\n', start + 3) - (start + 3));
  }
  fail(line, what.empty() ? "not valid JSON" : what);
}

std::string Parser::stringMember(const Json::Value& root, const char* key,
                                 std::string fallback) const {
  // Only a missing member gets the fallback; one given as null is refused as not a string.
  if (!root.isMember(key)) return fallback;
  const Json::Value& value = root[key];
  if (!value.isString()) fail(value, std::string("\"") + key + "\" must be a string");
  return value.asString();
}

std::uint8_t Parser::address(const Json::Value& root) const {
  if (!root.isMember("address")) return 1;
  const Json::Value& value = root["address"];
  // isInt64 also holds for a real number with a whole value, so 1.0 passes and 1.5 does not. It
  // comes first because asLargestInt throws on values it cannot convert.
  if (!value.isInt64() || value.asLargestInt() < 0 || value.asLargestInt() > 255) {
    fail(value, "\"address\" must be a whole number from 0 to 255");
  }
  return static_cast<std::uint8_t>(value.asLargestInt());
}

std::vector<std::uint8_t> Parser::hexPayload(const Json::Value& value,
                                             const std::string& region) const {
  if (!value.isString()) fail(value, "region " + region + ": payload must be a hex string");
  std::vector<std::uint8_t> bytes;
  // The first digit of a pair waits here, -1 when there is none. "1F" stores 1, then pushes 1 << 4
  // | 15 = 31. Blanks do not reset it, so "1 F" gives the same byte.
  int high = -1;
  for (const char c : value.asString()) {
    if (c == ' ' || c == '\t' || c == '\n') continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0)
      fail(value, "region " + region + ": '" + std::string(1, c) + "' is not a hex digit");
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) fail(value, "region " + region + ": odd number of hex digits");
  // Only the upper limit is checked. A payload shorter or longer than its region, even an empty
  // one, is accepted, so later steps must go by the actual size.
  if (bytes.size() > kMaxPayload) {
    fail(value, "region " + region + ": " + std::to_string(bytes.size()) +
                    " bytes, more than one response can carry (" + std::to_string(kMaxPayload) +
                    ")");
  }
  return bytes;
}

void Parser::applyAlarms(const Json::Value& alarms, RoundPayloads& payloads) const {
  if (!alarms.isObject()) fail(alarms, "\"alarms\" must be an object of alarm names");
  for (const std::string& name : alarms.getMemberNames()) {
    const Json::Value& state = alarms[name];
    const auto row = std::find_if(q816::kAlarmRows.begin(), q816::kAlarmRows.end(),
                                  [&name](const q816::AlarmRow& r) { return name == r.name; });
    if (row == q816::kAlarmRows.end()) fail(state, "unknown alarm \"" + name + "\"");
    // Stays -1 unless one of the two accepted forms matches. JsonCpp does not count a boolean as
    // an integer, so the tests do not overlap.
    int byte = -1;
    if (state.isBool()) byte = state.asBool() ? 1 : 0;
    if (state.isInt64() && state.asLargestInt() >= 0 && state.asLargestInt() <= 255) {
      byte = static_cast<int>(state.asLargestInt());
    }
    if (byte < 0) fail(state, "alarm \"" + name + "\": state must be true, false or 0 … 255");
    const std::size_t index = stepIndexOf(row->offset);
    // The alarm table counts from the start of the record, the payload from the start of its
    // region.
    const std::size_t at = row->offset - kPollSteps[index].offset;
    std::vector<std::uint8_t>& payload = payloads[index];
    // A hex payload in this round or an earlier one may have made the region shorter than the
    // table says.
    if (at >= payload.size()) {
      fail(state, "alarm \"" + name + "\": byte " + std::to_string(at) + " lies past the " +
                      std::to_string(payload.size()) + "-byte payload of " +
                      kPollSteps[index].name);
    }
    payload[at] = static_cast<std::uint8_t>(byte);
  }
}

void Parser::applyRound(const Json::Value& round, std::size_t number,
                        RoundPayloads& payloads) const {
  const std::string where = "round " + std::to_string(number) + ": ";
  if (!round.isObject()) fail(round, where + "must be an object");
  for (const std::string& key : round.getMemberNames()) {
    if (key == "alarms") continue;
    const auto step = std::find_if(kPollSteps.begin(), kPollSteps.end(),
                                   [&key](const q816::PollStep& s) { return key == s.name; });
    if (step == kPollSteps.end()) {
      fail(round[key], where + "unknown member \"" + key + "\" (a region name or \"alarms\")");
    }
    // Replaces the region whole, length included. As payloads carries over, the new length also
    // holds for the following rounds until another hex payload changes it.
    payloads[static_cast<std::size_t>(step - kPollSteps.begin())] = hexPayload(round[key], key);
  }
  // Alarms after the hex payloads, so an alarm lands in a region given in full.
  if (round.isMember("alarms")) applyAlarms(round["alarms"], payloads);
}

AnalogSeries Parser::analogSeries(const Json::Value& entry) const {
  if (!entry.isObject()) fail(entry, "an \"analog\" entry must be an object");
  for (const std::string& key : entry.getMemberNames()) {
    if (key != "region" && key != "offset" && key != "type" && key != "values" && key != "scale") {
      fail(entry[key], "analog: unknown member \"" + key + "\"");
    }
  }
  AnalogSeries series;
  series.line = lineOf(entry);
  // Reading a missing member of a const value yields a null value without adding it. The messages
  // below then point at the entry, as the null has no place in the text.
  const Json::Value& region = entry["region"];
  const auto step =
      std::find_if(kPollSteps.begin(), kPollSteps.end(), [&region](const q816::PollStep& s) {
        return region.isString() && region.asString() == s.name;
      });
  if (step == kPollSteps.end()) {
    fail(region.isNull() ? entry : region,
         "analog: \"region\" must name a region (acAnalog, dcAnalog, …)");
  }
  series.stepIndex = static_cast<std::size_t>(step - kPollSteps.begin());

  const Json::Value& type = entry["type"];
  const auto kind = std::find_if(
      std::begin(kAnalogTypes), std::end(kAnalogTypes),
      [&type](const AnalogType& t) { return type.isString() && type.asString() == t.name; });
  if (kind == std::end(kAnalogTypes)) {
    fail(type.isNull() ? entry : type,
         "analog: \"type\" must be one of u8, s8, u16le, s16le, u32le, s32le, f32le");
  }
  const Json::Value& offset = entry["offset"];
  // The whole value has to fit, not just its first byte: in a 10-byte region an f32le can start at
  // 6 at the latest.
  if (!offset.isInt64() || offset.asLargestInt() < 0 ||
      offset.asLargestInt() + static_cast<Json::LargestInt>(kind->width) > step->size) {
    fail(offset.isNull() ? entry : offset,
         std::string("analog: a ") + kind->name + " at \"offset\" must lie within the " +
             std::to_string(step->size) + " bytes of " + step->name);
  }
  series.offset = static_cast<std::size_t>(offset.asLargestInt());

  double scale = 1.0;
  if (entry.isMember("scale")) {
    if (!entry["scale"].isNumeric() || entry["scale"].asDouble() == 0.0) {
      fail(entry["scale"], "analog: \"scale\" must be a number other than 0");
    }
    // Values are divided by the scale: 53.5 at scale 0.1 is stored as 535, which in u16le is 17
    // 02.
    scale = entry["scale"].asDouble();
  }
  const Json::Value& values = entry["values"];
  if (!values.isArray() || values.empty()) {
    fail(values.isNull() ? entry : values,
         "analog: \"values\" must be a list of numbers, one per round");
  }
  for (const Json::Value& value : values) {
    if (!value.isNumeric()) fail(value, "analog: every value must be a number");
    const double raw = value.asDouble() / scale;
    // Floats are stored as their bit pattern, without rounding to a whole number or a range check:
    // 53.5 is 0x42560000 and becomes 00 00 56 42.
    if (kind->isFloat) {
      const auto f = static_cast<float>(raw);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      series.bytes.push_back(littleEndian(bits, 4));
      continue;
    }
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    const double rounded = std::round(raw);
    // Written as a negated range test so that NaN is refused too. It has to precede the cast, as
    // converting a double outside the integer's range is undefined.
    if (!(rounded >= kind->min && rounded <= kind->max)) {
      std::ostringstream shown;
      shown << value.asDouble();
      fail(value, "analog: " + shown.str() + " does not fit a " + kind->name +
                      (scale != 1.0 ? " at this scale" : ""));
    }
    // Two's complement for the signed types: the low bytes of the 64-bit value.
    const auto integer = static_cast<std::int64_t>(rounded);
    // -2 becomes 0xFFFFFFFE here, of which an s16le keeps FE FF.
    series.bytes.push_back(littleEndian(static_cast<std::uint32_t>(integer), kind->width));
  }
  return series;
}

// Goes through the members in a fixed order, so a text with several mistakes reports the first in
// that order, not the first in the file.
Scenario Parser::run() {
  const Json::Value root = parseJson();
  if (!root.isObject()) fail(root, "the scenario must be a JSON object");
  for (const std::string& key : root.getMemberNames()) {
    static const char* const kKnown[] = {"name",   "description", "address",
                                         "rounds", "analog",      "faults"};
    if (std::none_of(std::begin(kKnown), std::end(kKnown),
                     [&key](const char* k) { return key == k; })) {
      fail(root[key], "unknown member \"" + key + "\"");
    }
  }

  Scenario scenario;
  scenario.name = stringMember(root, "name", source_);
  scenario.description = stringMember(root, "description", "");
  scenario.address = address(root);

  // A missing list and an explicit null are treated alike: a null value has size 0 and iterates as
  // empty.
  const Json::Value& rounds = root["rounds"];
  if (!rounds.isNull() && !rounds.isArray())
    fail(rounds, "\"rounds\" must be a list of round objects");
  const Json::Value& analog = root["analog"];
  if (!analog.isNull() && !analog.isArray()) fail(analog, "\"analog\" must be a list");
  std::vector<AnalogSeries> series;
  for (const Json::Value& entry : analog) series.push_back(analogSeries(entry));

  // At least one round, so a scenario without lists still yields the default payloads. Two rounds
  // and a series of five values make a cycle of five.
  std::size_t cycle = std::max<std::size_t>(1, rounds.size());
  for (const AnalogSeries& s : series) cycle = std::max(cycle, s.bytes.size());

  RoundPayloads payloads = defaultPayloads();
  for (std::size_t n = 0; n < cycle; ++n) {
    // Each round starts from the bytes of the one before it.
    if (n < rounds.size()) applyRound(rounds[static_cast<Json::ArrayIndex>(n)], n + 1, payloads);
    // Analog values go in last and so overwrite hex and alarm bytes at the same place; of two
    // overlapping series the later one wins.
    for (const AnalogSeries& s : series) {
      // A series shorter than the cycle holds its last value: with three values, the fifth round
      // (n = 4) still uses index 2.
      const std::vector<std::uint8_t>& bytes = s.bytes[std::min(n, s.bytes.size() - 1)];
      std::vector<std::uint8_t>& payload = payloads[s.stepIndex];
      // analogSeries checked against the region's nominal size; this checks the size it has in
      // this round, which a hex payload may have reduced.
      if (s.offset + bytes.size() > payload.size()) {
        fail(s.line, "analog: round " + std::to_string(n + 1) + " gives " +
                         kPollSteps[s.stepIndex].name + " only " + std::to_string(payload.size()) +
                         " bytes, too few for this value");
      }
      std::copy(bytes.begin(), bytes.end(),
                payload.begin() + static_cast<std::ptrdiff_t>(s.offset));
    }
    // Stores a copy, so the changes of later rounds leave this one as it is.
    scenario.rounds.push_back(payloads);
  }

  const Json::Value& faults = root["faults"];
  if (!faults.isNull() && !faults.isArray())
    fail(faults, "\"faults\" must be a list of fault specs");
  for (const Json::Value& spec : faults) {
    if (!spec.isString()) fail(spec, "a fault must be a string such as \"lost@13\"");
    // parseFaultRule knows nothing of the file, so its message is rethrown with the source and
    // line added.
    try {
      scenario.faults.push_back(parseFaultRule(spec.asString()));
    } catch (const std::invalid_argument& e) {
      fail(spec, e.what());
    }
  }
  return scenario;
}

}  // namespace

RoundPayloads defaultPayloads() {
  RoundPayloads payloads;
  for (std::size_t i = 0; i < kPollSteps.size(); ++i) {
    const q816::PollStep& step = kPollSteps[i];
    payloads[i].assign(step.size, 0);
    if (isAlarmRegion(step)) continue;
    for (std::size_t b = 0; b < step.size; ++b) {
      // Numbered by record offset, so a byte read from the wrong place shows. The count wraps at
      // 256: a region starting at offset 300 begins with 44.
      payloads[i][b] = static_cast<std::uint8_t>((step.offset + b) & 0xFF);
    }
  }
  return payloads;
}

// The parser lives only for this expression, so its reference to jsonText does not outlast the
// call.
Scenario parseScenario(const std::string& jsonText, const std::string& sourceName) {
  return Parser(jsonText, sourceName).run();
}

// Reads the file to its end in blocks. The path also serves as the source name, in error messages
// and as the scenario's name if the text gives none.
Scenario loadScenario(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ScenarioError("scenario " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is no failure and is tried again.
      if (errno == EINTR) continue;
      // Saved because close() may change errno before the message is built.
      const int error = errno;
      ::close(fd);
      throw ScenarioError("scenario " + path + ": " + std::strerror(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseScenario(text, path);
}

// Takes the same path as a file, so a mistake in the built-in text would surface as a
// ScenarioError too.
Scenario quietScenario() { return parseScenario(kQuietScenarioJson, "built-in quiet site"); }

}  // namespace q816sim
