// The echo device's own tests, on the host framework's test kit: a
// recording controller stands in for the host, a round driver answers the
// device's commands round by round.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <json/value.h>

#include <smdhost/testing/recording_controller.h>
#include <smdhost/testing/round_driver.h>

#include "echo_device.h"

namespace {

using smd::testing::RecordingController;
using smd::testing::Reply;
using smd::testing::RoundDriver;
using Bytes = std::vector<std::uint8_t>;

class EchoDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value config;
    config["address"] = 3;
    ASSERT_TRUE(device_.Init(controller_, 1001, config));
    ASSERT_EQ(device_.InitSetting(config), 1);
  }

  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  EchoDevice device_;
  RoundDriver driver_{device_, *controller_};
};

TEST_F(EchoDeviceTest, AsksForTheProtocolVersionAndRecordsTheAnswer) {
  const RoundDriver::Round round = driver_.runRound({{0x21}});

  ASSERT_TRUE(round.completed()) << RoundDriver::outcomeName(round.outcome) << " " << round.failure;
  ASSERT_EQ(round.commands.size(), 1u);
  EXPECT_EQ(round.commands[0].adr, 3);
  EXPECT_EQ(round.commands[0].group, 0x40);
  EXPECT_EQ(round.commands[0].command, 0x4F);
  const auto records = round.callsOf(RecordingController::Kind::kTakeRecord);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].typeCode, EchoDevice::kRecordType);
  EXPECT_EQ(records[0].bytes, (Bytes{0x02, 0x21}));  // LENID 2, the INFO byte
  EXPECT_EQ(round.callsOf(RecordingController::Kind::kSaveHistory).size(), 1u);
  EXPECT_TRUE(device_.dataReady());
}

TEST_F(EchoDeviceTest, AnEmptyAnswerRecordsZeroes) {
  const RoundDriver::Round round = driver_.runRound({{}});
  ASSERT_TRUE(round.completed());
  EXPECT_EQ(round.callsOf(RecordingController::Kind::kTakeRecord).at(0).bytes, (Bytes{0x00, 0x00}));
}

// A refused or missing answer ends the round without a record; the next
// round starts afresh.
TEST_F(EchoDeviceTest, AFailedExchangeHandsOverNoRecord) {
  for (const Reply& reply : {Reply::error(0x04), Reply::timeout()}) {
    const RoundDriver::Round round = driver_.runRound({reply});
    EXPECT_EQ(round.outcome, RoundDriver::Outcome::kFailed);
    EXPECT_TRUE(round.callsOf(RecordingController::Kind::kTakeRecord).empty());
    EXPECT_EQ(round.callsOf(RecordingController::Kind::kExchangeFailed).size(), 1u);
  }
  EXPECT_FALSE(device_.dataReady());
  EXPECT_TRUE(driver_.runRound({{0x22}}).completed());
}

}  // namespace
