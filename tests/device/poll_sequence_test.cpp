// One poll round against the recording controller: the commands on the
// wire, where each response lands, and what the end of the round hands over.
#include <cstdint>
#include <cstring>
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
using testing::ElementsAre;
using testing::ElementsAreArray;

// Rows of kRound run without a gap: row i holds step 11 + i, and each offset is the offset plus
// size of the row before, from 4 up to 476 + 128 = 604. Tests index the table with step - 11, so a
// row must not be left out or moved.
struct Step {
  int step;
  std::uint8_t group;
  std::uint8_t command;
  std::vector<std::uint8_t> info;
  std::size_t offset;  // first record byte of the step's region
  std::size_t size;
};

// The round as the controller sees it.
const std::vector<Step> kRound = {
    {11, 0x40, 0x41, {0x01}, 4, 47},    {12, 0x41, 0x41, {}, 51, 58},
    {13, 0x42, 0x41, {0x01}, 109, 52},  {14, 0x43, 0x41, {}, 161, 19},
    {15, 0xE1, 0x41, {}, 180, 46},      {16, 0x40, 0x43, {0x01}, 226, 5},
    {17, 0x41, 0x43, {}, 231, 22},      {18, 0x42, 0x43, {}, 253, 6},
    {19, 0x40, 0x44, {0x01}, 259, 16},  {20, 0x41, 0x44, {}, 275, 14},
    {21, 0x42, 0x44, {0x01}, 289, 11},  {22, 0xE2, 0x44, {0xFF}, 300, 11},
    {23, 0x43, 0x44, {}, 311, 5},       {24, 0xE1, 0x44, {}, 316, 6},
    {25, 0x40, 0x46, {}, 322, 41},      {26, 0x41, 0x46, {}, 363, 20},
    {27, 0x42, 0x46, {}, 383, 93},      {28, 0xE1, 0x46, {}, 476, 128},
};

// 2023-11-14 22:13:20 UTC; the suites run with TZ=UTC0.
constexpr std::time_t kNow = 1700000000;
// The year is stored low byte first, 2023 = 0x07E7 giving 0xE7, 0x07; month, day, hour, minute and
// second follow as one plain byte each.
const std::vector<std::uint8_t> kNowStamp = {0xE7, 0x07, 11, 14, 22, 13, 20};

class PollSequence : public testing::Test {
 protected:
  // Answers the awaited step with a length field of `length` and one payload
  // byte more than ⌊length/2⌋, so that an over-long copy would show.
  int answer(std::uint16_t length, std::uint8_t fill) {
    // A length of 93 gives 46 + 1 = 47 bytes. A length of 0 still gives one byte, so data() points
    // at a real element even for an empty response.
    const std::vector<std::uint8_t> payload(length / 2 + 1, fill);
    return device_->deliverResponse(length, payload.data(), payload.size());
  }
  // Starts a round and answers with empty payloads until `step` is awaited.
  void walkTo(int step) {
    // RefreshStatus puts the step back to 11, so this works from any earlier state, also after a
    // finished round.
    device_->RefreshStatus();
    // The loop ends only because an empty response advances the step too. It stops with `step`
    // still unanswered, so walkTo(28) leaves the round open.
    while (device_->pollStep_ < step) {
      answer(0, 0);
    }
  }
  // A byte view of the live record, not a copy: writes through it change the device, and later
  // reads see what responses have stored since.
  std::uint8_t* record() { return reinterpret_cast<std::uint8_t*>(&device_->data_); }
  std::vector<std::uint8_t> bytes(std::size_t from, std::size_t count) {
    return {record() + from, record() + from + count};
  }
  std::size_t countOf(Kind kind) const { return host_->callsOf(kind).size(); }

  // Members are built in this order and destroyed in reverse, so the clock is set before the
  // device is made, and host_ exists by the time it is passed to make().
  q816test::WallClock clock_{kNow};
  q816test::QuietStdout quiet_;
  std::shared_ptr<RecordingController> host_ = std::make_shared<RecordingController>();
  std::unique_ptr<DeviceProbe> device_ = DeviceProbe::make(host_);
};

TEST_F(PollSequence, AWholeRoundSendsTheEighteenCommandsInOrderAndFillsEveryRegion) {
  std::vector<int> stepWhenSent;
  // The hook has to be in place before RefreshStatus, which already sends the command of step 11.
  // It notes the awaited step at the moment of each send, for the comparison at the end.
  host_->onCall = [&](const RecordingController::Call& call, std::vector<rule_value>*) {
    if (call.kind == Kind::kSendBytes) stepWhenSent.push_back(device_->pollStep_);
  };
  EXPECT_EQ(device_->RefreshStatus(), 1);
  for (std::size_t i = 0; i < kRound.size(); ++i) {
    SCOPED_TRACE(kRound[i].step);
    EXPECT_EQ(device_->pollStep_, kRound[i].step);
    EXPECT_EQ(countOf(Kind::kTakeRecord), 0u) << "the round is not complete yet";
    // Twice the region size fills the region exactly: step 11 gets length 94, so 48 bytes arrive
    // and 47 are kept. The fill differs per step, 0xA0 to 0xB1, so a response stored in the wrong
    // region is noticed.
    const int result = answer(static_cast<std::uint16_t>(2 * kRound[i].size),
                              static_cast<std::uint8_t>(0xA0 + i));
    EXPECT_EQ(result, kRound[i].step == 28 ? 0 : 1);
  }

  const auto commands = host_->commands();
  ASSERT_EQ(commands.size(), kRound.size());
  for (std::size_t i = 0; i < kRound.size(); ++i) {
    SCOPED_TRACE(kRound[i].step);
    EXPECT_TRUE(commands[i].wellFormed);
    EXPECT_EQ(commands[i].ver, 0x22);
    EXPECT_EQ(commands[i].adr, 0x01);
    EXPECT_EQ(commands[i].group, kRound[i].group);
    EXPECT_EQ(commands[i].command, kRound[i].command);
    EXPECT_EQ(commands[i].info, kRound[i].info);
    // Compared only after the whole round, so a later response that spilled into an earlier region
    // would show here as well.
    EXPECT_EQ(bytes(kRound[i].offset, kRound[i].size),
              std::vector<std::uint8_t>(kRound[i].size, static_cast<std::uint8_t>(0xA0 + i)));
  }
  EXPECT_EQ(bytes(0, 4), std::vector<std::uint8_t>(4, 0)) << "no response reaches the data id";
  EXPECT_EQ(bytes(604, 7), kNowStamp);
  EXPECT_EQ(device_->pollStep_, 28);
  EXPECT_EQ(countOf(Kind::kTakeRecord), 1u);
  EXPECT_EQ(countOf(Kind::kSaveHistory), 1u);
  // The step is awaited before its command leaves: an answer may come at once.
  std::vector<int> steps;
  for (const Step& step : kRound) steps.push_back(step.step);
  EXPECT_EQ(stepWhenSent, steps);
}

TEST_F(PollSequence, EachResponseCopiesHalfItsLengthFieldUpToTheRegionSize) {
  struct Case {
    int step;
    std::uint16_t length;
    std::size_t copied;
  };
  // Odd lengths round down (93 / 2 = 46), exact ones fill the region (94 / 2 = 47), and larger
  // ones are cut at its size (400 / 2 = 200, cut to 47). Steps 11, 19 and 28 cover the first
  // region, one in the middle and the last.
  const Case cases[] = {
      {11, 0, 0},    {11, 93, 46},   {11, 94, 47},   {11, 400, 47},  {19, 31, 15},
      {19, 32, 16},  {28, 0, 0},     {28, 255, 127}, {28, 256, 128}, {28, 4000, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " L=" << c.length);
    walkTo(c.step);
    // Marks all regions after the walk, so bytes left by the previous case cannot pass for this
    // one's. The 604 bytes stop just short of the time stamp.
    std::memset(record(), 0xEE, 604);
    // Drops the commands sent during the walk, so that the one counted below is the one this
    // response triggers.
    host_->clear();
    const Step& step = kRound[static_cast<std::size_t>(c.step - 11)];

    const int result = answer(c.length, 0x5A);

    EXPECT_EQ(bytes(step.offset, c.copied), std::vector<std::uint8_t>(c.copied, 0x5A));
    EXPECT_EQ(bytes(step.offset + c.copied, step.size - c.copied),
              std::vector<std::uint8_t>(step.size - c.copied, 0xEE))
        << "the rest of the region keeps its earlier bytes";
    if (c.step == 28) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(bytes(604, 7), kNowStamp) << "the time stamp is never a payload byte";
    } else {
      EXPECT_EQ(result, 1);
      // For step 11 this is byte 51, for step 19 byte 275. Step 28 is checked apart because the
      // time stamp, not another region, follows it.
      EXPECT_EQ(record()[step.offset + step.size], 0xEE) << "the next region is untouched";
      EXPECT_EQ(device_->pollStep_, c.step + 1) << "an empty response still advances";
      const auto commands = host_->commands();
      ASSERT_EQ(commands.size(), 1u);
      // Index step - 10 is the row of the next step: after step 19 it is row 9, step 20 with group
      // 0x41. Step 28 has no such row and never gets here.
      EXPECT_EQ(commands[0].group, kRound[static_cast<std::size_t>(c.step - 10)].group);
      EXPECT_EQ(commands[0].command, kRound[static_cast<std::size_t>(c.step - 10)].command);
    }
  }
}

TEST_F(PollSequence, AResponseWhileNoPollStepIsAwaitedIsIgnored) {
  // 10 and 29 lie directly outside the polled range of 11 to 28; the others lie farther off, one
  // of them negative.
  for (const int step : {0, 10, 29, 0x140, -1}) {
    SCOPED_TRACE(step);
    device_->pollStep_ = step;
    std::memset(record(), 0x33, sizeof device_->data_);
    host_->clear();

    // The return value 1 is also what a response in mid-round gives, so it does not prove that the
    // response was ignored. The unchanged record, step and call list below do.
    EXPECT_EQ(answer(80, 0x5A), 1);

    EXPECT_EQ(bytes(0, 611), std::vector<std::uint8_t>(611, 0x33));
    EXPECT_EQ(device_->pollStep_, step);
    EXPECT_TRUE(host_->calls().empty()) << "nothing sent, no round completed";
  }
}

TEST_F(PollSequence, AnotherResponseAtStepTwentyEightCompletesTheRoundAgain) {
  walkTo(28);
  EXPECT_EQ(answer(256, 0x11), 0);
  // The step stays at 28 once the round is complete, so a second response is taken as that step's
  // answer again: it overwrites the region and repeats the hand-over.
  EXPECT_EQ(answer(256, 0x77), 0);

  EXPECT_EQ(device_->pollStep_, 28);
  EXPECT_EQ(bytes(476, 128), std::vector<std::uint8_t>(128, 0x77));
  EXPECT_EQ(countOf(Kind::kTakeRecord), 2u);
  EXPECT_EQ(countOf(Kind::kSaveHistory), 2u);
  // One command from RefreshStatus and one after each of the 17 answers to steps 11 to 27.
  EXPECT_EQ(host_->commands().size(), 18u) << "no command follows step 28";
}

TEST_F(PollSequence, RefreshStatusRestartsAtStepElevenWithoutClearingTheRecord) {
  device_->RefreshStatus();
  answer(94, 0x44);  // step 11
  answer(0, 0);      // step 12
  EXPECT_EQ(device_->pollStep_, 13);
  host_->clear();

  EXPECT_EQ(device_->RefreshStatus(), 1);

  EXPECT_EQ(device_->pollStep_, 11);
  const auto commands = host_->commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].group, 0x40);
  EXPECT_EQ(commands[0].command, 0x41);
  EXPECT_THAT(commands[0].info, ElementsAre(0x01));
  // These are the bytes of the interrupted round. Until a new answer to step 11 arrives, the
  // region keeps its old content.
  EXPECT_EQ(bytes(4, 47), std::vector<std::uint8_t>(47, 0x44));
}

// The host receives the record before any verdict of the round, and the
// history receives it after all of them and after the batch.
TEST_F(PollSequence, RoundDoneHandsOverFirstEvaluatesThenSubmitsAndStoresLast) {
  device_->b_mode_ = 1;
  // The tables are filled by hand, without InitSetting, with one alarm and one analog signal, so
  // each kind of verdict appears exactly once in the expected order.
  device_->alarmSignalIdMap_["门禁告警"] = "0418001001";
  device_->aiSignalMap_["直流电压"] = {"0406001001", "直流输出电压"};
  device_->signalJson_["直流电压"] = 53.5;
  SMDVDevice::BAOSetting setting;
  setting.changeEnabled = true;
  device_->aoSettingMap_["0406001001"] = setting;

  device_->RefreshStatus();
  for (const Step& step : kRound) {
    answer(static_cast<std::uint16_t>(2 * step.size), 0x01);
  }

  // Leaves out the 18 sends, so the list holds just the calls made when the round ends.
  std::vector<Kind> kinds;
  for (const Kind kind : host_->kinds()) {
    if (kind != Kind::kSendBytes) {
      kinds.push_back(kind);
    }
  }
  EXPECT_THAT(kinds, ElementsAre(Kind::kTakeRecord, Kind::kJudgeBool, Kind::kJudgeThreshold,
                                 Kind::kReportAnalog, Kind::kSubmitBatch, Kind::kSaveHistory));
  const auto record = host_->callsOf(Kind::kTakeRecord).at(0);
  EXPECT_EQ(record.typeCode, 5156);
  EXPECT_FALSE(record.flag);
  EXPECT_THAT(record.bytes, ElementsAreArray(bytes(0, 611)));
  EXPECT_THAT(host_->callsOf(Kind::kSaveHistory).at(0).bytes, ElementsAreArray(record.bytes));
}

}  // namespace
