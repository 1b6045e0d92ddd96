// The host's part of a device's site configuration, and its threshold rules.
#include "smdhost/runtime/host_settings.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "smdhost/runtime/host_thresholds.h"
#include "smdhost/framework/pmbus_protocol.h"

namespace {

using smd::runtime::HostSettings;
using smd::runtime::HostThresholdRule;
using smd::runtime::HostThresholds;
using Side = smd::runtime::HostThresholds::Side;

// Turns JSON text into HostSettings through parseHostSettings and checks both the values read and
// the exact message for a bad member. Settings then go into a device's tables through
// applyHostTables, which has to keep some of what the device already holds. The remaining tests
// give rules to HostThresholds with setRules() and then call judge() on it. A verdict depends on
// the side reached by earlier values, so the order of those calls matters.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

TEST(HostSettingsTest, ReadsSignalsThresholdsReportsAndTables) {
  const Json::Value device = parse(R"({
    "signals": {"dcVoltage": {"offset": 109, "type": "f32le"},
                "current": {"offset": 113, "type": "s16le", "scale": 0.1}},
    "thresholds": {"0406105011": {"lower": 48, "upper": 58.5, "hysteresis": 1, "level": 2}},
    "reports": {"0406105001": {"change": 0.5, "percent": 5, "periodMinutes": 15},
                "0418101001": {"change": 1}},
    "signalLevels": {"dcVoltage": 2},
    "signalValues": {"dcVoltage": 1.5}
  })");
  HostSettings settings;
  std::string error;
  ASSERT_TRUE(smd::runtime::parseHostSettings(device, "devices[0]", settings, error)) << error;
  ASSERT_EQ(settings.signals.size(), 2u);
  EXPECT_EQ(settings.signals[0].key, "current");  // member order of the JSON library
  EXPECT_EQ(settings.signals[0].offset, 113u);
  EXPECT_EQ(settings.signals[0].type, smd::runtime::SignalType::kS16le);
  EXPECT_DOUBLE_EQ(settings.signals[0].scale, 0.1);
  // Members come sorted by name, so index 1 is dcVoltage although the text gives it first. It
  // names no scale, and 1 is the default.
  EXPECT_DOUBLE_EQ(settings.signals[1].scale, 1.0);
  ASSERT_EQ(settings.thresholds.size(), 1u);
  const HostThresholdRule& rule = settings.thresholds[0];
  EXPECT_EQ(rule.signalId, "0406105011");
  // These flags tell a limit that was given from one left out; a limit of 0 could not serve as
  // that sign, since 0 is a valid limit.
  EXPECT_TRUE(rule.hasLower && rule.hasUpper);
  EXPECT_EQ(rule.lower, 48.0);
  EXPECT_EQ(rule.upper, 58.5);
  EXPECT_EQ(rule.level, 2);
  const auto& full = settings.reports.at("0406105001");
  EXPECT_TRUE(full.changeEnabled && full.percentEnabled && full.periodEnabled);
  // 0.5, 5 and 15 have exact float forms, so comparing with == is sound here.
  EXPECT_EQ(full.changeDelta, 0.5f);
  EXPECT_EQ(full.changePercent, 5.0f);
  EXPECT_EQ(full.periodMinutes, 15.0f);
  const auto& changeOnly = settings.reports.at("0418101001");
  EXPECT_TRUE(changeOnly.changeEnabled);
  // A member left out leaves its own way of reporting off and does not affect the others.
  EXPECT_FALSE(changeOnly.percentEnabled || changeOnly.periodEnabled);
  EXPECT_EQ(settings.signalLevels.at("dcVoltage"), 2);
  EXPECT_EQ(settings.signalValues.at("dcVoltage"), 1.5f);
}

TEST(HostSettingsTest, ABadMemberIsNamed) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each text has a single fault, so the expected message does not depend on the order in which
  // members are checked. The path starts with the caller's "devices[3]" and adds one name per
  // level, as in signals, a, offset.
  const Case cases[] = {
      {R"({"signals": []})", "devices[3].signals: must be an object"},
      {R"({"signals": {"a": {"type": "u8"}}})", "devices[3].signals.a.offset: must be an integer"},
      {R"({"signals": {"a": {"offset": -1, "type": "u8"}}})",
       "devices[3].signals.a.offset: must lie in 0 … 65535"},
      {R"({"signals": {"a": {"offset": 1, "type": "u16be"}}})",
       "devices[3].signals.a.type: must be one of u8, u16le, s16le, u32le, f32le"},
      {R"({"signals": {"a": {"offset": 1, "type": "u8", "scale": "x"}}})",
       "devices[3].signals.a.scale: must be a number"},
      {R"({"thresholds": {"id": {}}})", "devices[3].thresholds.id: needs \"upper\" or \"lower\""},
      {R"({"thresholds": {"id": {"upper": true}}})",
       "devices[3].thresholds.id.upper: must be a number"},
      {R"({"thresholds": {"id": {"lower": 1, "hysteresis": -1}}})",
       "devices[3].thresholds.id.hysteresis: must not be negative"},
      {R"({"reports": {"id": {"change": "2"}}})", "devices[3].reports.id.change: must be a number"},
      {R"({"signalLevels": {"k": 1.5}})", "devices[3].signalLevels.k: must be an integer"},
      {R"({"signalValues": []})", "devices[3].signalValues: must be an object"},
      // Kept as floats: a finite double beyond float's range would be infinite there.
      {R"({"signalValues": {"v": 3.5e38}})", "devices[3].signalValues.v: must lie within ±3.4e38"},
      {R"({"reports": {"id": {"change": -1e39}}})",
       "devices[3].reports.id.change: must lie within ±3.4e38"},
      {R"({"reports": {"id": {"percent": 1e300}}})",
       "devices[3].reports.id.percent: must lie within ±3.4e38"},
      {R"({"reports": {"id": {"periodMinutes": 1e308}}})",
       "devices[3].reports.id.periodMinutes: must lie within ±3.4e38"},
  };
  for (const Case& c : cases) {
    // New for each case, so no message or half-read setting carries over from the one before.
    HostSettings settings;
    std::string error;
    EXPECT_FALSE(smd::runtime::parseHostSettings(parse(c.json), "devices[3]", settings, error)) << c.json;
    // The whole message is compared, so a change to its wording or to the path has to be made here
    // too.
    EXPECT_EQ(error, c.error) << c.json;
  }
}

// The test uses only this device's tables and handles no payload, so the fixed result of
// process_payload plays no part.
class TableDevice : public PMBusProtocol {
 public:
  int process_payload() override { return 1; }
};

// A reload keeps what the device learnt about its last reports.
TEST(HostSettingsTest, TablesReplaceTheDevicesButKeepLastReports) {
  TableDevice device;
  SMDVDevice::BAOSetting old;
  old.changeEnabled = true;
  old.changeDelta = 9.0f;
  old.lastReportTime = 1797586527;
  old.lastReportValue = 53.5f;
  // "kept" is in both the device and the settings, "dropped" only in the device and "new" only in
  // the settings, which covers an entry that is updated, removed or added.
  device.aoSettings()["kept"] = old;
  device.aoSettings()["dropped"] = old;
  device.signalLevels()["stale"] = 7;

  HostSettings settings;
  SMDVDevice::BAOSetting fresh;
  fresh.changeEnabled = true;
  fresh.changeDelta = 0.5f;
  settings.reports["kept"] = fresh;
  settings.reports["new"] = fresh;
  settings.signalLevels["level"] = 2;
  smd::runtime::applyHostTables(device, settings);

  ASSERT_EQ(device.aoSettings().size(), 2u);
  const auto& kept = device.aoSettings().at("kept");
  // The limit is the new 0.5 and not the old 9, while the two fields about the last report come
  // from the device's old entry.
  EXPECT_EQ(kept.changeDelta, 0.5f);
  EXPECT_EQ(kept.lastReportTime, 1797586527u);
  EXPECT_EQ(kept.lastReportValue, 53.5f);
  // An entry the device did not have before starts with no earlier report.
  EXPECT_EQ(device.aoSettings().at("new").lastReportTime, 0u);
  // The levels are replaced as a whole and not merged, so "stale" is gone.
  EXPECT_EQ(device.signalLevels(), (std::map<std::string, int>{{"level", 2}}));
}

// Values in, sides out: one rule with both limits and a hysteresis of 2.
TEST(HostThresholdsTest, RaisesBeyondALimitAndClearsInsideTheHysteresis) {
  HostThresholds thresholds;
  HostThresholdRule rule;
  rule.signalId = "s";
  rule.hasUpper = true;
  rule.upper = 60.0;
  rule.hasLower = true;
  rule.lower = 40.0;
  rule.hysteresis = 2.0;
  thresholds.setRules({rule});
  struct Step {
    double value;
    Side side;
    bool changed;
  };
  // Each step starts from the side the step before it left. The upper side clears at 60 - 2 = 58,
  // so 59 keeps it and 58 ends it; the lower side clears at 40 + 2 = 42, so 41.9 keeps it and 42
  // ends it. From 61 to 30 the side goes from upper to lower in one change, without passing
  // through kNone.
  const Step steps[] = {
      {50, Side::kNone, false},   {60, Side::kNone, false},  // on the limit is not beyond
      {60.5, Side::kUpper, true}, {59, Side::kUpper, false},  {58, Side::kNone, true},
      {40, Side::kNone, false},   {39.9, Side::kLower, true}, {41.9, Side::kLower, false},
      {42, Side::kNone, true},    {61, Side::kUpper, true},   {30, Side::kLower, true},
      {70, Side::kUpper, true},
  };
  for (const Step& step : steps) {
    const auto verdict = thresholds.judge("s", step.value);
    // True even while the value lies between the limits: ruled says that the id has a rule, not
    // that a limit was passed.
    EXPECT_TRUE(verdict.ruled);
    EXPECT_EQ(verdict.side, step.side) << step.value;
    EXPECT_EQ(verdict.changed, step.changed) << step.value;
  }
  EXPECT_FALSE(thresholds.judge("unknown", 100).ruled);
}

// Each of many ids finds its own rule, whatever it shares with the others:
// ids that are prefixes of one another, that differ only in their last
// byte or only past their first eight, bytes with the high bit set, the
// empty id. Ids that have no rule find none.
TEST(HostThresholdsTest, EachIdFindsItsOwnRule) {
  const std::vector<std::string> ids = {
      "0406101011", "0406101012", "04061010",   "040610101",     "0406101011x",
      "0406101",    "",           "\xff\xfe", "\x7f\x80",    "04061010110406101011",
      "a",          "ab",         "abcdefgh",   "abcdefgi",      "abcdefgh\xc3\xa9",
      "0416101011", "0406105011", "\xe7\x94\xb5\xe5\x8e\x8b", "0406101011 "};
  HostThresholds thresholds;
  std::vector<HostThresholdRule> rules;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    HostThresholdRule rule;
    rule.signalId = ids[i];
    rule.hasUpper = true;
    // Limit and level both follow from the index, so no two rules are alike: the id at index 3 has
    // limit 3 and level 4.
    rule.upper = static_cast<double>(i);
    rule.level = static_cast<int>(i) + 1;
    rules.push_back(rule);
  }
  thresholds.setRules(rules);
  // The ids are all different, so a smaller size would mean that two of them had been taken for
  // one.
  ASSERT_EQ(thresholds.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Just above its own limit: raised by its own rule, at its own level.
    const auto verdict = thresholds.judge(ids[i], static_cast<double>(i) + 0.5);
    EXPECT_TRUE(verdict.ruled) << i;
    // The level is what shows a mix-up. At index 3 the value 3.5 also lies above limits 0, 1 and
    // 2, so a wrong rule could still give kUpper, but only the right one has level 4.
    EXPECT_EQ(verdict.level, static_cast<int>(i) + 1) << i;
    EXPECT_EQ(verdict.side, Side::kUpper) << i;
  }
  // Near misses of the ids above: one has another last digit, one is cut a byte short in the
  // middle of a character, one has a second trailing space. A lookup that compared only part of an
  // id would find a rule for them.
  for (const char* unknown : {"0406101010", "040610101x", "04061", "abcdefg", "abcdefgh\xc3",
                              "\xff", "b", "0406101011  "}) {
    EXPECT_FALSE(thresholds.judge(unknown, 1e9).ruled) << unknown;
  }
}

TEST(HostThresholdsTest, NotANumberKeepsTheStateAndAReloadKeepsIt) {
  HostThresholds thresholds;
  HostThresholdRule rule;
  rule.signalId = "s";
  rule.hasUpper = true;
  rule.upper = 10.0;
  thresholds.setRules({rule});
  // Called only for its effect: 11 is beyond 10 and leaves the side at kUpper for the checks that
  // follow.
  thresholds.judge("s", 11.0);
  // Every ordered comparison with NaN is false, so code that takes "not beyond the limit" to mean
  // "back inside" would clear the side here.
  EXPECT_EQ(thresholds.judge("s", std::nan("")).side, Side::kUpper);
  rule.upper = 20.0;
  thresholds.setRules({rule});
  // Setting rules again judges nothing by itself: the side stays, although 11 would not be beyond
  // the new limit of 20.
  EXPECT_EQ(thresholds.side("s"), Side::kUpper);
  // 15 was beyond the old limit but is below the new one, so the next real value clears the side
  // that was carried over.
  EXPECT_EQ(thresholds.judge("s", 15.0).side, Side::kNone);
  thresholds.setRules({});
  // 30 is above both limits used before, so only the removal of the rule explains this answer.
  EXPECT_FALSE(thresholds.judge("s", 30.0).ruled);
}

}  // namespace
