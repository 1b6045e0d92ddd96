// Analog change reports: when a value is reported, under which setting.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/device_probe.h"
#include "tests/support/wall_clock.h"

namespace {

using q816test::DeviceProbe;
using smd::testing::RecordingController;
using Kind = RecordingController::Kind;
using Setting = SMDVDevice::BAOSetting;

// Present-day clock: 1700000000 is a multiple of 128.
constexpr std::time_t kNow = 1700000000;
const std::string kId = "0406001001";
const std::string kDerived = "0406001011";

// Places settings directly in the device's map, offers values through CheckAOReport and reads the
// outcome from the recording controller. The clock is set by the test, so report times are exact.
class AnalogReport : public testing::Test {
 protected:
  // Offers `value` for signal kId; true when a report was made.
  bool offer(float value) { return device_->CheckAOReport(kDerived, kId, value); }
  std::size_t reports() const { return host_->callsOf(Kind::kReportAnalog).size(); }
  // Uses at(), which throws for an unknown id; operator[] would add a setting and spoil the tests
  // that check the map's size.
  Setting& setting(const std::string& id = kId) { return device_->aoSettingMap_.at(id); }

  // The three makers each switch on one condition and leave the others as a default Setting has
  // them, so a test sees a single rule at work.
  static Setting band(float delta, float last) {
    Setting s;
    s.changeEnabled = true;
    s.changeDelta = delta;
    s.lastReportValue = last;
    return s;
  }
  static Setting percent(float percentage, float last) {
    Setting s;
    s.percentEnabled = true;
    s.changePercent = percentage;
    s.lastReportValue = last;
    return s;
  }
  static Setting period(float minutes, std::uint32_t lastTime) {
    Setting s;
    s.periodEnabled = true;
    s.periodMinutes = minutes;
    s.lastReportTime = lastTime;
    return s;
  }

  q816test::WallClock clock_{kNow};
  std::shared_ptr<RecordingController> host_ = std::make_shared<RecordingController>();
  // Built from host_, so it must be declared after it: members are initialised in order of
  // declaration.
  std::unique_ptr<DeviceProbe> device_ = DeviceProbe::make(host_);
};

// Around 50 with delta 2 the values 48 and 52 are still inside, and 52.5 is out. That report moves
// the centre, so the band becomes 50.5 to 54.5, its edges again inside, and 50.25 is out.
TEST_F(AnalogReport, TheAbsoluteBandIsLeftStrictlyAndMovesWithEachReport) {
  device_->aoSettingMap_[kId] = band(2.0f, 50.0f);
  EXPECT_FALSE(offer(52.0f));
  EXPECT_FALSE(offer(48.0f));
  EXPECT_TRUE(offer(52.5f));
  EXPECT_EQ(setting().lastReportValue, 52.5f);
  EXPECT_EQ(setting().lastReportTime, static_cast<std::uint32_t>(kNow));
  EXPECT_FALSE(offer(54.5f));
  EXPECT_FALSE(offer(50.5f));
  EXPECT_TRUE(offer(50.25f));

  const auto calls = host_->callsOf(Kind::kReportAnalog);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].signalId, kId);
  EXPECT_EQ(calls[0].value, 52.5f);
  EXPECT_EQ(calls[1].value, 50.25f);
}

// With no width the band is the last value itself: repeating 10 is silent, and returning to 10
// after 10.001 is a change again.
TEST_F(AnalogReport, AZeroDeltaReportsEveryChange) {
  device_->aoSettingMap_[kId] = band(0.0f, 10.0f);
  EXPECT_FALSE(offer(10.0f));
  EXPECT_TRUE(offer(10.001f));
  EXPECT_TRUE(offer(10.0f));
}

TEST_F(AnalogReport, ThePercentageBandIsComputedFromTheLastValue) {
  struct Case {
    float last;
    float value;
    bool due;
  };
  const Case cases[] = {
      {200.0f, 220.0f, false}, {200.0f, 180.0f, false}, {200.0f, 200.0f, false},
      {200.0f, 221.0f, true},  {200.0f, 179.0f, true},
      // Negative: the bounds are −220 and −180, and every value lies outside.
      {-200.0f, -200.0f, true}, {-200.0f, -220.0f, true}, {-200.0f, -180.0f, true},
      {-200.0f, 0.0f, true},
      // Zero: every value but zero itself.
      {0.0f, 0.001f, true},    {0.0f, -0.001f, true},   {0.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "last " << c.last << " value " << c.value);
    // Written anew for each case, because a report moves lastReportValue and would shift the next
    // case's bounds. With 10 percent of 200 the band is 180 to 220, edges inside.
    device_->aoSettingMap_[kId] = percent(10.0f, c.last);
    EXPECT_EQ(offer(c.value), c.due);
  }
}

// 1700000063 and 1700000065 lie on different sides of a 128-second step of
// float, so a float test would see a one-minute period run out after 2 s.
TEST_F(AnalogReport, ThePeriodIsMeasuredInWholeSeconds) {
  // The period must be exceeded, not just reached: one minute after ...063 ends at ...123, which
  // is not yet due, and ...124 is. Half a minute counts as 30 seconds, so minutes need not be
  // whole.
  struct Case {
    float minutes;
    std::uint32_t last;
    std::time_t now;
    bool due;
  };
  const Case cases[] = {
      {1.0f, 1700000063u, 1700000065, false}, {1.0f, 1700000063u, 1700000123, false},
      {1.0f, 1700000063u, 1700000124, true},  {5.0f, 1700000000u, 1700000300, false},
      {5.0f, 1700000000u, 1700000301, true},  {0.5f, 1700000000u, 1700000030, false},
      {0.5f, 1700000000u, 1700000031, true},  {60.0f, 0u, 1700000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minutes << " min after " << c.last << " at " << c.now);
    device_->aoSettingMap_[kId] = period(c.minutes, c.last);
    clock_.set(c.now);
    EXPECT_EQ(offer(42.0f), c.due);
    // Only a report moves the time; a refused offer leaves the old one, so the period keeps
    // running from the last report.
    EXPECT_EQ(setting().lastReportTime, c.due ? static_cast<std::uint32_t>(c.now) : c.last);
  }
}

TEST_F(AnalogReport, ASettingWithEveryConditionDisabledNeverReports) {
  // Zero thresholds would make nearly any value due if the enabled flags were not consulted first.
  Setting s;
  s.changeDelta = 0.0f;
  s.periodMinutes = 0.0f;
  device_->aoSettingMap_[kId] = s;
  EXPECT_FALSE(offer(1e30f));
  EXPECT_EQ(reports(), 0u);
}

TEST_F(AnalogReport, EveryConditionMetAtOnceGivesOneReport) {
  Setting s = band(1.0f, 10.0f);
  s.percentEnabled = true;
  s.changePercent = 1.0f;
  s.periodEnabled = true;
  s.periodMinutes = 1.0f;
  s.lastReportTime = 0;
  device_->aoSettingMap_[kId] = s;

  // A value of 100 against 10 leaves both bands, and the period has long run out; the conditions
  // are alternatives, not separate reports.
  EXPECT_TRUE(offer(100.0f));
  EXPECT_EQ(reports(), 1u);
}

TEST_F(AnalogReport, ASettingUnderTheDerivedIdOnlyIsCopiedToTheSignalId) {
  Setting s = band(1.0f, 10.0f);
  s.lastReportTime = 12345;
  device_->aoSettingMap_[kDerived] = s;

  // 10.5 lies inside the band of 1 around 10, so nothing is reported, but looking up the setting
  // already creates the copy, with its time and value.
  EXPECT_FALSE(offer(10.5f));
  ASSERT_EQ(device_->aoSettingMap_.size(), 2u) << "copied even when no report is due";
  EXPECT_EQ(setting(kId).lastReportTime, 12345u);
  EXPECT_EQ(setting(kId).lastReportValue, 10.0f);

  EXPECT_TRUE(offer(20.0f));
  EXPECT_EQ(host_->callsOf(Kind::kReportAnalog).at(0).signalId, kId);
  EXPECT_EQ(setting(kId).lastReportValue, 20.0f);
  EXPECT_EQ(setting(kDerived).lastReportValue, 10.0f) << "the copies are independent";

  // A zero delta would report 20.5. The signal's own copy still has delta 1 around 20, so the
  // value stays inside.
  setting(kDerived).changeDelta = 0.0f;
  EXPECT_FALSE(offer(20.5f)) << "the derived id's setting no longer reaches the signal";
}

// The two settings disagree about 20: the signal's band of 100 keeps it, the derived band of 0
// would report it. Silence shows which one was used.
TEST_F(AnalogReport, ASettingUnderTheSignalIdWinsOverTheDerivedOne) {
  device_->aoSettingMap_[kId] = band(100.0f, 10.0f);
  device_->aoSettingMap_[kDerived] = band(0.0f, 10.0f);

  EXPECT_FALSE(offer(20.0f));
  device_->aoSettingMap_[kId].changeDelta = 1.0f;
  EXPECT_TRUE(offer(20.0f));
  EXPECT_EQ(setting(kDerived).lastReportValue, 10.0f);
  EXPECT_EQ(setting(kDerived).lastReportTime, 0u);
}

TEST_F(AnalogReport, NoSettingMeansNoReportAndNothingAdded) {
  EXPECT_FALSE(offer(1.0f));
  // A setting for an unrelated id must be neither used nor copied.
  device_->aoSettingMap_["0406009001"] = band(0.0f, 0.0f);
  EXPECT_FALSE(offer(1.0f));
  EXPECT_EQ(device_->aoSettingMap_.size(), 1u);
  EXPECT_EQ(reports(), 0u);
}

TEST_F(AnalogReport, AFailingReportHasAlreadyMovedTheSetting) {
  device_->aoSettingMap_[kId] = band(1.0f, 10.0f);
  // The hook throws from within the report call, and the exception passes through CheckAOReport to
  // the caller.
  host_->onCall = [](const RecordingController::Call& call, std::vector<rule_value>*) {
    if (call.kind == Kind::kReportAnalog) throw std::runtime_error("report service down");
  };
  EXPECT_THROW(offer(20.0f), std::runtime_error);
  // The setting is updated before the controller is called. Offering 20 again would therefore fall
  // inside the new band and not repeat the failed report.
  EXPECT_EQ(setting().lastReportValue, 20.0f);
  EXPECT_EQ(setting().lastReportTime, static_cast<std::uint32_t>(kNow));
}

}  // namespace
