// Mode 5: the four threshold tables from "thresholdSetting".
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/config/config_fixture.h"

namespace q816test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// alarmId, threshold, recoverValue, alarmActive, alarmLevel
ThresholdEntry entry(const std::string& id, float threshold, float recover, int level) {
  // The alarm flag is fixed to false because a freshly loaded limit starts inactive; a test that
  // expects an active alarm has to build its ThresholdEntry itself.
  return ThresholdEntry{id, threshold, recover, false, level};
}

// A mode-5 configuration around one "thresholdSetting" object.
std::string modeFive(const std::string& setting) {
  // The setting is spliced in as raw JSON, so a caller can pass an object, but a string would need
  // its own quotes.
  return R"({"address":9,"appSetting":{"b_mode":5},"thresholdSetting":)" + setting + "}";
}

class ThresholdTablesTest : public ConfigTest {
 protected:
  // Drops the returned log lines; tests that care about them call initLogged themselves.
  void load(const std::string& setting) { initLogged(json(modeFive(setting))); }
};

class ExampleTest : public ThresholdTablesTest, public testing::WithParamInterface<const char*> {};

TEST_P(ExampleTest, LoadsOneUpperLimit) {
  // The "InitSetting" line is the whole log: mode 5 writes no "here" lines for the entries it
  // loads.
  EXPECT_THAT(initLogged(json(modeFive(GetParam()))), ElementsAre("InitSetting 1001 b_mode_:5"));
  // The alarm id is the member's ID with the limit's suffix appended, "A7" + "001" here. The table
  // key is SignalName, not the member name "m".
  EXPECT_THAT(device_->upThresholds_, ElementsAre(Pair("S", entry("A7001", 57.5f, 56.5f, 2))));
  EXPECT_THAT(device_->up2Thresholds_, IsEmpty());
  EXPECT_THAT(device_->lowThresholds_, IsEmpty());
  EXPECT_THAT(device_->low2Thresholds_, IsEmpty());
  EXPECT_EQ(device_->address(), 9);
}

INSTANTIATE_TEST_SUITE_P(TextOrNumber, ExampleTest,
                         testing::Values(
                             R"({"m":{"ID":"A7","SignalName":"S",
                 "UpValue":"57.5","UpReconverValue":"56.5","UpAlarmLevel":"2"}})",
                             R"({"m":{"ID":"A7","SignalName":"S",
                 "UpValue":57.5,"UpReconverValue":56.5,"UpAlarmLevel":2}})"));

TEST_F(ThresholdTablesTest, EachLimitHasItsOwnMembersAndSuffix) {
  // All twelve values differ where a mix-up could hide: the levels run 1 to 4 and the suffixes 001
  // to 004 in the order Up, Up2, Low, Low2. Reading a level from a neighbouring limit, or storing
  // a limit in the wrong table, therefore shows up.
  load(R"({"m":{"ID":"0101001","SignalName":"battV","Extra":"ignored",
      "UpValue":"57.5","UpReconverValue":"56.5","UpAlarmLevel":"1",
      "Up2Value":"58.5","Up2ReconverValue":"57.0","Up2AlarmLevel":"2",
      "LowValue":"47","LowReconverValue":"48","LowAlarmLevel":"3",
      "Low2Value":"45.5","Low2ReconverValue":"46.5","Low2AlarmLevel":"4"}})");
  EXPECT_THAT(device_->upThresholds_,
              ElementsAre(Pair("battV", entry("0101001001", 57.5f, 56.5f, 1))));
  EXPECT_THAT(device_->up2Thresholds_,
              ElementsAre(Pair("battV", entry("0101001002", 58.5f, 57.0f, 2))));
  EXPECT_THAT(device_->lowThresholds_,
              ElementsAre(Pair("battV", entry("0101001003", 47.0f, 48.0f, 3))));
  EXPECT_THAT(device_->low2Thresholds_,
              ElementsAre(Pair("battV", entry("0101001004", 45.5f, 46.5f, 4))));
}

// The upper limit of each case is incomplete; the complete lower limit of
// the same member still loads.
class IncompleteLimitTest : public ThresholdTablesTest,
                            public testing::WithParamInterface<const char*> {};

TEST_P(IncompleteLimitTest, SkipsThatLimitOnly) {
  // The complete lower limit comes first and ends in a comma, so each parameter must be a
  // non-empty list of members without a trailing comma.
  load(std::string(R"({"m":{"ID":"A7","SignalName":"S",
      "LowValue":"47","LowReconverValue":"48","LowAlarmLevel":"3",)") +
       GetParam() + "}}");
  EXPECT_THAT(device_->upThresholds_, IsEmpty());
  EXPECT_THAT(device_->lowThresholds_, ElementsAre(Pair("S", entry("A7003", 47.0f, 48.0f, 3))));
}

// An absent or empty part drops the limit whichever of the three it is, and a null level does the
// same. No default is filled in for a missing part.
INSTANTIATE_TEST_SUITE_P(
    Members, IncompleteLimitTest,
    testing::Values(R"("UpValue":"57.5","UpReconverValue":"56.5")",
                    R"("UpValue":"57.5","UpReconverValue":"56.5","UpAlarmLevel":"")",
                    R"("UpValue":"57.5","UpReconverValue":"56.5","UpAlarmLevel":null)",
                    R"("UpValue":"57.5","UpReconverValue":"","UpAlarmLevel":"2")",
                    R"("UpReconverValue":"56.5","UpAlarmLevel":"2")",
                    R"("UpValue":"","UpReconverValue":"56.5","UpAlarmLevel":"2")",
                    // An empty value ends the limit before the recovery
                    // member's text is taken, so its array raises nothing.
                    R"("UpValue":"","UpReconverValue":[1],"UpAlarmLevel":"2")",
                    // Names are matched exactly.
                    R"("UpValue":"57.5","UpRecoverValue":"56.5","UpAlarmLevel":"2")"));

// Both texts are raw JSON put into the configuration unchanged, so a string case carries its own
// quotes while 0.1 and true stand bare.
struct ReadingCase {
  const char* value;
  const char* level;
  float threshold;
  int alarmLevel;
};

// Lets GoogleTest print a failing parameter readably instead of as the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ReadingCase& c) {
  return out << c.value << " / " << c.level;
}

class ReadingTest : public ThresholdTablesTest, public testing::WithParamInterface<ReadingCase> {};

TEST_P(ReadingTest, ReadsLeadingNumber) {
  // The recovery value stays at a plain "1", so a mismatch can only come from the threshold or the
  // level.
  load(std::string(R"({"m":{"ID":"A7","SignalName":"S","UpValue":)") + GetParam().value +
       R"(,"UpReconverValue":"1","UpAlarmLevel":)" + GetParam().level + "}}");
  EXPECT_THAT(
      device_->upThresholds_,
      ElementsAre(Pair("S", entry("A7001", GetParam().threshold, 1.0f, GetParam().alarmLevel))));
}

// Text after the leading number is ignored and text without one reads as 0. Thresholds accept
// exponents and hexadecimal, so "0x1p4" is 16, but levels are decimal integers: "0x10" stops at
// the x and gives 0, and "2.7" gives 2. Out-of-range input saturates: 1e300 does not fit a float
// and becomes infinity, and 99999999999 ends at the largest int.
INSTANTIATE_TEST_SUITE_P(Texts, ReadingTest,
                         testing::Values(ReadingCase{R"("abc")", R"("2.7")", 0.0f, 2},
                                         ReadingCase{R"("1e2")", R"(" -4x")", 100.0f, -4},
                                         ReadingCase{R"(" -3.5V")", R"("x")", -3.5f, 0},
                                         ReadingCase{R"("0x1p4")", R"("0x10")", 16.0f, 0},
                                         ReadingCase{"0.1", "true", 0.1f, 0},
                                         ReadingCase{R"("1e300")", R"("99999999999")", HUGE_VALF,
                                                     2147483647}));

TEST_F(ThresholdTablesTest, NumericIdKeepsItsText) {
  // The number 7 is turned into text before the suffix is appended, giving "7003" rather than a
  // sum.
  load(R"({"m":{"ID":7,"SignalName":"S","LowValue":1,"LowReconverValue":2,"LowAlarmLevel":1}})");
  EXPECT_THAT(device_->lowThresholds_, ElementsAre(Pair("S", entry("7003", 1.0f, 2.0f, 1))));
}

// Members are visited in name order ("a" before "b"): a limit that "b"
// defines completely replaces "a"'s; the others keep "a"'s, with "a"'s id.
TEST_F(ThresholdTablesTest, LaterMemberWithSameSignalNameReplacesItsLimits) {
  // "b" is written first on purpose, so text order and name order disagree. Its lower limit lacks
  // LowAlarmLevel and is therefore incomplete, which leaves "a"'s lower limit in place under A003.
  load(R"({"b":{"ID":"B","SignalName":"S","UpValue":"20","UpReconverValue":"19","UpAlarmLevel":"2",
               "LowValue":"5","LowReconverValue":"6"},
           "a":{"ID":"A","SignalName":"S","UpValue":"10","UpReconverValue":"9","UpAlarmLevel":"1",
               "LowValue":"1","LowReconverValue":"2","LowAlarmLevel":"1"}})");
  EXPECT_THAT(device_->upThresholds_, ElementsAre(Pair("S", entry("B001", 20.0f, 19.0f, 2))));
  EXPECT_THAT(device_->lowThresholds_, ElementsAre(Pair("S", entry("A003", 1.0f, 2.0f, 1))));
}

TEST_F(ThresholdTablesTest, MembersWithoutIdOrNameOrObjectAreSkipped) {
  // The limit itself is complete, so a skipped member can only be due to its ID, its SignalName or
  // its not being an object.
  constexpr const char* kLimit = R"("UpValue":"1","UpReconverValue":"1","UpAlarmLevel":"1")";
  const std::string setting = std::string("{") + R"("noName":{"ID":"A",)" + kLimit + "}," +
                              R"("emptyName":{"ID":"A","SignalName":"",)" + kLimit + "}," +
                              R"("noId":{"SignalName":"S",)" + kLimit + "}," +
                              R"("emptyId":{"ID":"","SignalName":"S",)" + kLimit + "}," +
                              R"("nullId":{"ID":null,"SignalName":"S",)" + kLimit + "}," +
                              R"("text":"S","number":5,"list":[1,2]})";
  load(setting);
  EXPECT_THAT(device_->upThresholds_, IsEmpty());
}

// The two signals fill different tables, the first and the last of the four, so a reload that
// clears only some of them is noticed.
constexpr const char* kTwoSignals =
    R"({"m":{"ID":"A7","SignalName":"S",
             "UpValue":"57.5","UpReconverValue":"56.5","UpAlarmLevel":"2"},
        "n":{"ID":"B8","SignalName":"T",
             "Low2Value":"1","Low2ReconverValue":"2","Low2AlarmLevel":"3"}})";

TEST_F(ThresholdTablesTest, ReloadStartsFromNothing) {
  load(kTwoSignals);
  // Index 3 is the alarmActive field. Setting it stands in for a round that raised the alarm; the
  // expectation below has it false again although the same limit is reloaded.
  std::get<3>(device_->upThresholds_.at("S")) = true;  // raised during a round
  load(
      R"({"m":{"ID":"A7","SignalName":"S",
               "UpValue":"57.5","UpReconverValue":"56.5","UpAlarmLevel":"2"}})");
  EXPECT_THAT(device_->upThresholds_, ElementsAre(Pair("S", entry("A7001", 57.5f, 56.5f, 2))));
  EXPECT_THAT(device_->low2Thresholds_, IsEmpty());
}

TEST_F(ThresholdTablesTest, WithoutObjectSettingAllTablesEmpty) {
  for (const char* config :
       {R"({"appSetting":{"b_mode":5}})", R"({"appSetting":{"b_mode":5},"thresholdSetting":null})",
        R"({"appSetting":{"b_mode":5},"thresholdSetting":[{"ID":"A"}]})",
        R"({"appSetting":{"b_mode":5},"thresholdSetting":"x"})"}) {
    // Refills the tables before each configuration; otherwise they would already be empty from the
    // previous pass and the checks would prove nothing.
    load(kTwoSignals);
    initLogged(config);
    EXPECT_THAT(device_->upThresholds_, IsEmpty()) << config;
    EXPECT_THAT(device_->low2Thresholds_, IsEmpty()) << config;
  }
}

// A member without a text form where one is needed fails the load. "a" is
// complete and visited first: its new values must not have replaced the
// tables a round checks, and an active alarm stays active.
class BadMemberTest : public ThresholdTablesTest,
                      public testing::WithParamInterface<const char*> {};

TEST_P(BadMemberTest, LeavesPreviousTablesIntact) {
  load(kTwoSignals);
  // Marks the old entry, so that even a reload producing equal numbers would be noticed by the
  // lost flag.
  std::get<3>(device_->upThresholds_.at("S")) = true;
  const std::string setting =
      std::string(R"({"a":{"ID":"A9","SignalName":"S","UpValue":"99","UpReconverValue":"98",)"
                  R"("UpAlarmLevel":"9"},"b":)") +
      GetParam() + "}";
  LogCapture capture;
  // This configuration has no "appSetting", so it relies on mode 5 still being in force from the
  // load above. Address 7 differs from the 9 already taken, which makes it visible whether the
  // host base was reached.
  EXPECT_THROW(device_->InitSetting(json(R"({"address":7,"thresholdSetting":)" + setting + "}")),
               Json::LogicError);
  EXPECT_THAT(device_->upThresholds_,
              ElementsAre(Pair("S", ThresholdEntry{"A7001", 57.5f, 56.5f, true, 2})));
  EXPECT_THAT(device_->low2Thresholds_, ElementsAre(Pair("T", entry("B8004", 1.0f, 2.0f, 3))));
  EXPECT_EQ(device_->address(), 9) << "host base took address 7 after an error";
}

// The bad part sits in a different place each time: the ID, the name, a limit's value, and the
// level of the last limit. The final case fails latest, after the other parts of "b" have been
// read.
INSTANTIATE_TEST_SUITE_P(
    Members, BadMemberTest,
    testing::Values(
        R"({"ID":[1],"SignalName":"S"})", R"({"ID":"B","SignalName":{"n":1}})",
        R"({"ID":"B","SignalName":"S","LowValue":[1],"LowReconverValue":"1","LowAlarmLevel":"1"})",
        R"({"ID":"B","SignalName":"S",
            "Low2Value":"1","Low2ReconverValue":"1","Low2AlarmLevel":{}})"));

// A round reads the tables under dataMutex_ while the host reloads them: it
// sees either the old set or the new one, never a mix of the two.
TEST_F(ThresholdTablesTest, RoundNeverSeesReloadHalfDone) {
  // The two sets share no table: this one fills the first upper and lower tables, the other fills
  // the second ones. Any half-finished reload thus matches neither pattern tested in the thread.
  const Json::Value firstSet = json(modeFive(
      R"({"m":{"ID":"A7","SignalName":"S","UpValue":"5","UpReconverValue":"4","UpAlarmLevel":"1",
              "LowValue":"1","LowReconverValue":"2","LowAlarmLevel":"1"}})"));
  const Json::Value secondSet = json(modeFive(
      R"({"m":{"ID":"B8","SignalName":"T","Up2Value":"5","Up2ReconverValue":"4","Up2AlarmLevel":"1",
              "Low2Value":"1","Low2ReconverValue":"2","Low2AlarmLevel":"1"}})"));
  LogCapture quiet;
  // Must happen before the thread starts, or the reader could find four empty tables and count
  // them as a mixture.
  device_->InitSetting(firstSet);
  std::atomic<bool> reloading{true};
  // A plain int is enough because only the thread writes it and the test reads it after join().
  int mixed = 0;
  std::thread round([&] {
    while (reloading.load()) {
      // One lock spans all the size checks. Locking for each table separately would let a reload
      // slip in between and report a mixture that never existed.
      std::lock_guard<std::mutex> lock(device_->dataMutex_);
      const bool first = device_->upThresholds_.size() == 1 &&
                         device_->lowThresholds_.size() == 1 && device_->up2Thresholds_.empty() &&
                         device_->low2Thresholds_.empty();
      const bool second = device_->upThresholds_.empty() && device_->lowThresholds_.empty() &&
                          device_->up2Thresholds_.size() == 1 &&
                          device_->low2Thresholds_.size() == 1;
      if (!first && !second) ++mixed;
    }
  });
  // Starts with the second set because the first is already loaded, so each of the 2000 loads
  // really swaps the contents.
  for (int i = 0; i < 2000; ++i) device_->InitSetting(i % 2 == 0 ? secondSet : firstSet);
  // The flag has to fall before join(), since the reader loops until it sees it.
  reloading = false;
  round.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace q816test
