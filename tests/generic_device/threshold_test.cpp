// Threshold tables with hysteresis and their alarm texts.
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "generic_device/signal_text.h"
#include "tests/support/device_probe.h"

namespace {

using q816test::DeviceProbe;
using smd::testing::RecordingController;
using Kind = RecordingController::Kind;
using testing::ElementsAre;

// The fixture keeps one table across rounds. CheckSignalThresholdMap takes table_ and updates the
// active flag in it, so the state one evaluate() leaves behind is the state the next one starts
// from; that carry-over is what makes hysteresis testable here.
class Thresholds : public testing::Test {
 protected:
  // One table with one signal "S"; each round sets the value and evaluates.
  void configure(float threshold, float recover, bool active = false) {
    // Replaces the whole table, so a second configure() in the same test also resets the active
    // flag. The fields are alarm id, threshold, recovery value, active flag and level.
    table_ = {{"S", ThresholdEntry{"AL-7", threshold, recover, active, 3}}};
  }
  // The recorder is cleared before the check, so the one judge call expected afterwards belongs to
  // this round. A wrong count is a non-fatal failure; with no call at all an empty verdict is
  // returned instead of indexing an empty list.
  smd::framework::BoolVerdict evaluate(const Json::Value& value, bool upper) {
    device_->signalJson_["S"] = value;
    host_->clear();
    device_->CheckSignalThresholdMap(table_, upper);
    const auto calls = host_->callsOf(Kind::kJudgeBool);
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? smd::framework::BoolVerdict{} : calls[0].verdict;
  }
  bool active() const { return std::get<3>(table_.at("S")); }

  // Must stay declared before device_: members are initialised in declaration order, and the probe
  // is made from this pointer.
  std::shared_ptr<RecordingController> host_ = std::make_shared<RecordingController>();
  std::unique_ptr<DeviceProbe> device_ = DeviceProbe::make(host_);
  ThresholdTable table_;
};

struct Round {
  double value;
  bool active;
  std::string text;
};

TEST_F(Thresholds, AnUpperLimitRaisesAtTheThresholdAndClearsAtTheRecoveryValue) {
  configure(50.0f, 45.0f);
  // With threshold 50 and recovery 45 both ends are inclusive: 50 already raises and 45 already
  // clears. 47 lies between them and keeps the raised state of the round before; from a cleared
  // state it would stay cleared.
  const Round rounds[] = {
      {49, false, ""},
      {50, true, "当前值50高于阈值:50"},
      {47, true, "当前值47高于阈值:50"},
      {45, false, ""},
      {51, true, "当前值51高于阈值:50"},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.value);
    const smd::framework::BoolVerdict verdict = evaluate(round.value, true);
    EXPECT_EQ(verdict.level, 3);
    EXPECT_EQ(verdict.signalId, "S");
    EXPECT_EQ(verdict.alarmId, "AL-7");
    // The cast to int gives the expected text just because the values of these rounds are whole
    // numbers.
    EXPECT_EQ(verdict.valueText, std::to_string(static_cast<int>(round.value)));
    EXPECT_EQ(verdict.description, round.text);
    EXPECT_EQ(verdict.active, round.active);
    EXPECT_EQ(verdict.seq, 1);
    EXPECT_EQ(active(), round.active);
  }
}

TEST_F(Thresholds, ALowerLimitRaisesAtTheThresholdAndClearsAtTheRecoveryValue) {
  configure(10.0f, 12.0f);
  // The mirror image: 10 raises, 12 clears, and 11.5 in between stays raised. The first round, 11,
  // lies in the same band but starts cleared and therefore stays cleared.
  const Round rounds[] = {
      {11, false, ""},
      {10, true, "当前值10低于阈值:10"},
      {11.5, true, "当前值11.5低于阈值:10"},
      {12, false, ""},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.value);
    const smd::framework::BoolVerdict verdict = evaluate(round.value, false);
    EXPECT_EQ(verdict.description, round.text);
    EXPECT_EQ(verdict.active, round.active);
  }
}

TEST_F(Thresholds, ARecoveryValueEqualToTheThresholdTogglesEveryRound) {
  configure(50.0f, 50.0f);
  std::vector<bool> states;
  // The value 50 meets the raise and the clear condition at once. The current state decides which
  // one applies, so a cleared entry raises, a raised one clears, and the state flips with each
  // evaluation.
  for (int round = 0; round < 4; ++round) states.push_back(evaluate(50, true).active);
  EXPECT_THAT(states, ElementsAre(true, false, true, false));
}

TEST_F(Thresholds, ReportsCarryOneAsRunningNumberAndLeaveAlarmSeqAlone) {
  configure(50.0f, 45.0f);
  // Any number other than 1 would do: it shows that the report neither takes its number from
  // alarmSeq_ nor advances it.
  device_->alarmSeq_ = 17;
  EXPECT_EQ(evaluate(60, true).seq, 1);
  EXPECT_EQ(device_->alarmSeq_, 17);
}

TEST_F(Thresholds, AValueThatIsNoNumberIsSkippedAndTheStateKept) {
  Json::Value array(Json::arrayValue);
  array.append(55);
  // The string "55" and the array holding 55 would exceed the threshold if they were converted, so
  // a lenient conversion would show up as a raised alarm.
  const Json::Value values[] = {Json::Value("55"), Json::Value(true), Json::Value(), array,
                                Json::Value(Json::objectValue)};
  // Both start states are needed: starting cleared catches a false raise, starting raised catches
  // a false clear.
  for (const bool wasActive : {false, true}) {
    for (const Json::Value& value : values) {
      SCOPED_TRACE(value.toStyledString());
      configure(50.0f, 45.0f, wasActive);
      // Done by hand rather than through evaluate(), which expects exactly one judge call; here
      // there must be none.
      device_->signalJson_["S"] = value;
      host_->clear();
      device_->CheckSignalThresholdMap(table_, true);
      EXPECT_TRUE(host_->calls().empty());
      EXPECT_EQ(active(), wasActive);
    }
  }
}

TEST_F(Thresholds, AMissingSignalIsSkippedAndNotAdded) {
  configure(50.0f, 45.0f);
  device_->CheckSignalThresholdMap(table_, true);
  // Looking up a missing key with the non-const operator[] of Json::Value turns a null value into
  // an object and inserts the key. A value that is still null shows that the check did not do
  // this.
  EXPECT_TRUE(device_->signalJson_.isNull());

  // The same again with an object that has other members, where an insertion would be visible as a
  // new key "S".
  device_->signalJson_["other"] = 60;
  device_->CheckSignalThresholdMap(table_, true);
  EXPECT_FALSE(device_->signalJson_.isMember("S"));
  EXPECT_TRUE(host_->calls().empty());
}

TEST_F(Thresholds, SpecialValuesNeitherRaiseNorClearExceptInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  configure(50.0f, 45.0f);
  // The double 0.1 comes back as 0.100000001, the nine-digit text of the nearest float: the value
  // is narrowed before it is printed.
  smd::framework::BoolVerdict verdict = evaluate(0.1, true);
  EXPECT_EQ(verdict.valueText, "0.100000001");
  // Comparisons with NaN are false, so it meets neither the raise nor the clear condition. The
  // entry was cleared before and stays so, with an empty description.
  verdict = evaluate(nan, true);
  EXPECT_FALSE(verdict.active);
  EXPECT_EQ(verdict.valueText, "nan");
  EXPECT_EQ(verdict.description, "");
  verdict = evaluate(inf, true);
  EXPECT_TRUE(verdict.active);
  EXPECT_EQ(verdict.description, "当前值inf高于阈值:50");
  verdict = evaluate(nan, true);
  EXPECT_TRUE(verdict.active) << "NaN does not clear an active alarm";
  EXPECT_EQ(verdict.description, "当前值nan高于阈值:50");

  configure(10.0f, 12.0f);
  verdict = evaluate(-inf, false);
  EXPECT_TRUE(verdict.active);
  EXPECT_EQ(verdict.description, "当前值-inf低于阈值:10");
}

TEST_F(Thresholds, EntriesAreEvaluatedInByteWiseKeyOrder) {
  // Listed in reverse of the expected order. In UTF-8 the first byte of the Chinese key is above
  // 0x7F, so it sorts after "a" and "b" when bytes are compared as unsigned.
  table_ = {{"温度", ThresholdEntry{"T", 1.0f, 0.0f, false, 1}},
            {"b", ThresholdEntry{"B", 1.0f, 0.0f, false, 1}},
            {"a", ThresholdEntry{"A", 1.0f, 0.0f, false, 1}}};
  for (const char* key : {"温度", "b", "a"}) device_->signalJson_[key] = 0;
  device_->CheckSignalThresholdMap(table_, true);
  std::vector<std::string> ids;
  for (const auto& call : host_->callsOf(Kind::kJudgeBool)) ids.push_back(call.verdict.alarmId);
  EXPECT_THAT(ids, ElementsAre("A", "B", "T"));
}

// The entry keeps its threshold's text between rounds; a threshold changed
// in place (or a table replaced) must show in the next alarm text, and a
// copied entry carries a text of its own threshold.
TEST_F(Thresholds, TheAlarmTextFollowsAThresholdChangedBetweenRounds) {
  configure(50.0f, 45.0f);
  EXPECT_EQ(evaluate(55, true).description, "当前值55高于阈值:50");
  // 55 is above the new limit too and the entry stays raised, so nothing but the limit's text may
  // change.
  std::get<tentry::kThreshold>(table_.at("S")) = 52.25f;
  EXPECT_EQ(evaluate(55, true).description, "当前值55高于阈值:52.25");
  // -0.0f and 0.0f compare equal but print differently. A kept text that is refreshed on a plain
  // float comparison would miss both this step and the next one.
  std::get<tentry::kThreshold>(table_.at("S")) = -0.0f;
  EXPECT_EQ(evaluate(55, true).description, "当前值55高于阈值:-0");
  std::get<tentry::kThreshold>(table_.at("S")) = 0.0f;
  EXPECT_EQ(evaluate(55, true).description, "当前值55高于阈值:0");

  ThresholdEntry copy = table_.at("S");
  std::get<tentry::kThreshold>(copy) = 1e20f;
  table_ = {{"S", copy}};
  EXPECT_EQ(evaluate(1e21, true).description, "当前值1.00000002e+21高于阈值:1.00000002e+20");
}

TEST(NumberText, PrintsNineSignificantDigitsAtMost) {
  struct Case {
    float value;
    const char* text;
  };
  // Nine significant digits are enough to tell any two floats apart. 123456789 has no float of its
  // own and becomes 123456792. 1e9 needs ten digits and so switches to exponent form, and 0.0001f
  // lies just below 1e-4, which does the same at the small end. copysign gives the last NaN its
  // minus sign.
  const Case cases[] = {
      {12.5f, "12.5"},
      {100.0f, "100"},
      {3.3f, "3.29999995"},
      {220.3f, "220.300003"},
      {0.1f, "0.100000001"},
      {-55.0f, "-55"},
      {0.0f, "0"},
      {123456789.0f, "123456792"},
      {1e9f, "1e+09"},
      {0.0001f, "9.99999975e-05"},
      {1e-5f, "9.99999975e-06"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {std::copysign(std::numeric_limits<float>::quiet_NaN(), -1.0f), "-nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unidata::numberText(c.value), c.text);
  }
}

TEST(AlarmText, IsTheValueAndThresholdBetweenTheirWords) {
  EXPECT_EQ(unidata::limitAlarmText(true, "55", 50.0f), "当前值55高于阈值:50");
  EXPECT_EQ(unidata::limitAlarmText(false, "3.29999995", 220.3f), "当前值3.29999995低于阈值:220.300003");
  // The lengths are in bytes: three characters of three bytes make 9. In the next line four such
  // characters and the ASCII colon make 13, and the threshold "0" adds 1.
  EXPECT_EQ(std::string("当前值").size(), 9u);
  EXPECT_EQ(unidata::limitAlarmText(true, "", 0.0f).size(), 9u + 13u + 1u);
}

}  // namespace
