// Mode 1: the analog signals of the rule file, judged by the host's own
// thresholds and offered for an analog report after every round.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "tests/support/device_probe.h"
#include "tests/support/quiet_stdout.h"
#include "tests/support/wall_clock.h"

namespace {

using q816test::DeviceProbe;
using smd::testing::RecordingController;
using Kind = RecordingController::Kind;
using testing::ElementsAre;

class ModeOne : public testing::Test {
 protected:
  ModeOne() { device_->b_mode_ = 1; }

  // A setting that reports every change of the value.
  static SMDVDevice::BAOSetting everyChange() {
    SMDVDevice::BAOSetting setting;
    setting.changeEnabled = true;
    setting.changeDelta = 0.0f;
    setting.lastReportValue = -1000.0f;
    return setting;
  }
  std::vector<RecordingController::Call> judged() const {
    return host_->callsOf(Kind::kJudgeThreshold);
  }
  std::vector<RecordingController::Call> reported() const {
    return host_->callsOf(Kind::kReportAnalog);
  }

  q816test::WallClock clock_{1700000000};
  q816test::QuietStdout quiet_;
  std::shared_ptr<RecordingController> host_ = std::make_shared<RecordingController>();
  std::unique_ptr<DeviceProbe> device_ = DeviceProbe::make(host_);
};

TEST_F(ModeOne, JudgesUnderTheDerivedIdAndReportsUnderTheSignalId) {
  struct Case {
    std::string signalId;
    std::string derivedId;
  };
  const Case cases[] = {
      {"ABCDEFGHIJ", "ABC6EFGH1J"},
      {"ABCDEFGHI", "ABC6EFGH1"},
      {"ABCDE", "ABC6E"},
      {"ABCD", "ABC6"},
      {"ABC", "ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signalId);
    device_->aiSignalMap_ = {{"直流电压", {c.signalId, "直流输出电压"}}};
    device_->signalJson_["直流电压"] = 12.5;
    // Kept under the derived id only: the first round copies it to the signal id.
    device_->aoSettingMap_ = {{c.derivedId, everyChange()}};
    host_->clear();

    device_->RoundDone();

    const auto judgements = judged();
    ASSERT_EQ(judgements.size(), 1u);
    EXPECT_EQ(judgements[0].signalId, c.derivedId);
    EXPECT_EQ(judgements[0].signalName, "直流输出电压");
    EXPECT_EQ(judgements[0].value, 12.5f);
    EXPECT_EQ(judgements[0].flagArg, 1);
    const auto reports = reported();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].signalId, c.signalId);
    EXPECT_EQ(reports[0].value, 12.5f);
    EXPECT_EQ(device_->aoSettingMap_.count(c.signalId), 1u);
  }
}

TEST_F(ModeOne, AKeyWithoutAValueIsAddedAsNullAndNotJudged) {
  device_->aiSignalMap_["缺失"] = {"ABCDEFGHIJ", "missing"};
  device_->aoSettingMap_["ABCDEFGHIJ"] = everyChange();

  device_->RoundDone();

  EXPECT_TRUE(judged().empty());
  EXPECT_TRUE(reported().empty());
  ASSERT_TRUE(device_->signalJson_.isObject());
  EXPECT_TRUE(device_->signalJson_.isMember("缺失"));
  EXPECT_TRUE(device_->signalJson_["缺失"].isNull());
  EXPECT_TRUE(host_->callsOf(Kind::kSaveHistory).size() == 1u);
}

TEST_F(ModeOne, BooleansAndIntegersConvertToFloat) {
  device_->aiSignalMap_ = {{"a", {"ID000000A", "a"}},
                           {"b", {"ID000000B", "b"}},
                           {"c", {"ID000000C", "c"}},
                           {"d", {"ID000000D", "d"}}};
  device_->signalJson_["a"] = true;
  device_->signalJson_["b"] = false;
  device_->signalJson_["c"] = -7;
  device_->signalJson_["d"] = Json::UInt64(4000000000u);

  device_->RoundDone();

  std::vector<float> values;
  for (const auto& call : judged()) values.push_back(call.value);
  EXPECT_THAT(values, ElementsAre(1.0f, 0.0f, -7.0f, 4e9f));
}

TEST_F(ModeOne, EntriesAreVisitedInByteWiseKeyOrder) {
  device_->aiSignalMap_ = {{"温度", {"T", "t"}}, {"Z", {"Z", "z"}}, {"A", {"A", "a"}}};
  for (const char* key : {"温度", "Z", "A"}) device_->signalJson_[key] = 1;

  device_->RoundDone();

  std::vector<std::string> names;
  for (const auto& call : judged()) names.push_back(call.signalName);
  EXPECT_THAT(names, ElementsAre("a", "z", "t"));
}

// A value that is no number must not cost the round: the entry is passed
// over like a null one, the others are judged, the round reaches the history.
TEST_F(ModeOne, ATextArrayOrObjectValueIsSkippedAndTheRoundCompletes) {
  Json::Value array(Json::arrayValue);
  array.append(1);
  Json::Value object(Json::objectValue);
  object["v"] = 1;
  for (const Json::Value& bad : {Json::Value("55"), Json::Value(""), array, object}) {
    SCOPED_TRACE(bad.toStyledString());
    device_->aiSignalMap_ = {{"a", {"IDA", "before"}}, {"m", {"IDM", "bad"}}, {"z", {"IDZ", "after"}}};
    device_->signalJson_ = Json::Value(Json::objectValue);
    device_->signalJson_["a"] = 1.5;
    device_->signalJson_["m"] = bad;
    device_->signalJson_["z"] = 2.5;
    device_->aoSettingMap_ = {{"IDM", everyChange()}};
    host_->clear();

    ASSERT_NO_THROW(device_->RoundDone());

    std::vector<std::string> names;
    for (const auto& call : judged()) names.push_back(call.signalName);
    EXPECT_THAT(names, ElementsAre("before", "after"));
    EXPECT_TRUE(reported().empty());
    EXPECT_EQ(device_->signalJson_["m"], bad) << "the value is left as it was";
    EXPECT_EQ(host_->callsOf(Kind::kSubmitBatch).size(), 1u);
    EXPECT_EQ(host_->callsOf(Kind::kSaveHistory).size(), 1u);
  }
}

TEST_F(ModeOne, AnEmptySignalMapLeavesTheSignalObjectAlone) {
  device_->RoundDone();

  EXPECT_TRUE(device_->signalJson_.isNull());
  EXPECT_TRUE(judged().empty());
  EXPECT_EQ(host_->callsOf(Kind::kSaveHistory).size(), 1u);
}

}  // namespace

namespace {

// Every key finds its own member, whatever else the signal object holds:
// keys that are prefixes of others, bytes above 0x7F (UTF-8), members no
// key names, keys with no member (added as null, judged as nothing), and a
// member whose value is no number.
TEST_F(ModeOne, EachKeyFindsItsOwnMemberAmongOthers) {
  const std::vector<std::pair<std::string, double>> members = {
      {"a", 1}, {"ab", 2}, {"b", 3}, {"zz", 4}, {"电压", 5}, {"电压A", 6}, {"~", 7}, {"", 8},
  };
  const std::vector<std::pair<std::string, std::string>> keys = {
      // key, signal id
      {"", "E"}, {"a", "A"}, {"aa", "AA"}, {"ab", "AB"}, {"b", "B"}, {"c", "C"},
      {"text", "T"}, {"电压", "V"}, {"电压A", "VA"}, {"电", "D"}, {"~", "W"},
  };
  device_->signalJson_ = Json::Value(Json::objectValue);
  for (const auto& [name, value] : members) device_->signalJson_[name] = value;
  device_->signalJson_["text"] = "no number";
  for (const auto& [key, id] : keys) device_->aiSignalMap_[key] = {id, "n"};
  host_->clear();
  device_->RoundDone();

  std::map<std::string, float> judgedById;
  for (const auto& call : judged()) judgedById[call.signalId] = call.value;
  // derivedSignalId leaves ids of three characters or fewer as they are.
  EXPECT_EQ(judgedById, (std::map<std::string, float>{{"E", 8}, {"A", 1}, {"AB", 2}, {"B", 3},
                                                      {"V", 5}, {"VA", 6}, {"W", 7}}));
  for (const char* absent : {"aa", "c", "电"}) {
    SCOPED_TRACE(absent);
    ASSERT_TRUE(device_->signalJson_.isMember(absent)) << "the lookup adds the key";
    EXPECT_TRUE(device_->signalJson_[absent].isNull());
  }
  EXPECT_EQ(device_->signalJson_.size(), members.size() + 1 + 3);
  EXPECT_EQ(device_->signalJson_["zz"].asDouble(), 4.0);
}

// Several signals in one round: each is judged under its own derived id,
// whatever the ids before it were, and finds its own report setting among
// the host's others, or the one under its derived id; a setting the host
// adds or removes between rounds counts from the next round on.
TEST_F(ModeOne, EachSignalFindsItsOwnReportSettingRoundByRound) {
  // key → signal id; key order and id order differ.
  device_->aiSignalMap_ = {{"a", {"0401101001", "a"}},
                           {"b", {"0401", "b"}},
                           {"c", {"0301101002", "c"}},
                           {"d", {"0501101003", "d"}},
                           {"e", {"ABCDEFGHIJKLMNOPQRSTU", "e"}}};
  device_->signalJson_ = Json::Value(Json::objectValue);
  for (const char* key : {"a", "b", "c", "d", "e"}) device_->signalJson_[key] = 1.0;
  device_->aoSettingMap_["0000000000"] = everyChange();
  device_->aoSettingMap_["0401101001"] = everyChange();
  device_->aoSettingMap_["0306101012"] = everyChange();  // c's derived id
  device_->aoSettingMap_["0450000000"] = everyChange();
  device_->aoSettingMap_["ABC6EFGH1JKLMNOPQRSTU"] = everyChange();  // e's derived id
  device_->aoSettingMap_["ZZZ"] = everyChange();
  host_->clear();
  device_->RoundDone();

  std::vector<std::string> judgedIds;
  for (const auto& call : judged()) judgedIds.push_back(call.signalId);
  EXPECT_THAT(judgedIds, ElementsAre("0406101011", "0406", "0306101012", "0506101013",
                                     "ABC6EFGH1JKLMNOPQRSTU"));
  std::vector<std::string> reportedIds;
  for (const auto& call : reported()) reportedIds.push_back(call.signalId);
  EXPECT_THAT(reportedIds, ElementsAre("0401101001", "0301101002", "ABCDEFGHIJKLMNOPQRSTU"));
  EXPECT_EQ(device_->aoSettingMap_.count("0301101002"), 1u) << "c has its own setting now";

  // Between rounds: d gets a setting, a loses its own; the values move on.
  device_->aoSettingMap_["0501101003"] = everyChange();
  device_->aoSettingMap_.erase("0401101001");
  for (const char* key : {"a", "b", "c", "d", "e"}) device_->signalJson_[key] = 2.0;
  host_->clear();
  device_->RoundDone();
  reportedIds.clear();
  for (const auto& call : reported()) reportedIds.push_back(call.signalId);
  EXPECT_THAT(reportedIds, ElementsAre("0301101002", "0501101003", "ABCDEFGHIJKLMNOPQRSTU"));
}

}  // namespace
