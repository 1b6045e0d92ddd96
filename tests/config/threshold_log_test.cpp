// Mode 3: the "thresholdSetting" entries are only logged, with the level and
// value the host keeps under each entry's name.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/config/config_fixture.h"

namespace q816test {
namespace {

using testing::ElementsAre;
using testing::Pair;

// Loads configurations with mode 3 in force and compares the full, ordered list of log lines, so
// an extra or misplaced line fails just as a missing one does. The mode comes either from "b_mode"
// inside the configuration or from setting b_mode_ on the device beforehand. The two signal maps
// on device_ are shared state: a test fills them to supply the level and value shown, or inspects
// them afterwards for what the load added.
class ThresholdLogTest : public ConfigTest {};

TEST_F(ThresholdLogTest, EntryWithMissingPartInsertsIntoHostTables) {
  const auto lines = initLogged(R"({"address":9,"appSetting":{"b_mode":3},
      "thresholdSetting":{"battV":{"NMAlarmID":"A1","SignalNumber":2}}})");
  // The absent ID leaves its field empty but keeps its separator, hence "A1;;2;", and the entry is
  // still logged.
  EXPECT_THAT(lines, ElementsAre("InitSetting 1001 b_mode_:3", "here 1", "here 2", "here battV",
                                 "1001 ID is missing", "mobile:battV:A1;;2; level:0 value:0"));
  // Logging is not read-only here: looking up a name the host does not know leaves a zero entry
  // behind in both maps.
  EXPECT_THAT(device_->signalLevelMap_, ElementsAre(Pair("battV", 0)));
  EXPECT_THAT(device_->signalValueMap_, ElementsAre(Pair("battV", 0.0f)));
  EXPECT_EQ(device_->address(), 9);
}

TEST_F(ThresholdLogTest, KnownLevelAndValueAreShownInDefaultFormat) {
  device_->signalLevelMap_["t1"] = 3;
  device_->signalValueMap_["t1"] = 25.5f;
  device_->signalLevelMap_["t2"] = -2;
  device_->signalValueMap_["t2"] = 1234567.0f;
  const auto lines = initLogged(R"({"appSetting":{"b_mode":3},"thresholdSetting":{
      "t1":{"NMAlarmID":"N","ID":7,"SignalNumber":"s"},
      "t2":{"NMAlarmID":"x;y","ID":"0101","SignalNumber":true}}})");
  // The value is printed with six significant digits, so 1234567 becomes 1.23457e+06. Numbers and
  // booleans are logged as text (7, true), and the semicolon inside "x;y" is not escaped.
  EXPECT_THAT(lines, ElementsAre("InitSetting 1001 b_mode_:3", "here 1", "here 2", "here t1",
                                 "mobile:t1:N;7;s; level:3 value:25.5", "here t2",
                                 "mobile:t2:x;y;0101;true; level:-2 value:1.23457e+06"));
}

TEST_F(ThresholdLogTest, EmptyEntryLogsAllThreeMissingParts) {
  device_ = DeviceProbe::make(host_, 0xFFFFFFFFu);
  const auto lines = initLogged(R"({"appSetting":{"b_mode":3},"thresholdSetting":{
      "k":{"NMAlarmID":null,"Other":1}}})");
  // A null part counts as missing, like an absent one, and the largest 32-bit id prints unsigned.
  EXPECT_THAT(lines,
              ElementsAre("InitSetting 4294967295 b_mode_:3", "here 1", "here 2", "here k",
                          "4294967295 NMAlarmID is missing", "4294967295 ID is missing",
                          "4294967295 SignalNumber is missing", "mobile:k:;;; level:0 value:0"));
}

TEST_F(ThresholdLogTest, MemberThatIsNoObjectIsOnlyNamed) {
  const auto lines = initLogged(R"({"appSetting":{"b_mode":3},"thresholdSetting":{
      "a":5,"b":"text","c":[1]}})");
  EXPECT_THAT(lines, ElementsAre("InitSetting 1001 b_mode_:3", "here 1", "here 2", "here a",
                                 "here b", "here c"));
  // These members never reach the level and value lookup, so nothing is inserted for them.
  EXPECT_TRUE(device_->signalLevelMap_.empty());
  EXPECT_TRUE(device_->signalValueMap_.empty());
}

struct SettingCase {
  const char* label;
  const char* config;
  std::vector<std::string> lines;
};

class ThresholdLogSettingTest : public ConfigTest,
                                public testing::WithParamInterface<SettingCase> {};

TEST_P(ThresholdLogSettingTest, LogsHereLinesOnly) {
  // The configurations carry no "appSetting", so the mode must be set beforehand; the
  // "InitSetting" line is not logged then either.
  device_->b_mode_ = 3;
  EXPECT_THAT(initLogged(GetParam().config), testing::ElementsAreArray(GetParam().lines));
  EXPECT_EQ(device_->address(), 9);
}

// Null stops after "here 1" just as an absent setting does. Other values without members reach
// "here 2" but name no entry.
const SettingCase kSettingCases[] = {
    {"Absent", R"({"address":9})", {"here 1"}},
    {"Null", R"({"address":9,"thresholdSetting":null})", {"here 1"}},
    {"Number", R"({"address":9,"thresholdSetting":5})", {"here 1", "here 2"}},
    {"String", R"({"address":9,"thresholdSetting":"x"})", {"here 1", "here 2"}},
    {"EmptyObject", R"({"address":9,"thresholdSetting":{}})", {"here 1", "here 2"}},
};

INSTANTIATE_TEST_SUITE_P(Setting, ThresholdLogSettingTest, testing::ValuesIn(kSettingCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A part without a text form is the JSON library's error; the host base is
// not reached.
TEST_F(ThresholdLogTest, PartWithoutTextFormFails) {
  // Set directly because the configuration below has no "appSetting" to select the mode.
  device_->b_mode_ = 3;
  LogCapture capture;
  EXPECT_THROW(device_->InitSetting(json(R"({"address":9,"thresholdSetting":{
      "k":{"NMAlarmID":["A1"]}}})")),
               Json::LogicError);
  // The address keeps its earlier value 1 instead of 9, which shows that the exception left before
  // the host base took the configuration.
  EXPECT_EQ(device_->address(), 1);
}

}  // namespace
}  // namespace q816test
