// How CheckThresholdBool hands a verdict to the controller: in place to a
// controller that reads it so, as a copy to one that keeps it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smdhost/framework/vdevice.h"
#include "smdhost/testing/recording_controller.h"

namespace {

// A device without I/O: a control call reports failure and no returned bytes. These tests only
// need CheckThresholdBool.
class Device : public SMDVDevice {
 public:
  int DeviceIoControl(int, const void*, int, void*, int, int& retLen) override {
    retLen = 0;
    return -1;
  }
};

// Reads the verdict in place and notes where its texts live.
class InPlace : public smd::testing::RecordingController {
 public:
  // The view refers to the caller's strings, so the addresses noted here can be compared with the
  // test's own. They hold only while those strings live; copy() makes the version that may be
  // kept.
  bool judgeVerdict(SMDVDevice&, const smd::framework::BoolVerdictView& verdict,
                    std::vector<rule_value>&) override {
    texts = {&verdict.signalId, &verdict.alarmId, &verdict.valueText, &verdict.description};
    seen = verdict.copy();
    return false;
  }
  std::vector<const std::string*> texts;
  smd::framework::BoolVerdict seen;
};

TEST(VerdictSeam, AControllerReadingInPlaceGetsTheDevicesOwnTexts) {
  auto host = std::make_shared<InPlace>();
  Device device;
  device.Init(host, 1, Json::Value(Json::objectValue));
  const std::string id = "0418301003", alarm = "A7", value = "门禁告警", text = "当前值1";
  // The verdict is active, yet false is expected: the result is what judgeVerdict returned, not
  // the active flag.
  EXPECT_FALSE(device.CheckThresholdBool(2, id, alarm, value, text, true, 9));
  EXPECT_EQ(host->texts, (std::vector<const std::string*>{&id, &alarm, &value, &text}));
  EXPECT_EQ(host->seen.level, 2);
  EXPECT_EQ(host->seen.signalId, id);
  EXPECT_EQ(host->seen.alarmId, alarm);
  EXPECT_EQ(host->seen.valueText, value);
  EXPECT_EQ(host->seen.description, text);
  EXPECT_TRUE(host->seen.active);
  EXPECT_EQ(host->seen.seq, 9);
  EXPECT_TRUE(host->calls().empty()) << "judgeBool is not called besides";
}

TEST(VerdictSeam, AControllerKeepingVerdictsGetsACopyThroughJudgeBool) {
  auto host = std::make_shared<smd::testing::RecordingController>();
  Device device;
  device.Init(host, 1, Json::Value(Json::objectValue));
  {
    // These strings are gone before the record is examined, so a record that only referred to them
    // would be left dangling. The literals below therefore check owned copies.
    const std::string id = "S", alarm = "A", value = "v", text = "t";
    device.CheckThresholdBool(3, id, alarm, value, text, false, 4);
  }
  const auto calls = host->callsOf(smd::testing::RecordingController::Kind::kJudgeBool);
  ASSERT_EQ(calls.size(), 1u);
  // Refers into calls, which has to stay in scope for the checks.
  const smd::framework::BoolVerdict& kept = calls[0].verdict;
  EXPECT_EQ(kept.level, 3);
  EXPECT_EQ(kept.signalId, "S");
  EXPECT_EQ(kept.alarmId, "A");
  EXPECT_EQ(kept.valueText, "v");
  EXPECT_EQ(kept.description, "t");
  EXPECT_FALSE(kept.active);
  EXPECT_EQ(kept.seq, 4);
}

}  // namespace
