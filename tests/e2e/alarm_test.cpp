// Alarm bytes from the controller become raise and clear events of the host,
// through the device's alarm table and the rule file's signal ids.
#include <gtest/gtest.h>

#include "tests/e2e/line_rig.h"
#include "tests/e2e/record_model.h"

namespace e2e {
namespace {

struct Change {
  int round;
  std::string alarmId;
  std::string state;
  int seq;  // the alarm's place in the round's reports: its row, all forty being named
};

TEST(AlarmTest, AlarmsOfTheScenarioAreRaisedAndClearedRoundByRound) {
  // Byte 260 of the AC alarm region belongs to no alarm: 0x7F there from
  // round 3 on must raise nothing.
  LineRig rig(LineRig::on(R"({"rounds": [
      {},
      {"alarms": {"交流停电": 128, "门禁告警": true}},
      {"acAlarm": "00 7F 00 00 00 00 00 00 00 00 00 80 00 00 00 00", "alarms": {"烟雾告警": 255}},
      {"alarms": {"交流停电": 0, "门禁告警": false}},
      {"alarms": {"烟雾告警": 0, "水浸告警": 1}}]})"));
  rig.poll(5);

  ASSERT_EQ(rig.stats().completed, 5u);
  EXPECT_EQ(rig.history().size(), 5u);
  const std::vector<Change> expected = {
      {2, "0901301008", "raised", 8},   // 交流停电, byte 270 = 0x80
      {2, "0918301003", "raised", 38},  // 门禁告警, byte 319 = 0x01
      {3, "0918301004", "raised", 39},  // 烟雾告警, byte 320 = 0xFF
      {4, "0901301008", "cleared", 8},  {4, "0918301003", "cleared", 38},
      {5, "0918301004", "cleared", 39}, {5, "0918301005", "raised", 40},  // 水浸告警, byte 321
  };
  // Events in the order told; the history row that ends each round gives
  // the round the alarm events before it belong to.
  std::vector<Change> told;
  int round = 1;
  for (const Json::Value& event : rig.events("")) {
    if (event["event"] == "history") ++round;
    if (event["event"] != "alarm") continue;
    told.push_back(
        {round, event["id"].asString(), event["state"].asString(), event["seq"].asInt()});
    EXPECT_EQ(event["level"].asInt(), 2);
    EXPECT_EQ(event["dataId"].asUInt(), 1001u);
  }
  ASSERT_EQ(told.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i + 1) + " (round " +
                 std::to_string(expected[i].round) + ")");
    EXPECT_EQ(told[i].round, expected[i].round);
    EXPECT_EQ(told[i].alarmId, expected[i].alarmId);
    EXPECT_EQ(told[i].state, expected[i].state);
    EXPECT_EQ(told[i].seq, expected[i].seq);
  }
  EXPECT_TRUE(rig.controller().alarmActive("0918301005"));
  EXPECT_EQ(rig.controller().activeAlarms(), 1u);

  // The journal model agrees on the same changes.
  std::vector<AlarmChange> modelled;
  for (const Change& change : expected) modelled.push_back({change.alarmId, change.state});
  EXPECT_EQ(alarmChanges(playJournal(rig.journal(), LineRig::kDataId).rounds), modelled);
}

}  // namespace
}  // namespace e2e
