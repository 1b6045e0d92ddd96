// The reference controller: what the host makes of a device's calls.
#include "smdhost/runtime/reference_controller.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "smdhost/framework/clock.h"
#include "smdhost/framework/frame_codec.h"
#include "smdhost/framework/pmbus_protocol.h"
#include "smdhost/runtime/signal_decoder.h"

namespace {

using smd::framework::BoolVerdict;
using smd::runtime::EventLog;
using smd::runtime::ReferenceController;

// The wall clock the events and history rows read, set by the test.
class TestClock {
 public:
  explicit TestClock(std::time_t now) {
    now_ = now;
    previous_ = smd::framework::setWallClock(&read);
  }
  ~TestClock() { smd::framework::setWallClock(previous_); }
  void set(std::time_t now) { now_ = now; }

 private:
  static std::time_t read() { return now_.load(); }
  static inline std::atomic<std::time_t> now_{0};
  smd::framework::WallClock previous_ = nullptr;
};

// A device that serves its signal object by address, as 0x323 does.
class FakeDevice : public PMBusProtocol {
 public:
  int process_payload() override { return 1; }
  int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                      int& retLen) override {
    if (code == 0x323) ++addressAsked;
    if (code != 0x323 || !servesSignals) {
      return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, retLen);
    }
    retLen = static_cast<int>(sizeof(Json::Value*));
    if (outLen < retLen) return -1;
    Json::Value* address = &signals;
    std::memcpy(out, &address, sizeof address);
    return 0;
  }
  void setId(unsigned id) { dataId_ = id; }
  void awaitStep(int step) { takeExchange(step); }

  bool servesSignals = true;
  Json::Value signals;
  int addressAsked = 0;
};

class ReferenceControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = std::make_shared<ReferenceController>(log_, nullptr, options_);
    device_.Init(controller_, 1001, Json::Value(Json::objectValue));
  }

  // The JSON events written so far.
  std::vector<Json::Value> events() const {
    std::vector<Json::Value> out;
    std::istringstream lines(out_.str());
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(lines, line)) {
      Json::Value value;
      std::string errors;
      std::istringstream in(line);
      EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << line;
      out.push_back(value);
    }
    return out;
  }
  std::vector<Json::Value> eventsOf(const std::string& kind) const {
    std::vector<Json::Value> out;
    for (const auto& e : events()) {
      if (e["event"].asString() == kind) out.push_back(e);
    }
    return out;
  }

  static BoolVerdict alarm(const std::string& id, const std::string& name, bool active,
                           unsigned short seq = 1) {
    BoolVerdict v;
    v.level = 2;
    v.signalId = id;
    v.alarmId = id;
    v.valueText = name;
    v.description = name;
    v.active = active;
    v.seq = seq;
    return v;
  }

  TestClock clock_{1797586527};
  std::ostringstream out_;
  EventLog log_{out_, EventLog::Format::kJson};
  ReferenceController::Options options_;
  std::shared_ptr<ReferenceController> controller_;
  FakeDevice device_;
  std::vector<rule_value> collected_;
};

TEST_F(ReferenceControllerTest, AlarmVerdictsRaiseAndClearOnChangeOnly) {
  const bool states[] = {false, true, true, false, false, true};
  for (bool active : states) {
    controller_->judgeBool(device_, alarm("0418301003", "门禁告警", active), collected_);
  }
  const auto alarms = eventsOf("alarm");
  ASSERT_EQ(alarms.size(), 3u);
  EXPECT_EQ(alarms[0]["state"].asString(), "raised");
  EXPECT_EQ(alarms[1]["state"].asString(), "cleared");
  EXPECT_EQ(alarms[2]["state"].asString(), "raised");
  EXPECT_EQ(alarms[0]["dataId"].asUInt(), 1001u);
  EXPECT_EQ(alarms[0]["id"].asString(), "0418301003");
  EXPECT_EQ(alarms[0]["text"].asString(), "门禁告警");
  EXPECT_EQ(alarms[0]["level"].asInt(), 2);
  EXPECT_EQ(alarms[0]["time"].asInt64(), 1797586527);
  EXPECT_TRUE(controller_->alarmActive("0418301003"));
  EXPECT_TRUE(collected_.empty());
}

TEST_F(ReferenceControllerTest, EachAlarmIdHasItsOwnState) {
  controller_->judgeBool(device_, alarm("0418301003", "门禁告警", true), collected_);
  controller_->judgeBool(device_, alarm("0418301004", "烟雾告警", true, 2), collected_);
  controller_->judgeBool(device_, alarm("0418301003", "门禁告警", false), collected_);
  EXPECT_FALSE(controller_->alarmActive("0418301003"));
  EXPECT_TRUE(controller_->alarmActive("0418301004"));
  EXPECT_EQ(controller_->activeAlarms(), 1u);
  EXPECT_EQ(eventsOf("alarm").size(), 3u);
}

// The threshold tables report under the signal name with an alarm id of
// their own and the alarm text as description.
TEST_F(ReferenceControllerTest, ThresholdTableVerdictsAreKeptByAlarmId) {
  BoolVerdict v;
  v.level = 2;
  v.signalId = "dcVoltage";
  v.alarmId = "0406105001003";
  v.valueText = "49";
  v.description = "当前值49低于阈值:49.5";
  v.active = true;
  controller_->judgeBool(device_, v, collected_);
  v.signalId = "other";  // same alarm id: the same alarm
  controller_->judgeBool(device_, v, collected_);
  const auto alarms = eventsOf("alarm");
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0]["id"].asString(), "0406105001003");
  EXPECT_EQ(alarms[0]["key"].asString(), "dcVoltage");
  EXPECT_EQ(alarms[0]["value"].asDouble(), 49.0);
  EXPECT_EQ(alarms[0]["text"].asString(), "当前值49低于阈值:49.5");
}

TEST_F(ReferenceControllerTest, ThresholdRulesCollectRuleValuesAndTellChanges) {
  smd::runtime::HostSettings settings;
  smd::runtime::HostThresholdRule rule;
  rule.signalId = "0406105011";
  rule.hasLower = true;
  rule.lower = 48.0;
  rule.hysteresis = 1.0;
  rule.level = 3;
  settings.thresholds.push_back(rule);
  controller_->setSettings(settings);

  EXPECT_FALSE(controller_->judgeThreshold(device_, "0406999999", "other", 1.0f, 1, collected_));
  EXPECT_TRUE(collected_.empty());  // no rule, nothing collected

  EXPECT_FALSE(
      controller_->judgeThreshold(device_, "0406105011", "直流电压", 53.5f, 1, collected_));
  EXPECT_TRUE(controller_->judgeThreshold(device_, "0406105011", "直流电压", 47.5f, 1, collected_));
  EXPECT_TRUE(controller_->judgeThreshold(device_, "0406105011", "直流电压", 48.5f, 1, collected_));
  EXPECT_FALSE(
      controller_->judgeThreshold(device_, "0406105011", "直流电压", 49.0f, 1, collected_));
  ASSERT_EQ(collected_.size(), 4u);
  EXPECT_FALSE(collected_[0].active);
  EXPECT_FALSE(collected_[0].changed);
  EXPECT_TRUE(collected_[1].active);
  EXPECT_TRUE(collected_[1].changed);
  EXPECT_EQ(collected_[1].signalId, "0406105011");
  EXPECT_EQ(collected_[1].signalName, "直流电压");
  EXPECT_EQ(collected_[1].level, 3);
  EXPECT_EQ(collected_[1].value, 47.5f);
  EXPECT_EQ(collected_[1].description, "below lower limit 48");
  EXPECT_TRUE(collected_[2].active);
  EXPECT_FALSE(collected_[2].changed);
  EXPECT_FALSE(collected_[3].active);
  EXPECT_TRUE(collected_[3].changed);
  const auto told = eventsOf("threshold");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0]["state"].asString(), "raised");
  EXPECT_EQ(told[0]["side"].asString(), "lower");
  EXPECT_EQ(told[0]["limit"].asDouble(), 48.0);
  EXPECT_EQ(told[1]["state"].asString(), "cleared");
}

TEST_F(ReferenceControllerTest, ABatchIsTrueWhenItHoldsARaisedAlarm) {
  EXPECT_FALSE(controller_->submitBatch(device_, {}));
  EXPECT_TRUE(eventsOf("batch").empty());
  rule_value quiet;
  rule_value raised;
  raised.active = true;
  raised.changed = true;
  EXPECT_FALSE(controller_->submitBatch(device_, {quiet, quiet}));
  EXPECT_TRUE(controller_->submitBatch(device_, {quiet, raised}));
  const auto batches = eventsOf("batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1]["count"].asUInt(), 2u);
  EXPECT_EQ(batches[1]["active"].asUInt(), 1u);
  EXPECT_EQ(batches[1]["changed"].asUInt(), 1u);
}

// Alarms of the device table (modes 1 and 3) and of the threshold tables
// (mode 5), the host's own thresholds and analog reports all tell `id`,
// `name`, a numeric `value` where there is one, and the device's own text
// as `text`, byte for byte. The host's numbers carry no float noise: the
// device's 229.800003 (the float nearest 229.8, printed to nine digits) is
// the value 229.8, and stays as it is inside the device's text.
TEST_F(ReferenceControllerTest, EventsCarryOneSetOfMembersInEveryMode) {
  smd::runtime::HostSettings settings;
  smd::runtime::SignalDefinition dc;
  dc.key = "dcVoltage";
  dc.id = "0406105001";
  dc.name = "直流电压";
  dc.unit = "V";
  settings.signals.push_back(dc);
  smd::runtime::HostThresholdRule rule;
  rule.signalId = "0406105011";  // the id derived from dc.id
  rule.hasUpper = true;
  rule.upper = 58.0;
  settings.thresholds.push_back(rule);
  controller_->setSettings(settings);

  BoolVerdict table;
  table.level = 2;
  table.signalId = "dcVoltage";
  table.alarmId = "0406105001003";
  table.valueText = "229.800003";
  table.description = "当前值229.800003高于阈值:57.5999985";
  table.active = true;

  struct Case {
    const char* what;
    std::function<void()> call;
    const char* kind;
    const char* id;
    const char* name;
    bool hasValue;
    const char* unit;
    const char* text;
    const char* readable;  // the text line's part after the kind
  };
  const Case cases[] = {
      {"device table",
       [&] { controller_->judgeBool(device_, alarm("0418301003", "门禁告警", true), collected_); },
       "alarm", "0418301003", "门禁告警", false, "", "门禁告警",
       "raised 门禁告警 [0418301003] level 2"},
      {"threshold table", [&] { controller_->judgeBool(device_, table, collected_); }, "alarm",
       "0406105001003", "直流电压", true, "V", "当前值229.800003高于阈值:57.5999985",
       "raised 直流电压 [0406105001003] level 2 value 229.8 V 当前值229.800003高于阈值:57.5999985"},
      {"host threshold",
       [&] {
         controller_->judgeThreshold(device_, "0406105011", "直流电压", 229.8f, 1, collected_);
       },
       "threshold", "0406105011", "直流电压", true, "V", nullptr,
       "raised 直流电压 [0406105011] value 229.8 V above upper limit 58"},
      {"analog report", [&] { controller_->reportAnalog(device_, "0406105001", 229.8f); }, "analog",
       "0406105001", "直流电压", true, "V", nullptr, "直流电压 [0406105001] = 229.8 V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    out_.str("");
    c.call();
    const std::string line = out_.str();
    const auto told = events();
    ASSERT_EQ(told.size(), 1u) << line;
    const Json::Value& event = told[0];
    EXPECT_EQ(event["event"].asString(), c.kind);
    EXPECT_EQ(event["id"].asString(), c.id);
    EXPECT_EQ(event["name"].asString(), c.name);
    EXPECT_EQ(event.isMember("value"), c.hasValue);
    if (c.hasValue) {
      EXPECT_TRUE(event["value"].isDouble());
      const auto at = line.find("\"value\":229.8");
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_TRUE(line[at + 13] == ',' || line[at + 13] == '}') << line;
      EXPECT_EQ(event["unit"].asString(), c.unit);
    }
    if (c.text != nullptr) {
      EXPECT_EQ(event["text"].asString(), c.text);
    } else {
      EXPECT_FALSE(event.isMember("text"));
    }
    for (const char* gone : {"signalId", "alarmId", "signalName", "description"}) {
      EXPECT_FALSE(event.isMember(gone)) << gone;
    }
  }

  // The same events as text lines.
  std::ostringstream text;
  EventLog readable(text, EventLog::Format::kText);
  auto plain = std::make_shared<ReferenceController>(readable, nullptr, options_);
  FakeDevice device;
  device.Init(plain, 1001, Json::Value(Json::objectValue));
  plain->setSettings(settings);
  plain->judgeBool(device, alarm("0418301003", "门禁告警", true), collected_);
  plain->judgeBool(device, table, collected_);
  plain->judgeThreshold(device, "0406105011", "直流电压", 229.8f, 1, collected_);
  plain->reportAnalog(device, "0406105001", 229.8f);
  std::istringstream lines(text.str());
  std::string line;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    const std::string tail = std::string(" 1001 ") + c.kind + " " + c.readable;
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << c.what;
  }
}

// Without a configured signal the report goes by its id alone.
TEST_F(ReferenceControllerTest, AnUnknownSignalIsToldByItsId) {
  controller_->reportAnalog(device_, "0406105001", 53.5f);
  const auto reports = eventsOf("analog");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["id"].asString(), "0406105001");
  EXPECT_EQ(reports[0]["name"].asString(), "0406105001");
  EXPECT_EQ(reports[0]["value"].asDouble(), 53.5);
  EXPECT_FALSE(reports[0].isMember("unit"));
}

// A signal is found by its key, its id or the id derived from that (4th
// character 6, 9th 1). Where names collide, a key wins over any id, and
// among ids the earlier definition (its id, then its derived id) wins.
TEST_F(ReferenceControllerTest, ASignalIsFoundByAnyOfItsNamesAndCollisionsGoByPrecedence) {
  const auto signal = [](const char* key, const char* id, const char* name) {
    smd::runtime::SignalDefinition definition;
    definition.key = key;
    definition.id = id;
    definition.name = name;
    return definition;
  };
  smd::runtime::HostSettings settings;
  settings.signals = {
      signal("acVoltage", "0401101001", "first"),
      signal("0401101001", "0401101099", "key-like-an-id"),  // its key is the first's id
      signal("dcVoltage", "0406105011", "second"),            // its id is the third's derived id
      signal("battery", "0402105001", "third"),               // derived: 0406105011
      signal("again", "0402105001", "fourth"),                // the third's id again
  };
  controller_->setSettings(settings);
  const struct {
    const char* asked;
    const char* named;
  } cases[] = {
      {"acVoltage", "first"},          {"0401101099", "key-like-an-id"},
      {"0401101001", "key-like-an-id"}, {"0406101011", "first"},
      {"0406105011", "second"},        {"0402105001", "third"},
      {"again", "fourth"},             {"0406105", "0406105"},
      {"04061050110", "04061050110"},  {"", ""},
  };
  for (const auto& c : cases) {
    controller_->reportAnalog(device_, c.asked, 1.0f);
    const auto reports = eventsOf("analog");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["name"].asString(), c.named) << "asked for '" << c.asked << "'";
  }
}

// The record's configured values land in the device's signal object when
// the record is handed over, before the device evaluates the round.
TEST_F(ReferenceControllerTest, TheRecordIsDecodedIntoTheSignalObject) {
  smd::runtime::HostSettings settings;
  smd::runtime::SignalDefinition dc;
  dc.key = "dcVoltage";
  dc.offset = 109;
  dc.type = smd::runtime::SignalType::kU16le;
  dc.scale = 0.01;
  smd::runtime::SignalDefinition beyond = dc;
  beyond.key = "beyond";
  beyond.offset = 700;
  settings.signals = {dc, beyond};
  controller_->setSettings(settings);
  device_.signals["更新时间"] = "2026-12-18 9:35:27";

  std::vector<std::uint8_t> record(611, 0);
  record[109] = 0xE6;  // 5350 = 0x14E6
  record[110] = 0x14;
  std::vector<std::uint8_t> handed;
  controller_->setRecordListener([&](std::uint32_t, std::time_t, const unsigned char* data,
                                     unsigned int length, const Json::Value&) {
    handed.assign(data, data + length);
  });
  EXPECT_TRUE(controller_->takeRecord(device_, 5156, record.data(), 611, false));
  EXPECT_DOUBLE_EQ(device_.signals["dcVoltage"].asDouble(), 53.5);
  EXPECT_EQ(device_.signals["更新时间"].asString(), "2026-12-18 9:35:27");
  EXPECT_FALSE(device_.signals.isMember("beyond"));
  EXPECT_EQ(handed, record);

  record[109] = 0x50;  // 5200 = 0x1450
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  EXPECT_DOUBLE_EQ(device_.signals["dcVoltage"].asDouble(), 52.0);
  // The signal beyond the record is warned about once, not every round.
  const auto warnings = eventsOf("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["signal"].asString(), "beyond");
}

// The signal object ends as writing each value under its key in turn makes
// it, whatever else it holds: keys defined out of their order, two
// definitions of one key (the later wins), keys it lacks, members before,
// between and after them, and an object with many more members than there
// are signals.
TEST_F(ReferenceControllerTest, DecodedValuesLandAsWrittenKeyByKey) {
  using smd::runtime::SignalDefinition;
  using smd::runtime::SignalType;
  const auto definition = [](const char* key, std::size_t offset, SignalType type) {
    SignalDefinition d;
    d.key = key;
    d.offset = offset;
    d.type = type;
    return d;
  };
  smd::runtime::HostSettings settings;
  settings.signals = {definition("m", 0, SignalType::kU8),      definition("c", 1, SignalType::kU16le),
                      definition("x", 3, SignalType::kS16le),   definition("c", 5, SignalType::kU8),
                      definition("电压", 6, SignalType::kF32le), definition("a", 10, SignalType::kU8),
                      definition("far", 900, SignalType::kU8),  definition("mm", 11, SignalType::kU8)};
  controller_->setSettings(settings);
  std::vector<std::uint8_t> record(611, 0);
  for (std::size_t i = 0; i < 16; ++i) record[i] = static_cast<std::uint8_t>(0x90 + 7 * i);
  for (const int extra : {0, 3, 200}) {
    Json::Value before(Json::objectValue);
    before["b"] = "between";
    before["c"] = true;  // a signal's member of another type is written over
    before["l"] = Json::Value(Json::arrayValue);
    before["zz"] = 7;
    before[""] = "empty key";
    for (int i = 0; i < extra; ++i) before["n" + std::to_string(i)] = i;
    device_.signals = before;
    Json::Value expected = before;
    smd::runtime::decodeSignals(settings.signals, record.data(), record.size(), expected);
    controller_->takeRecord(device_, 5156, record.data(), 611, false);
    EXPECT_EQ(device_.signals, expected) << extra << " more members";
    EXPECT_EQ(device_.signals["c"].asDouble(), static_cast<double>(record[5])) << extra;
    // An object that starts empty takes every key it is given.
    device_.signals = Json::Value(Json::nullValue);
    expected = Json::Value(Json::nullValue);
    smd::runtime::decodeSignals(settings.signals, record.data(), record.size(), expected);
    controller_->takeRecord(device_, 5156, record.data(), 611, false);
    EXPECT_EQ(device_.signals, expected) << extra;
    record[1] ^= 0x5A;  // the next pass decodes other bytes
  }
}

// A value comes from its definition and its bytes alone, round after round:
// bytes that change back give the earlier value again, and new settings
// decode the same bytes by their new definition.
TEST_F(ReferenceControllerTest, EachRecordIsDecodedByTheDefinitionsInForce) {
  smd::runtime::SignalDefinition dc;
  dc.key = "dcVoltage";
  dc.offset = 109;
  dc.type = smd::runtime::SignalType::kU16le;
  dc.scale = 0.01;
  smd::runtime::SignalDefinition level = dc;
  level.key = "level";
  level.offset = 200;
  level.type = smd::runtime::SignalType::kF32le;
  level.scale = 1.0;
  smd::runtime::HostSettings settings;
  settings.signals = {dc, level};
  controller_->setSettings(settings);
  std::vector<std::uint8_t> record(611, 0);
  const float levels[] = {229.8f, 0.1f, 229.8f};
  const std::uint8_t lows[] = {0xE6, 0x50, 0xE6};  // 53.5, 52.0, 53.5
  const double volts[] = {53.5, 52.0, 53.5};
  const double plain[] = {229.8, 0.1, 229.8};
  for (std::size_t round = 0; round < 3; ++round) {
    record[109] = lows[round];
    record[110] = 0x14;
    std::memcpy(&record[200], &levels[round], sizeof(float));
    controller_->takeRecord(device_, 5156, record.data(), 611, false);
    EXPECT_DOUBLE_EQ(device_.signals["dcVoltage"].asDouble(), volts[round]) << round;
    EXPECT_EQ(device_.signals["level"].asDouble(), plain[round]) << round;
  }
  settings.signals[0].scale = 0.1;
  settings.signals[1].type = smd::runtime::SignalType::kU32le;
  controller_->setSettings(settings);
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  EXPECT_DOUBLE_EQ(device_.signals["dcVoltage"].asDouble(), 535.0);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &levels[2], sizeof bits);
  EXPECT_EQ(device_.signals["level"].asDouble(), static_cast<double>(bits));
}

// The status shows the last record's values with their names and units; new
// settings keep each value under its key's new definition and drop the
// values of keys no longer defined.
TEST_F(ReferenceControllerTest, StatusValuesFollowTheSettingsOfTheirKeys) {
  smd::runtime::SignalDefinition dc;
  dc.key = "dcVoltage";
  dc.offset = 109;
  dc.type = smd::runtime::SignalType::kU16le;
  dc.scale = 0.01;
  dc.unit = "V";
  smd::runtime::SignalDefinition temp = dc;
  temp.key = "temperature";
  temp.offset = 180;
  temp.name = "ambient";
  temp.unit = "°C";
  smd::runtime::HostSettings settings;
  settings.signals = {dc, temp};
  controller_->setSettings(settings);
  std::vector<std::uint8_t> record(611, 0);
  record[109] = 0xE6;  // 53.5
  record[110] = 0x14;
  record[180] = 0xC4;  // 25.0
  record[181] = 0x09;
  controller_->takeRecord(device_, 5156, record.data(), 611, false);

  smd::runtime::DeviceStatus status;
  controller_->fillStatus(status);
  ASSERT_EQ(status.values.size(), 2u);
  EXPECT_EQ(status.values[0].key, "dcVoltage");
  EXPECT_EQ(status.values[0].name, "dcVoltage");
  EXPECT_EQ(status.values[0].unit, "V");
  EXPECT_DOUBLE_EQ(status.values[0].value, 53.5);
  EXPECT_EQ(status.values[1].name, "ambient");
  EXPECT_EQ(status.values[1].unit, "°C");
  EXPECT_DOUBLE_EQ(status.values[1].value, 25.0);

  // Reordered, renamed, one key gone: no value lands on another signal.
  smd::runtime::SignalDefinition renamed = temp;
  renamed.name = "cabinet";
  smd::runtime::SignalDefinition other = dc;
  other.key = "other";
  settings.signals = {other, renamed};
  controller_->setSettings(settings);
  controller_->fillStatus(status);
  ASSERT_EQ(status.values.size(), 1u);
  EXPECT_EQ(status.values[0].key, "temperature");
  EXPECT_EQ(status.values[0].name, "cabinet");
  EXPECT_DOUBLE_EQ(status.values[0].value, 25.0);
}

TEST_F(ReferenceControllerTest, ADeviceWithoutSignalObjectIsWarnedAboutOnce) {
  smd::runtime::HostSettings settings;
  smd::runtime::SignalDefinition first;
  first.key = "first";
  settings.signals = {first};
  controller_->setSettings(settings);
  device_.servesSignals = false;  // 0x323 goes on to the host, which refuses it
  std::vector<std::uint8_t> record(611, 7);
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  EXPECT_EQ(eventsOf("warning").size(), 1u);
  EXPECT_TRUE(eventsOf("control").empty());  // our own request is not a control event
  EXPECT_TRUE(device_.signals.isNull());
}

// The address of the signal object is asked for once, not every round; a
// refusal is asked again, and what lies at the address is checked each round.
TEST_F(ReferenceControllerTest, TheSignalObjectAddressIsAskedForOnce) {
  smd::runtime::HostSettings settings;
  smd::runtime::SignalDefinition dc;
  dc.key = "dc";
  dc.offset = 109;
  dc.type = smd::runtime::SignalType::kU16le;
  settings.signals = {dc};
  controller_->setSettings(settings);
  std::vector<std::uint8_t> record(611, 0);

  device_.servesSignals = false;
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  EXPECT_EQ(device_.addressAsked, 2) << "a refusal is no address to keep";

  device_.servesSignals = true;
  for (std::uint8_t round = 1; round <= 3; ++round) {
    record[109] = round;
    controller_->takeRecord(device_, 5156, record.data(), 611, false);
    EXPECT_EQ(device_.signals["dc"].asDouble(), round);
  }
  EXPECT_EQ(device_.addressAsked, 3);

  // Text put in place of the object: no values go in, and none is lost later.
  device_.signals = "replaced";
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  EXPECT_EQ(device_.signals.asString(), "replaced");
  device_.signals = Json::Value(Json::objectValue);
  record[109] = 9;
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  EXPECT_EQ(device_.signals["dc"].asDouble(), 9.0);
  EXPECT_EQ(device_.addressAsked, 3);
}

TEST_F(ReferenceControllerTest, ControlExchangesAreRefusedAndTold) {
  const std::string input = R"({"signal_id":"0418301003"})";
  int retLen = 0;
  char out[8];
  EXPECT_EQ(controller_->control(device_, 0x136, input.data(), static_cast<int>(input.size()), out,
                                 sizeof out, retLen),
            -1);
  const auto told = eventsOf("control");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["code"].asInt(), 0x136);
  EXPECT_EQ(told[0]["input"].asString(), input);
}

TEST_F(ReferenceControllerTest, HistoryRowsCarryTheTypeCodeOfTheRecordAndTheTime) {
  char folder[] = "/tmp/smd-controller-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/h.db";
  std::string error;
  auto history =
      smd::runtime::HistoryStore::open(path, smd::runtime::HistoryStore::Options{}, &log_, error);
  ASSERT_TRUE(history) << error;
  controller_->attachHistory(history.get());
  std::vector<std::uint8_t> record(611, 0x3C);
  controller_->takeRecord(device_, 5156, record.data(), 611, false);
  clock_.set(1797586600);
  EXPECT_TRUE(controller_->saveHistory(device_, record.data(), 611));
  const auto rows = history->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dataId, 1001u);
  EXPECT_EQ(rows[0].typeCode, 5156);
  EXPECT_EQ(rows[0].time, 1797586600);
  EXPECT_EQ(rows[0].record, record);
  EXPECT_EQ(controller_->historyRows(), 1u);
  const auto told = eventsOf("history");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["row"].asInt(), 1);
  history->close();
  EXPECT_FALSE(controller_->saveHistory(device_, record.data(), 611));
  EXPECT_EQ(eventsOf("failure").size(), 1u);
  history.reset();
  ::unlink(path.c_str());
  ::rmdir(folder);
}

TEST_F(ReferenceControllerTest, ACommandWithoutALineFails) {
  const std::string frame = "~22014041E00201FD3A\r";
  EXPECT_EQ(controller_->sendBytes(device_, reinterpret_cast<const unsigned char*>(frame.data()),
                                   static_cast<unsigned>(frame.size())),
            -1);
  EXPECT_TRUE(controller_->sendFailed());
  EXPECT_EQ(controller_->commandsSent(), 1u);
  controller_->beginRound();
  EXPECT_FALSE(controller_->sendFailed());
}

TEST(ReferenceControllerTraceTest, TracesFramesBothWaysWithTheirDecoding) {
  std::ostringstream out;
  EventLog log(out, EventLog::Format::kText);
  ReferenceController::Options options;
  options.trace = true;
  auto controller = std::make_shared<ReferenceController>(log, nullptr, options);
  FakeDevice device;
  device.Init(controller, 1001, Json::Value(Json::objectValue));
  const std::string command = "~22014041E00201FD3A\r";
  controller->sendBytes(device, reinterpret_cast<const unsigned char*>(command.data()),
                        static_cast<unsigned>(command.size()));
  // RTN 0x06, then a frame with a broken checksum, then noise.
  const std::string answer = "~220140060000FDB1\r~220140000000FDB4\rxy";
  controller->received(device, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
  const std::string text = out.str();
  EXPECT_NE(text.find("1001 trace tx step 0 ~22014041E00201FD3A\\r  VER 22 ADR 01 CID1 40 CID2 41 "
                      "LENID 2 INFO 01"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("trace rx step 0 ~220140060000FDB1\\r  VER 22 ADR 01 CID1 40 RTN 06 "
                      "invalid data LENID 0 INFO 0 bytes"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("trace rx step 0 ~220140000000FDB4\\r  bad-chksum"), std::string::npos)
      << text;
  EXPECT_NE(text.find("trace rx 2 bytes outside any frame"), std::string::npos) << text;

  // An answer cut short by a new '~': its bytes are noise, told with the cut,
  // and the frame after it is traced whole.
  const std::string cut = "~2201400" + std::string("~220140060000FDB1\r");
  controller->received(device, reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size());
  const std::string after = out.str().substr(text.size());
  EXPECT_NE(after.find("trace rx 8 bytes outside any frame, 1 unfinished frame(s) cut short by a "
                       "new frame"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("trace rx step 0 ~220140060000FDB1\\r  VER 22"), std::string::npos)
      << after;
}

// A good response checked against its step's region: short, long and empty
// payloads are told by step and region, the rest of the burst held back and
// counted; a payload of the right size, an error answer and a response of
// another group (a late answer, dropped anyway) are not.
TEST(ReferenceControllerLengthTest, PayloadsOffTheRegionsSizeAreToldByStep) {
  std::ostringstream out;
  EventLog log(out, EventLog::Format::kText);
  ReferenceController::Options options;
  options.expectedPayloads.push_back({13, 0x42, 52, "dcAnalog"});
  options.lengthWarningBurst = 2;
  auto controller = std::make_shared<ReferenceController>(log, nullptr, options);
  FakeDevice device;
  device.Init(controller, 1001, Json::Value(Json::objectValue));
  device.awaitStep(13);
  const auto answer = [&](std::uint8_t group, std::uint8_t rtn, std::size_t bytes) {
    smd::framework::frame::Frame frame;
    frame.ver = 0x22;
    frame.adr = 1;
    frame.cid1 = group;
    frame.cid2 = rtn;
    frame.info.assign(bytes, 0x11);
    const std::string wire = smd::framework::frame::encode(frame);
    // In two reads, as a line may deliver it.
    const auto* bytesOf = reinterpret_cast<const std::uint8_t*>(wire.data());
    controller->received(device, bytesOf, 5);
    controller->received(device, bytesOf + 5, wire.size() - 5);
  };
  answer(0x42, 0x00, 52);  // as it should be
  answer(0x42, 0x06, 0);   // an error answer
  answer(0x41, 0x00, 58);  // another group's
  answer(0x42, 0x00, 26);
  answer(0x42, 0x00, 60);
  answer(0x42, 0x00, 0);  // held back
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
  const std::vector<std::string> expected = {
      "1001 warning step 13 answered 26 payload bytes of the 52 its region dcAnalog holds; the "
      "rest keeps the earlier round's bytes",
      "1001 warning step 13 answered 60 payload bytes, 8 more than the 52 its region dcAnalog "
      "holds; the surplus is dropped",
  };
  EXPECT_EQ(lines, expected);
}

// Untraced, the controller finds the frames itself without decoding them:
// what it warns about must be what the traced controller, which runs the
// frame decoder over the same bytes, warns about, however the bytes are
// split into reads: noise, frames cut short by a '~', bad frames, lower-case
// hex, a frame longer than any, several frames in one read.
TEST(ReferenceControllerLengthTest, UntracedFramesAreCheckedAsTheDecoderSplitsThem) {
  namespace frame = smd::framework::frame;
  const auto wire = [](std::uint8_t group, std::uint8_t rtn, std::size_t bytes) {
    frame::Frame f;
    f.ver = 0x22;
    f.adr = 1;
    f.cid1 = group;
    f.cid2 = rtn;
    f.info.assign(bytes, 0x3C);
    return frame::encode(f);
  };
  const std::string right = wire(0x42, 0x00, 52);
  const std::string shortOne = wire(0x42, 0x00, 26);
  const std::string longOne = wire(0x42, 0x00, 60);
  // Summed as sent: in lower case, so the checksum is the lower case's.
  std::string lower = shortOne.substr(0, shortOne.size() - 5);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char sum[8];
  std::snprintf(sum, sizeof sum, "%04x\r",
                frame::checksum(lower.data() + 1, lower.data() + lower.size()));
  lower += sum;
  std::string badSum = shortOne;
  badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
  const std::string endless = "~" + std::string(frame::kMaxFrameBytes, '3');
  struct Case {
    const char* what;
    std::string stream;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"right, short, long", right + shortOne + longOne, 2},
      {"noise around", "xx\r" + shortOne + "noise" + right + "\r\r", 1},
      {"cut short by a new frame", shortOne.substr(0, 40) + longOne, 1},
      {"cut right before its CR", longOne.substr(0, longOne.size() - 1) + shortOne, 1},
      {"bad checksum", badSum + right, 0},
      {"lower-case hex", lower, 1},
      {"error answer", wire(0x42, 0x06, 0), 0},
      {"another group", wire(0x41, 0x00, 3), 0},
      {"too short", "~2201420000\r" + shortOne, 1},
      {"longer than any frame", endless + shortOne.substr(1) + longOne, 1},
      {"the longest good frame", wire(0x42, 0x00, 2047), 1},
      {"CR right after the longest run", endless.substr(0, frame::kMaxFrameBytes) + "\r" + shortOne, 1},
      {"noise longer than two frames", std::string(3 * frame::kMaxFrameBytes, '5') + shortOne, 1},
      {"a frame after a run longer than two frames",
       "~" + std::string(2 * frame::kMaxFrameBytes + 9, '4') + shortOne + right, 1},
      {"the longest good frame after a run longer than two frames",
       std::string(2 * frame::kMaxFrameBytes + 3, '6') + wire(0x42, 0x00, 2047), 1},
  };
  const auto warnings = [](bool trace, const std::string& stream, std::size_t piece) {
    std::ostringstream out;
    EventLog log(out, EventLog::Format::kText);
    ReferenceController::Options options;
    options.trace = trace;
    options.expectedPayloads.push_back({13, 0x42, 52, "dcAnalog"});
    options.lengthWarningBurst = 100;
    auto controller = std::make_shared<ReferenceController>(log, nullptr, options);
    FakeDevice device;
    device.Init(controller, 1001, Json::Value(Json::objectValue));
    device.awaitStep(13);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      controller->received(device, bytes + at, std::min(piece, stream.size() - at));
    }
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" warning step ") != std::string::npos) lines.push_back(line.substr(20));
    }
    return lines;
  };
  for (const Case& c : cases) {
    const std::vector<std::string> traced = warnings(true, c.stream, c.stream.size());
    EXPECT_EQ(traced.size(), c.warnings) << c.what;
    for (const std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(warnings(false, c.stream, piece), traced) << c.what << ", reads of " << piece;
    }
  }
}

}  // namespace
