// The signal object is handed out by address (code 0x323), and its holder
// may put something other than an object in its place. A completed round
// must still be submitted and stored.
#include <memory>

#include <gtest/gtest.h>
#include <json/value.h>

#include "tests/support/device_probe.h"
#include "tests/support/quiet_stdout.h"
#include "tests/support/wall_clock.h"

namespace {

using q816test::DeviceProbe;
using smd::testing::RecordingController;
using Kind = RecordingController::Kind;

TEST(ForeignSignalObject, TextOrArrayInPlaceOfTheObjectStillEndsInTheHistory) {
  struct Case {
    int mode;
    Json::Value replacement;
  };
  Json::Value array(Json::arrayValue);
  array.append(55);
  const Case cases[] = {{1, Json::Value("55")}, {1, array}, {5, Json::Value("55")}, {5, array}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    q816test::WallClock clock{1700000000};
    q816test::QuietStdout quiet;
    auto host = std::make_shared<RecordingController>();
    auto device = DeviceProbe::make(host);
    device->b_mode_ = c.mode;
    device->aiSignalMap_ = {{"直流电压", {"0406101001", "直流输出电压"}}};
    device->upThresholds_ = {{"直流电压", ThresholdEntry{"A7001", 50.0f, 45.0f, false, 2}}};
    device->signalJson_ = c.replacement;

    ASSERT_NO_THROW(device->RoundDone());

    EXPECT_EQ(host->callsOf(Kind::kSubmitBatch).size(), 1u);
    EXPECT_EQ(host->callsOf(Kind::kSaveHistory).size(), 1u);
    EXPECT_TRUE(host->callsOf(Kind::kJudgeThreshold).empty());
    EXPECT_TRUE(host->callsOf(Kind::kJudgeBool).empty());
    // Left as its holder put it.
    EXPECT_EQ(device->signalJson_, c.replacement);
  }
}

}  // namespace
