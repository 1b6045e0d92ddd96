// Scenario files and fault specs of the simulator: what a file means byte
// for byte, and the one line a bad file gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/sim_test_line.h"
#include "tools/sim/scenario.h"

namespace {

using q816sim::Fault;
using q816sim::FaultRule;
using q816sim::parseScenario;
using q816sim::RoundPayloads;
using q816sim::Scenario;
using q816sim::ScenarioError;
using Bytes = std::vector<std::uint8_t>;

// Payload index of a step.
constexpr std::size_t at(int step) { return static_cast<std::size_t>(step - 11); }

// Parses under the fixed name t.json and hands back the error text. Input that parses yields
// "(parsed)", which matches none of the expected messages and lacks the file prefix, so a wrongly
// accepted file shows up as a failed comparison.
std::string parseError(const std::string& json) {
  try {
    parseScenario(json, "t.json");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(parsed)";
}

// Reassembles a little-endian float from four payload bytes without using the parser's encoder: 00
// 00 56 42 gives the bits 0x42560000, which is 53.5. There is no bounds check, so offset + 3 must
// lie inside the payload.
float f32At(const Bytes& payload, std::size_t offset) {
  // A uint8_t is promoted to int before it is shifted. Shifts up to 16 fit, but a top byte of 0x80
  // or more, as in a negative float, would reach the sign bit at 24; the cast keeps that shift
  // unsigned.
  const std::uint32_t bits = payload[offset] | payload[offset + 1] << 8 |
                             payload[offset + 2] << 16 |
                             static_cast<std::uint32_t>(payload[offset + 3]) << 24;
  float value = 0;
  // Copying the bits avoids reading an integer through a float pointer, which the aliasing rules
  // forbid.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The fill counts on from one payload to the next. Step 11 has 47 bytes from record byte 4 and
// step 12 has 58, so step 13 starts at 4 + 47 + 58 = 109. Changing one payload size would shift
// the fill of the steps behind it.
TEST(ScenarioDefaults, FullSizePayloadsWithOffsetBytesAndQuietAlarms) {
  const RoundPayloads payloads = q816sim::defaultPayloads();
  std::size_t total = 0;
  for (const simtest::StepRow& step : simtest::kSteps) {
    EXPECT_EQ(simtest::filled(step), payloads[at(step.step)]) << "step " << step.step;
    total += payloads[at(step.step)].size();
  }
  // The loop takes its sizes from the step table, so this sum checks the sizes separately: record
  // bytes 4 to 603 are 600 bytes.
  EXPECT_EQ(600u, total);
  // Spot checks written out: record byte 4 is 0x04, 109 is 0x6D, 603 is 0x5B.
  EXPECT_EQ(0x04, payloads[at(11)][0]);
  EXPECT_EQ(0x6D, payloads[at(13)][0]);
  // Step 28 starts at record byte 476, so its byte 127 is position 603 = 0x25B, of which the low
  // byte remains.
  EXPECT_EQ(0x5B, payloads[at(28)][127]);
  // The parentheses matter: this is six zero bytes, while braces would make two bytes, 6 and 0.
  EXPECT_EQ(Bytes(6, 0), payloads[at(24)]);
}

// An empty object is valid. The name falls back to the file name passed in, and one default round
// is supplied, so a cycle over the rounds has something to serve.
TEST(ScenarioDefaults, EmptyScenarioIsOneDefaultRoundAtAddressOne) {
  const Scenario s = parseScenario("{}", "empty.json");
  EXPECT_EQ("empty.json", s.name);
  EXPECT_EQ(1, s.address);
  ASSERT_EQ(1u, s.rounds.size());
  EXPECT_EQ(q816sim::defaultPayloads(), s.rounds[0]);
  EXPECT_TRUE(s.faults.empty());
}

// The alarms are raised one at a time and the whole round is compared, so an alarm that also
// writes to a second place fails. For 门禁告警 the expectation differs from the defaults at payload
// index 24 - 11 = 13, byte 3.
TEST(ScenarioAlarms, EachNameSetsItsOwnPayloadByte) {
  const struct {
    const char* name;
    int step;
    std::size_t byte;
  } cases[] = {
      {"A相电压告警", 19, 2},   {"交流停电", 19, 11},     {"C相电流告警", 19, 15},
      {"模块1故障", 20, 2},     {"模块4通信", 20, 13},    {"直流电压告警", 21, 1},
      {"电池温度1告警", 21, 9}, {"分路1下电告警", 22, 2}, {"分路4熔丝告警", 22, 9},
      {"光伏模块1通信", 23, 4}, {"环境温度告警", 24, 1},  {"门禁告警", 24, 3},
      {"烟雾告警", 24, 4},      {"水浸告警", 24, 5},
  };
  for (const auto& c : cases) {
    const Scenario s = parseScenario(
        std::string(R"({"rounds": [{"alarms": {")") + c.name + R"(": true}}]})", "t.json");
    RoundPayloads expected = q816sim::defaultPayloads();
    expected[at(c.step)][c.byte] = 0x01;
    EXPECT_EQ(expected, s.rounds[0]) << c.name;
  }
}

// A number is stored as it stands, so 255 arrives as 0xFF and is not reduced to 1; true and false
// stand for 1 and 0. The three alarms sit at bytes 3, 4 and 5.
TEST(ScenarioAlarms, StateIsABoolOrAByteValue) {
  const Scenario s = parseScenario(
      R"({"rounds": [{"alarms": {"门禁告警": 255, "烟雾告警": 1, "水浸告警": false}}]})", "t.json");
  EXPECT_EQ((Bytes{0, 0, 0, 0xFF, 0x01, 0x00}), s.rounds[0][at(24)]);
}

TEST(ScenarioRounds, EachRoundStartsFromTheOneBeforeAndTheCycleIsTheLongestList) {
  // Four rounds against six analog values give a cycle of six. The door is raised in round 2,
  // inherited by the empty round 3, cleared in round 4, and that last state is carried through
  // rounds 5 and 6, which the rounds list does not reach.
  const Scenario s = parseScenario(R"({
    "rounds": [{}, {"alarms": {"门禁告警": 1}}, {}, {"alarms": {"门禁告警": 0}}],
    "analog": [{"region": "envAnalog", "offset": 2, "type": "u8", "values": [1, 2, 3, 4, 5, 6]}]
  })",
                                   "t.json");
  ASSERT_EQ(6u, s.rounds.size());
  const std::uint8_t door[6] = {0, 1, 1, 0, 0, 0};
  const std::uint8_t value[6] = {1, 2, 3, 4, 5, 6};
  for (std::size_t n = 0; n < 6; ++n) {
    EXPECT_EQ(door[n], s.rounds[n][at(24)][3]) << "round " << n + 1;
    EXPECT_EQ(value[n], s.rounds[n][at(15)][2]) << "round " << n + 1;
    // Bytes no entry names keep the default fill: envAnalog starts at 180.
    EXPECT_EQ(180 + 3, s.rounds[n][at(15)][3]);
  }
}

TEST(ScenarioRounds, AnAnalogListShorterThanTheCycleHoldsItsLastValue) {
  // The second list sets the cycle to four rounds, so the first, with two values, repeats its 8 in
  // rounds 3 and 4 instead of starting again at 7.
  const Scenario s = parseScenario(R"({
    "analog": [{"region": "dcAnalog", "offset": 0, "type": "u8", "values": [7, 8]},
               {"region": "dcAnalog", "offset": 1, "type": "u8", "values": [1, 2, 3, 4]}]
  })",
                                   "t.json");
  ASSERT_EQ(4u, s.rounds.size());
  const std::uint8_t first[4] = {7, 8, 8, 8};
  for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(first[n], s.rounds[n][at(13)][0]);
}

TEST(ScenarioAnalog, ValuesAreEncodedLittleEndianByType) {
  // The scale divides the written value: 53.5 / 0.1 = 535 = 0x0217, stored as 17 02. Integer types
  // round to the nearest whole number, so 2.6 becomes 3, and negative values are stored in two's
  // complement.
  const struct {
    const char* entry;
    Bytes bytes;
  } cases[] = {
      {R"("type": "f32le", "values": [53.5])", {0x00, 0x00, 0x56, 0x42}},
      {R"("type": "f32le", "values": [-28.5])", {0x00, 0x00, 0xE4, 0xC1}},
      {R"("type": "u16le", "scale": 0.1, "values": [53.5])", {0x17, 0x02}},
      {R"("type": "s16le", "values": [-2])", {0xFE, 0xFF}},
      {R"("type": "u8", "values": [200])", {0xC8}},
      {R"("type": "s8", "values": [-128])", {0x80}},
      {R"("type": "u32le", "values": [70000])", {0x70, 0x11, 0x01, 0x00}},
      {R"("type": "s32le", "values": [-1])", {0xFF, 0xFF, 0xFF, 0xFF}},
      {R"("type": "u16le", "values": [2.6])", {0x03, 0x00}},
  };
  for (const auto& c : cases) {
    const Scenario s = parseScenario(
        std::string(R"({"analog": [{"region": "acAnalog", "offset": 10, )") + c.entry + "}]}",
        "t.json");
    // The value is laid over the default fill at offset 10 and the whole payload compared, so a
    // type encoded with too many bytes would be caught by the fill behind it.
    Bytes expected = simtest::filled(simtest::row(11));
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + 10);
    EXPECT_EQ(expected, s.rounds[0][at(11)]) << c.entry;
  }
}

// Hex replaces the default payload outright, with no padding or trimming to the region's usual
// size; an empty string gives an empty payload. Blanks and tabs between digits are skipped and
// both letter cases are read. Inside the raw string, \t is the JSON escape, which the JSON reader
// turns into a tab.
TEST(ScenarioPayloads, RegionHexReplacesThePayloadAtWhateverLength) {
  const Scenario s = parseScenario(R"({"rounds": [
      {"dcSwitch": "00 01 02 03 04 05", "acSwitch": "ab cd\tEF", "pvAlarm": ""}]})",
                                   "t.json");
  EXPECT_EQ((Bytes{0, 1, 2, 3, 4, 5}), s.rounds[0][at(18)]);
  EXPECT_EQ((Bytes{0xAB, 0xCD, 0xEF}), s.rounds[0][at(16)]);
  EXPECT_EQ(Bytes{}, s.rounds[0][at(23)]);
}

// The hex is applied before the alarms, whichever comes first in the file's meaning: byte 3 is
// 0x44 from the hex, then cleared to 0x00 by the alarm. In the reverse order the alarm would be
// overwritten.
TEST(ScenarioPayloads, AlarmsLandInAHexRegionOfTheSameRound) {
  const Scenario s = parseScenario(
      R"({"rounds": [{"envAlarm": "11 22 33 44 55 66", "alarms": {"门禁告警": 0}}]})", "t.json");
  EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x00, 0x55, 0x66}), s.rounds[0][at(24)]);
}

TEST(ScenarioFile, HeaderFieldsAndFaults) {
  const Scenario s = parseScenario(R"({"name": "n", "description": "d", "address": 7,
      "faults": ["lost@13", "late:0.5"]})",
                                   "t.json");
  EXPECT_EQ("n", s.name);
  EXPECT_EQ("d", s.description);
  EXPECT_EQ(7, s.address);
  ASSERT_EQ(2u, s.faults.size());
  EXPECT_EQ(Fault::kLost, s.faults[0].fault);
  EXPECT_EQ(13, s.faults[0].step);
  EXPECT_EQ(Fault::kLate, s.faults[1].fault);
  EXPECT_DOUBLE_EQ(0.5, s.faults[1].rate);
}

TEST(ScenarioErrors, OneLineNamingTheFileTheLineAndTheProblem) {
  // Messages are matched as fragments, which leaves the JSON reader's own wording open in the
  // first case. The values probe limits: a f32le at offset 50 would end at byte 54 of 52, 256 is
  // one past a u8, and 9382473034410034410 exceeds a signed 64-bit integer but fits an unsigned
  // one. The alarm name with a trailing blank shows that names must match exactly.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {"{", "scenario t.json: line 1: "},
      {"{\n  \"name\": \"x\",\n  \"name\": \"y\"\n}", "line 3: Duplicate key: 'name'"},
      {"[]", "line 1: the scenario must be a JSON object"},
      {"{\n \"round\": []\n}", "line 2: unknown member \"round\""},
      {"{\n \"address\": 300\n}", "line 2: \"address\" must be a whole number from 0 to 255"},
      {"{\n \"address\": 9382473034410034410\n}",
       "line 2: \"address\" must be a whole number from 0 to 255"},
      {"{\n \"name\": 5\n}", "line 2: \"name\" must be a string"},
      {"{\"rounds\": [\n {\"alarms\": {\n  \"门禁告警 \": 1}}]}",
       "line 3: unknown alarm \"门禁告警 \""},
      {"{\"rounds\": [\n {\"alarms\": {\"门禁告警\": \"yes\"}}]}",
       "line 2: alarm \"门禁告警\": state must be true, false or 0 … 255"},
      {"{\"rounds\": [{}, {}, 5]}", "round 3: must be an object"},
      {"{\"rounds\": [{},\n {\"dcAnalogue\": \"00\"}]}",
       "line 2: round 2: unknown member \"dcAnalogue\" (a region name or \"alarms\")"},
      {"{\"rounds\": [{\"dcSwitch\": \"0G\"}]}", "region dcSwitch: 'G' is not a hex digit"},
      {"{\"rounds\": [{\"dcSwitch\": \"012\"}]}", "region dcSwitch: odd number of hex digits"},
      {"{\"rounds\": [{\"dcSwitch\": 12}]}", "region dcSwitch: payload must be a hex string"},
      {"{\"rounds\": [{\"envAlarm\": \"00 00\", \"alarms\": {\"门禁告警\": 1}}]}",
       "alarm \"门禁告警\": byte 3 lies past the 2-byte payload of envAlarm"},
      {"{\"analog\": [{\"region\": \"dcAnalog\", \"offset\": 50, \"type\": \"f32le\", \"values\": "
       "[1]}]}",
       "analog: a f32le at \"offset\" must lie within the 52 bytes of dcAnalog"},
      {"{\"analog\": [{\"region\": \"dc\", \"offset\": 0, \"type\": \"u8\", \"values\": [1]}]}",
       "analog: \"region\" must name a region"},
      {"{\"analog\": [{\"region\": \"dcAnalog\", \"offset\": 0, \"type\": \"f64\", \"values\": "
       "[1]}]}",
       "analog: \"type\" must be one of u8, s8, u16le, s16le, u32le, s32le, f32le"},
      {"{\"analog\": [{\"region\": \"dcAnalog\", \"offset\": 0, \"type\": \"u8\", \"values\": "
       "[]}]}",
       "analog: \"values\" must be a list of numbers, one per round"},
      {"{\"analog\": [{\"region\": \"dcAnalog\", \"offset\": 0, \"type\": \"u8\",\n \"values\": "
       "[1,\n 256]}]}",
       "line 3: analog: 256 does not fit a u8"},
      {"{\"analog\": [{\"region\": \"dcAnalog\", \"offset\": 0, \"type\": \"u8\", \"value\": "
       "[1]}]}",
       "analog: unknown member \"value\""},
      {"{\"analog\": [{\"region\": \"dcAnalog\", \"offset\": 0, \"type\": \"u8\", \"scale\": 0, "
       "\"values\": [1]}]}",
       "analog: \"scale\" must be a number other than 0"},
      {"{\"rounds\": [{\"dcAnalog\": \"00\"}],\n \"analog\": [{\"region\": \"dcAnalog\", "
       "\"offset\": 0, \"type\": \"u16le\", \"values\": [1]}]}",
       "line 2: analog: round 1 gives dcAnalog only 1 bytes, too few for this value"},
      {"{\"faults\": [\n \"lost@30\"]}", "line 2: fault \"lost@30\": step must be 11 … 28"},
      {"{\"faults\": [13]}", "a fault must be a string such as \"lost@13\""},
  };
  for (const auto& c : cases) {
    const std::string what = parseError(c.json);
    EXPECT_NE(std::string::npos, what.find(c.message)) << c.json << "\n gave: " << what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0u, what.rfind("scenario t.json: ", 0)) << what;
    EXPECT_EQ(std::string::npos, what.find('\n')) << what;
  }
}

TEST(ScenarioErrors, AFileThatCannotBeReadIsNamed) {
  try {
    q816sim::loadScenario("/nonexistent/q816/x.json");
    FAIL() << "loaded";
  } catch (const ScenarioError& e) {
    // The whole text is compared here: the file is named by its path, followed by the system's
    // message for the failed open.
    EXPECT_STREQ("scenario /nonexistent/q816/x.json: No such file or directory", e.what());
  }
}

TEST(FaultSpecs, NameStepRoundAndRate) {
  // The parts follow the name in the order @step, #round, :rate, and a part left out stays 0. That
  // zero is unambiguous, since a written step below 11, round 0 or rate 0 is refused by the next
  // test.
  const struct {
    const char* spec;
    Fault fault;
    int step;
    std::uint64_t round;
    double rate;
  } cases[] = {
      {"lost", Fault::kLost, 0, 0, 0.0},
      {"bad-chksum@13", Fault::kBadChksum, 13, 0, 0.0},
      {"bad-lchksum@28", Fault::kBadLchksum, 28, 0, 0.0},
      {"bad-rtn#4", Fault::kBadRtn, 0, 4, 0.0},
      {"short@11#2", Fault::kShort, 11, 2, 0.0},
      {"long:1", Fault::kLong, 0, 0, 1.0},
      {"late@20#3:0.25", Fault::kLate, 20, 3, 0.25},
      {"split:0.5", Fault::kSplit, 0, 0, 0.5},
      {"hangup@17", Fault::kHangup, 17, 0, 0.0},
  };
  for (const auto& c : cases) {
    const FaultRule rule = q816sim::parseFaultRule(c.spec);
    EXPECT_EQ(c.fault, rule.fault) << c.spec;
    EXPECT_EQ(c.step, rule.step) << c.spec;
    EXPECT_EQ(c.round, rule.round) << c.spec;
    EXPECT_DOUBLE_EQ(c.rate, rule.rate) << c.spec;
  }
}

TEST(FaultSpecs, BadSpecsAreRefusedWithTheReason) {
  // Among the edge cases, the twenty-digit step does not fit 64 bits, "1x" and "0.5x" start with a
  // valid number but have text left over, and nan compares false with both limits, so a check for
  // values outside the range alone would let it through.
  const struct {
    const char* spec;
    const char* reason;
  } cases[] = {
      {"", "unknown fault"},
      {"none", "unknown fault"},
      {"Lost", "unknown fault"},
      {"lost@", "step must be 11 … 28"},
      {"lost@10", "step must be 11 … 28"},
      {"lost@29", "step must be 11 … 28"},
      {"lost@1x", "step must be 11 … 28"},
      {"lost@99999999999999999999", "step must be 11 … 28"},
      {"lost#0", "round must be a number from 1 on"},
      {"lost#", "round must be a number from 1 on"},
      {"lost:0", "rate must be a number above 0, at most 1"},
      {"lost:1.5", "rate must be a number above 0, at most 1"},
      {"lost:nan", "rate must be a number above 0, at most 1"},
      {"lost:0.5x", "rate must be a number above 0, at most 1"},
  };
  for (const auto& c : cases) {
    try {
      q816sim::parseFaultRule(c.spec);
      // ADD_FAILURE records the failure and goes on with the remaining specs, where FAIL would
      // leave the test.
      ADD_FAILURE() << c.spec << " accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // The message opens by quoting the spec unchanged, as in fault "lost@10": followed by the
      // reason; an empty spec appears as two quotes.
      EXPECT_EQ(0u, what.rfind(std::string("fault \"") + c.spec + "\": ", 0)) << what;
      EXPECT_NE(std::string::npos, what.find(c.reason)) << what;
    }
  }
}

TEST(FaultSpecs, NamesRoundTrip) {
  const struct {
    Fault fault;
    const char* name;
  } cases[] = {
      {Fault::kLost, "lost"},
      {Fault::kBadChksum, "bad-chksum"},
      {Fault::kBadLchksum, "bad-lchksum"},
      {Fault::kBadRtn, "bad-rtn"},
      {Fault::kShort, "short"},
      {Fault::kLong, "long"},
      {Fault::kLate, "late"},
      {Fault::kSplit, "split"},
      {Fault::kHangup, "hangup"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.name, q816sim::faultName(c.fault));
    // Starts from a value the table does not contain, so a parse that returns true without storing
    // its result is noticed.
    Fault parsed = Fault::kNone;
    EXPECT_TRUE(q816sim::parseFault(c.name, parsed));
    EXPECT_EQ(c.fault, parsed);
  }
  // "none" is a name for output only: faultName gives it, while parseFaultRule refuses it as an
  // unknown fault.
  EXPECT_STREQ("none", q816sim::faultName(Fault::kNone));
}

// The example scenarios do what their descriptions say.
class ExampleScenarios : public testing::Test {
 protected:
  // Q816_SOURCE_DIR must be defined by the build as a string literal, since the path is put
  // together from it at run time.
  static Scenario load(const std::string& name) {
    return q816sim::loadScenario(std::string(Q816_SOURCE_DIR) + "/examples/scenarios/" + name);
  }
  // Alarm bytes: 交流停电 is byte 11 of step 19, 直流电压告警 byte 1 of step
  // 21, 门禁告警 and 烟雾告警 bytes 3 and 4 of step 24.
  static std::string series(const Scenario& s, int step, std::size_t byte) {
    // One digit per round, so a whole cycle can be compared as a string. Any nonzero byte counts
    // as 1, and the payload must be longer than the byte asked for, as the index is not checked.
    std::string out;
    for (const RoundPayloads& round : s.rounds) out += round[at(step)][byte] ? '1' : '0';
    return out;
  }
};

TEST_F(ExampleScenarios, QuietSiteHasNoAlarmAndIsTheBuiltInOne) {
  const Scenario quiet = load("quiet.json");
  for (const RoundPayloads& round : quiet.rounds) {
    for (int step = 19; step <= 24; ++step) {
      EXPECT_EQ(Bytes(simtest::row(step).size, 0), round[at(step)]) << "step " << step;
    }
  }
  EXPECT_FLOAT_EQ(53.5f, f32At(quiet.rounds[0][at(13)], 0));
  const Scenario builtIn = q816sim::quietScenario();
  // Rounds and address must agree between the file and the built-in scenario, so a change to the
  // payloads of one has to be made in the other as well.
  EXPECT_EQ(quiet.rounds, builtIn.rounds);
  EXPECT_EQ(quiet.address, builtIn.address);
  EXPECT_EQ("quiet site", builtIn.name);
}

TEST_F(ExampleScenarios, MainsFailureRaisesAndClearsWhileTheBatteryDischarges) {
  const Scenario s = load("mains-failure.json");
  // The cycle has 14 rounds. The mains are away in rounds 3 to 11, and the DC voltage alarm joins
  // in for rounds 10 and 11, the last two of the outage.
  EXPECT_EQ("00111111111000", series(s, 19, 11));
  EXPECT_EQ("00000000011000", series(s, 21, 1));
  // DC output voltage, a float at the start of dcAnalog, falls while the
  // mains are away and is back up by the end of the cycle.
  for (std::size_t n = 3; n < 11; ++n) {
    // The index counts from 0, so this compares rounds 4 to 11 with the round before: the voltage
    // must fall strictly from round 3 to round 11, with no two equal values.
    EXPECT_LT(f32At(s.rounds[n][at(13)], 0), f32At(s.rounds[n - 1][at(13)], 0))
        << "round " << n + 1;
  }
  EXPECT_FLOAT_EQ(53.5f, f32At(s.rounds.back()[at(13)], 0));
  // Index 4 is round 5, in the middle of the outage, where the float at the start of acAnalog must
  // read zero.
  EXPECT_FLOAT_EQ(0.0f, f32At(s.rounds[4][at(11)], 0));
}

TEST_F(ExampleScenarios, DoorAndSmokeComeAndGo) {
  const Scenario s = load("door-smoke.json");
  // Over eight rounds the door is open in rounds 2 to 4 and again in 7, and the smoke alarm stands
  // in 4 and 5, so round 4 shows both at once.
  EXPECT_EQ("01110010", series(s, 24, 3));
  EXPECT_EQ("00011000", series(s, 24, 4));
}

}  // namespace
