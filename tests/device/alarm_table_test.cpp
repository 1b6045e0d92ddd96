// The forty boolean alarms: which rounds report them, under which ids, with
// which running numbers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/device_probe.h"
#include "tests/support/quiet_stdout.h"
#include "tests/support/wall_clock.h"

namespace {

using q816test::DeviceProbe;
using smd::testing::RecordingController;
using Kind = RecordingController::Kind;

// Runs rounds on a probed device and checks the boolean verdicts its recording controller
// receives. Tests choose alarms by filling alarmSignalIdMap_ and set alarm bytes in the device's
// record; roundDone() then evaluates them, and verdicts() returns what was reported, in call
// order. One test instead feeds a complete poll round, so the bytes arrive through the device's
// own copying. The name and offset rows below are the expected order, and tests that leave b_mode_
// alone need the probe to start in mode 1 or 3.
struct Alarm {
  const char* name;
  std::size_t offset;
};

// Row order, with the record byte of each alarm.
const std::vector<Alarm> kAlarms = {
    {"A相电压告警", 261},   {"B相电压告警", 262},   {"C相电压告警", 263},
    {"频率告警", 264},      {"熔丝开关1告警", 266}, {"防雷器告警", 267},
    {"主开关告警", 269},    {"交流停电", 270},      {"油机告警", 271},
    {"A相电流告警", 272},   {"B相电流告警", 273},   {"C相电流告警", 274},
    {"模块1故障", 277},     {"模块1通信", 279},     {"模块2故障", 280},
    {"模块2通信", 282},     {"模块3故障", 283},     {"模块3通信", 285},
    {"模块4故障", 286},     {"模块4通信", 288},     {"直流电压告警", 290},
    {"电池熔丝1告警", 292}, {"绝缘告警", 294},      {"电池下电告警", 296},
    {"电池温度1告警", 298}, {"分路1下电告警", 302}, {"分路1熔丝告警", 303},
    {"分路2下电告警", 304}, {"分路2熔丝告警", 305}, {"分路3下电告警", 306},
    {"分路3熔丝告警", 307}, {"分路4下电告警", 308}, {"分路4熔丝告警", 309},
    {"光伏模块1故障", 313}, {"光伏模块1通信", 315}, {"环境温度告警", 317},
    {"相对湿度告警", 318},  {"门禁告警", 319},      {"烟雾告警", 320},
    {"水浸告警", 321},
};

// The bytes of the alarm-status regions that carry no alarm.
const std::vector<std::size_t> kUnnamedBytes = {259, 260, 265, 268, 275, 276, 278, 281,
                                                284, 287, 289, 291, 293, 295, 297, 299,
                                                300, 301, 310, 311, 312, 314, 316};

class AlarmTable : public testing::Test {
 protected:
  std::vector<smd::framework::BoolVerdict> verdicts() const {
    std::vector<smd::framework::BoolVerdict> out;
    for (const auto& call : host_->callsOf(Kind::kJudgeBool)) {
      out.push_back(call.verdict);
    }
    return out;
  }
  // Views the record as plain bytes so that the offsets of the table above can index it directly.
  std::uint8_t* record() { return reinterpret_cast<std::uint8_t*>(&device_->data_); }
  void roundDone() {
    // Forgets earlier calls first, so verdicts() afterwards holds this round's reports alone.
    host_->clear();
    device_->RoundDone();
  }

  q816test::WallClock clock_{1700000000};
  q816test::QuietStdout quiet_;
  std::shared_ptr<RecordingController> host_ = std::make_shared<RecordingController>();
  // Declared after host_ because its initializer uses it; members are constructed in declaration
  // order, so moving it up would pass an unconstructed pointer.
  std::unique_ptr<DeviceProbe> device_ = DeviceProbe::make(host_);
};

TEST_F(AlarmTable, IsEvaluatedInModesOneAndThreeOnly) {
  // One configured name is needed to tell the modes apart, since a round without any would report
  // nothing in any mode.
  device_->alarmSignalIdMap_["门禁告警"] = "0418001001";
  for (const int mode : {-1, 0, 1, 2, 3, 4, 5, 6, 100}) {
    SCOPED_TRACE(mode);
    device_->b_mode_ = mode;
    roundDone();
    const bool evaluated = mode == 1 || mode == 3;
    EXPECT_EQ(verdicts().size(), evaluated ? 1u : 0u);
    // alarmSeq_ holds the next free number: 2 after one report. It is back at 1 in mode 2, right
    // after mode 1 left it at 2, so the reset happens even in rounds that skip the table.
    EXPECT_EQ(device_->alarmSeq_, evaluated ? 2 : 1);
  }
}

TEST_F(AlarmTable, OneConfiguredNameGivesOneReportPerRound) {
  device_->alarmSignalIdMap_["门禁告警"] = "0418001001";
  record()[319] = 0x01;
  for (int round = 0; round < 2; ++round) {
    roundDone();
    const auto reported = verdicts();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].level, 2);
    EXPECT_EQ(reported[0].signalId, "0418001001");
    EXPECT_EQ(reported[0].alarmId, "0418001001");
    EXPECT_EQ(reported[0].valueText, "门禁告警");
    EXPECT_EQ(reported[0].description, "门禁告警");
    EXPECT_TRUE(reported[0].active);
    EXPECT_EQ(reported[0].seq, 1) << "every round numbers its reports from 1";
  }
  // A lookup with operator[] would have inserted an empty id for the other thirty-nine names.
  EXPECT_EQ(device_->alarmSignalIdMap_.size(), 1u) << "the lookups add nothing";
}

// 水浸告警 sorts before 频率告警 in the map; the reports follow the rows.
TEST_F(AlarmTable, ReportsFollowTheRowOrderNotTheMapOrder) {
  // Inserted in neither order; the record bytes are 321, 264 and 261, and the reports are expected
  // in ascending row order.
  device_->alarmSignalIdMap_["水浸告警"] = "W";
  device_->alarmSignalIdMap_["频率告警"] = "F";
  device_->alarmSignalIdMap_["A相电压告警"] = "A";
  roundDone();
  const auto reported = verdicts();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].valueText, "A相电压告警");
  EXPECT_EQ(reported[1].valueText, "频率告警");
  EXPECT_EQ(reported[2].valueText, "水浸告警");
  EXPECT_EQ(reported[0].seq, 1);
  EXPECT_EQ(reported[1].seq, 2);
  EXPECT_EQ(reported[2].seq, 3);
}

TEST_F(AlarmTable, AnyNonZeroByteIsAnActiveAlarm) {
  device_->alarmSignalIdMap_["A相电压告警"] = "A";
  // 0x80 and 0xFF guard against testing just the lowest bit or comparing with 1.
  for (const int byte : {0x00, 0x01, 0x80, 0xFF}) {
    SCOPED_TRACE(byte);
    record()[261] = static_cast<std::uint8_t>(byte);
    roundDone();
    const auto reported = verdicts();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].active, byte != 0);
  }
}

TEST_F(AlarmTable, NamesNotAmongTheFortyAndEmptyIdsAreLeftOut) {
  // Names must match exactly: neither a trailing blank nor a shorter prefix finds a row. The third
  // entry has a valid name but an empty id, which also suppresses the report.
  device_->alarmSignalIdMap_["门禁告警 "] = "trailing-blank";
  device_->alarmSignalIdMap_["门禁"] = "prefix";
  device_->alarmSignalIdMap_["A相电压告警"] = "";
  device_->alarmSignalIdMap_["水浸告警"] = "W";
  roundDone();
  const auto reported = verdicts();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].signalId, "W");
  EXPECT_EQ(reported[0].seq, 1) << "a row left out takes no running number";
  EXPECT_EQ(device_->alarmSeq_, 2);
}

TEST_F(AlarmTable, AllFortyConfiguredAreReportedOneToFortyFromTheirBytes) {
  for (std::size_t i = 0; i < kAlarms.size(); ++i) {
    device_->alarmSignalIdMap_[kAlarms[i].name] = "ID" + std::to_string(i + 1);
    // Every third row is active, so an alarm read from a neighbouring row's byte is caught at the
    // rows where the two differ.
    record()[kAlarms[i].offset] = i % 3 == 0 ? 0x01 : 0x00;
  }
  for (const std::size_t unnamed : kUnnamedBytes) {
    // An offset that is off by one onto such a byte, for example 276 instead of 277, would turn an
    // inactive row active.
    record()[unnamed] = 0xFF;  // carried, never evaluated
  }
  roundDone();

  const auto reported = verdicts();
  ASSERT_EQ(reported.size(), 40u);
  for (std::size_t i = 0; i < kAlarms.size(); ++i) {
    SCOPED_TRACE(kAlarms[i].name);
    EXPECT_EQ(reported[i].signalId, "ID" + std::to_string(i + 1));
    EXPECT_EQ(reported[i].valueText, kAlarms[i].name);
    EXPECT_EQ(reported[i].active, i % 3 == 0);
    EXPECT_EQ(reported[i].seq, i + 1);
  }
  EXPECT_EQ(device_->alarmSeq_, 41);
}

TEST_F(AlarmTable, ReadsTheAlarmBytesAsThePollRoundCopiedThem) {
  device_->alarmSignalIdMap_["门禁告警"] = "D";
  device_->alarmSignalIdMap_["直流电压告警"] = "V";
  // Starts the poll round, which must come before the answers for steps 11 to 28 are delivered.
  device_->RefreshStatus();
  for (int step = 11; step <= 28; ++step) {
    std::vector<std::uint8_t> payload(128, 0x00);
    // Per the table above, this alarm belongs to record byte 290 and the door alarm of step 24 to
    // byte 319.
    if (step == 21) payload[1] = 0x80;  // group 0x42: DC voltage alarm
    if (step == 24) payload[3] = 0x01;  // group 0xE1: door alarm
    device_->deliverResponse(256, payload.data(), payload.size());
  }
  // No roundDone() is called: the answer to step 28 completes the round and triggers the
  // evaluation itself. The order is by row, so V precedes D although D was delivered in a later
  // step anyway.
  const auto reported = verdicts();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].signalId, "V");
  EXPECT_TRUE(reported[0].active);
  EXPECT_EQ(reported[1].signalId, "D");
  EXPECT_TRUE(reported[1].active);
}

}  // namespace

// The table is resolved from the alarm map once and kept across rounds; a
// map changed between rounds (a rule file loaded again) must be seen by the
// very next round, whichever way it changed.
TEST_F(AlarmTable, AMapChangedBetweenRoundsTakesEffectAtTheNextRound) {
  device_->alarmSignalIdMap_["门禁告警"] = "D";
  device_->alarmSignalIdMap_["烟雾告警"] = "S";
  roundDone();
  // This first round makes the device resolve its table, so the changes below meet a table already
  // in use.
  ASSERT_EQ(verdicts().size(), 2u);

  struct Change {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing and work only on the
    // map passed in.
    void (*apply)(AlarmSignalIdMap&);
    std::vector<std::string> ids;  // reported, in row order
  };
  // The changes accumulate, so their order matters: after the id is emptied, the smoke alarm stays
  // silent in the later steps too. Some leave the entry count alone, such as replacing an id, or
  // the swap, which exchanges two entries for two others; comparing sizes would not reveal them.
  // After the swap F comes before W because its row is earlier.
  const Change changes[] = {
      {"id replaced", [](AlarmSignalIdMap& m) { m["门禁告警"] = "D2"; }, {"D2", "S"}},
      {"id emptied", [](AlarmSignalIdMap& m) { m["烟雾告警"] = ""; }, {"D2"}},
      {"name added", [](AlarmSignalIdMap& m) { m["A相电压告警"] = "A"; }, {"A", "D2"}},
      {"name erased", [](AlarmSignalIdMap& m) { m.erase("门禁告警"); }, {"A"}},
      {"swapped in",
       [](AlarmSignalIdMap& m) {
         AlarmSignalIdMap loaded{{"水浸告警", "W"}, {"频率告警", "F"}};
         m.swap(loaded);
       },
       {"F", "W"}},
      {"assigned", [](AlarmSignalIdMap& m) { m = AlarmSignalIdMap{{"交流停电", "M"}}; }, {"M"}},
      {"cleared", [](AlarmSignalIdMap& m) { m.clear(); }, {}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(device_->alarmSignalIdMap_);
    roundDone();
    std::vector<std::string> ids;
    // Reduces the verdicts to their ids, so one comparison covers both which rows were reported
    // and their order; after "cleared" the list must be empty.
    for (const auto& verdict : verdicts()) ids.push_back(verdict.signalId);
    EXPECT_EQ(ids, change.ids);
  }
}
