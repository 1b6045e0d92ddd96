// The round driver against a small two-step device: each way a round ends,
// what the round reports, replies split across reads, and rounds one after
// another.
#include "smdhost/testing/round_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "smdhost/framework/frame_codec.h"

namespace {

using smd::testing::RecordingController;
using smd::testing::Reply;
using smd::testing::RoundDriver;
using Kind = RecordingController::Kind;
using Bytes = std::vector<std::uint8_t>;

// Given to SendSP below and expected back as the record's typeCode, so a record of another type
// would not pass for this one.
constexpr int kRecordType = 77;

// Step 1 asks group 0x40 command 0x4F; step 2 asks group 0x42 command 0x44
// with INFO 01. The round ends with a record of both answers' first INFO
// bytes.
class TwoStepDevice : public PMBusProtocol {
 public:
  TwoStepDevice() { deviceType_ = "two_step"; }

  // Starts a round. The step goes back to 1 whatever the last round left behind, so after a
  // timeout at step 2 the next round's first reply is not taken for the second answer.
  int RefreshStatus() override {
    PMBusProtocol::RefreshStatus();
    pollStep_ = 1;
    write_pmbus_cmd(0x40, 0x4F);
    return 1;
  }

  // Called with a reply in currentResponse_; pollStep_ tells which command it answers. Replies {A1
  // 00} and {B2} give record_[0] = A1 and a second command, then record_[1] = B2 and the record A1
  // B2. It returns 1 after sending a further command and 0 once the round has nothing more to ask.
  int process_payload() override {
    // A reply without INFO bytes counts as 0, so payload[0] is not read when the length is 0.
    const unsigned char first = currentResponse_->length > 0 ? currentResponse_->payload[0] : 0;
    if (pollStep_ == 1) {
      record_[0] = first;
      // The step moves on together with the second command; left at 1, the next reply would
      // overwrite record_[0] and send that command again.
      pollStep_ = 2;
      const unsigned char info[] = {0x01};
      write_pmbus_cmd(0x42, 0x44, info, sizeof info);
      return 1;
    }
    record_[1] = first;
    SendSP(kRecordType, record_, sizeof record_, false);
    return 0;
  }

 private:
  // Not cleared between rounds. Both bytes are written anew before SendSP is reached, so a record
  // holds no byte of an earlier round.
  unsigned char record_[2] = {};
};

// A device that starts its round without sending anything.
class SilentDevice : public PMBusProtocol {
 public:
  // RefreshStatus is left to the base class, so no command of this device's own goes out, and the
  // round has nothing for a reply to answer.
  int process_payload() override { return 0; }
};

class RoundDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value config;
    // The address that the commands must carry; the first test checks it as adr 5.
    config["address"] = 5;
    ASSERT_TRUE(device_.Init(controller_, 1001, config));
    ASSERT_EQ(device_.InitSetting(config), 1);
  }

  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  TwoStepDevice device_;
  // Declared last because members are built in order of declaration: the driver is constructed
  // from the device and the dereferenced controller, which must exist by then.
  RoundDriver driver_{device_, *controller_};
};

TEST_F(RoundDriverTest, AnswersEachCommandInTurnUntilTheRoundCompletes) {
  // The first reply has two INFO bytes, of which the device keeps one, so the record below is A1
  // B2 and not A1 00 B2.
  const RoundDriver::Round round = driver_.runRound({{0xA1, 0x00}, {0xB2}});

  EXPECT_EQ(round.outcome, RoundDriver::Outcome::kCompleted) << RoundDriver::outcomeName(round.outcome);
  EXPECT_TRUE(round.completed());
  EXPECT_EQ(round.repliesUsed, 2u);
  ASSERT_EQ(round.commands.size(), 2u);
  EXPECT_TRUE(round.commands[0].wellFormed);
  EXPECT_EQ(round.commands[0].adr, 5);
  EXPECT_EQ(round.commands[0].group, 0x40);
  EXPECT_EQ(round.commands[0].command, 0x4F);
  EXPECT_EQ(round.commands[1].group, 0x42);
  EXPECT_EQ(round.commands[1].info, Bytes{0x01});
  const auto records = round.callsOf(Kind::kTakeRecord);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].typeCode, kRecordType);
  EXPECT_EQ(records[0].bytes, (Bytes{0xA1, 0xB2}));
  // The round's calls are the controller's, in order.
  EXPECT_EQ(round.calls.size(), controller_->calls().size());
  EXPECT_EQ(round.calls.back().kind, Kind::kTakeRecord);
}

// Each way a round can end short of completion, and what it reports.
TEST_F(RoundDriverTest, ReportsHowARoundEndsShortOfCompletion) {
  std::string badChecksum = smd::framework::frame::encode({0x20, 0x05, 0x40, 0x00, {0x11}});
  // Changes the last character but one, which lies in the checksum, to a different digit: '0'
  // becomes '1' and anything else becomes '0'. The frame keeps its length, and the round must fail
  // on the checksum.
  badChecksum[badChecksum.size() - 2] = badChecksum[badChecksum.size() - 2] == '0' ? '1' : '0';
  // One row gives the replies fed in and what the round must report: commands sent, replies used
  // and the failure text. With one reply of two, the answer to step 1 brings out the second
  // command, hence 2 commands and 1 reply used. With three replies the round is complete after
  // two, and the third stays unused.
  const struct {
    const char* what;
    std::vector<Reply> replies;
    RoundDriver::Outcome outcome;
    std::size_t commands;
    std::size_t used;
    std::string failure;
  } cases[] = {
      {"no reply", {}, RoundDriver::Outcome::kWaiting, 1, 0, ""},
      {"one reply of two", {{0x01}}, RoundDriver::Outcome::kWaiting, 2, 1, ""},
      {"return code 2", {Reply::error(0x02)}, RoundDriver::Outcome::kFailed, 1, 1, "rtn 0x02 CHKSUM error"},
      {"timeout at step 2", {{0x01}, Reply::timeout()}, RoundDriver::Outcome::kFailed, 2, 2, "timeout"},
      {"bad checksum", {Reply::raw(badChecksum)}, RoundDriver::Outcome::kFailed, 1, 1, "bad-chksum"},
      {"noise, then nothing", {Reply::raw("xyz")}, RoundDriver::Outcome::kWaiting, 1, 1, ""},
      {"replies left over", {{0x01}, {0x02}, {0x03}}, RoundDriver::Outcome::kCompleted, 2, 2, ""},
  };
  for (const auto& c : cases) {
    // Empties the controller's call log, while the device and driver carry on from the case
    // before. The rows therefore also check that a round starts properly after one that was left
    // waiting or failed.
    controller_->clear();
    const RoundDriver::Round round = driver_.runRound(c.replies);
    EXPECT_EQ(round.outcome, c.outcome) << c.what << ": " << RoundDriver::outcomeName(round.outcome);
    EXPECT_EQ(round.commands.size(), c.commands) << c.what;
    EXPECT_EQ(round.repliesUsed, c.used) << c.what;
    EXPECT_EQ(round.failure, c.failure) << c.what;
    // A record goes out in a completed round alone, and a failed exchange is reported once in a
    // failed round alone; a round left waiting shows neither.
    EXPECT_EQ(round.callsOf(Kind::kTakeRecord).size(), c.outcome == RoundDriver::Outcome::kCompleted ? 1u : 0u)
        << c.what;
    EXPECT_EQ(round.callsOf(Kind::kExchangeFailed).size(), c.outcome == RoundDriver::Outcome::kFailed ? 1u : 0u)
        << c.what;
  }
}

TEST_F(RoundDriverTest, RepliesSplitAcrossReadsGiveTheSameRound) {
  // The same device and driver serve all three sizes and the call log is not cleared, so the
  // single record found below must come from the round just run.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
    driver_.setChunkSize(chunk);
    const RoundDriver::Round round = driver_.runRound({{0x10}, {0x20}});
    EXPECT_TRUE(round.completed()) << "chunk " << chunk << ": " << round.failure;
    const auto records = round.callsOf(Kind::kTakeRecord);
    ASSERT_EQ(records.size(), 1u) << "chunk " << chunk;
    EXPECT_EQ(records[0].bytes, (Bytes{0x10, 0x20})) << "chunk " << chunk;
  }
}

// A round reports its own calls only, and a failed round leaves the device
// ready for the next.
TEST_F(RoundDriverTest, RoundsFollowOneAnother) {
  const RoundDriver::Round failed = driver_.runRound({Reply::timeout()});
  ASSERT_EQ(failed.outcome, RoundDriver::Outcome::kFailed);
  const RoundDriver::Round next = driver_.runRound({{0x33}, {0x44}});
  EXPECT_TRUE(next.completed()) << next.failure;
  EXPECT_EQ(next.commands.size(), 2u);
  EXPECT_TRUE(next.callsOf(Kind::kExchangeFailed).empty());
  EXPECT_EQ(next.callsOf(Kind::kTakeRecord).at(0).bytes, (Bytes{0x33, 0x44}));
  // The controller's log, unlike a round's, runs on across rounds: one command from the round that
  // timed out and two from the completed one make 3.
  EXPECT_EQ(controller_->callsOf(Kind::kSendBytes).size(), 3u);
}

TEST(RoundDriverSilentTest, AResponseWithoutACommandIsNoCommand) {
  auto controller = std::make_shared<RecordingController>();
  SilentDevice device;
  ASSERT_TRUE(device.Init(controller, 1, Json::Value()));
  RoundDriver driver(device, *controller);
  // A reply is on offer but must stay unused, as there is no command for it to answer.
  const RoundDriver::Round round = driver.runRound({{0x01}});
  EXPECT_EQ(round.outcome, RoundDriver::Outcome::kNoCommand);
  EXPECT_EQ(round.repliesUsed, 0u);
  EXPECT_TRUE(round.commands.empty());
}

}  // namespace
