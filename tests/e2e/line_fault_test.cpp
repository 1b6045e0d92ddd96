// Each fault of the line in round 2 of 3: the exchange fails through
// process_error, the round is abandoned without a history row, and round 3
// completes with its own bytes in every region.
#include <gtest/gtest.h>

#include "tests/e2e/line_rig.h"
#include "tests/e2e/record_model.h"
#include "tests/e2e/scenario_text.h"

namespace e2e {
namespace {

// Three rounds, each region given in full; the door is open in round 1
// only (a round starts from the bytes of the one before).
std::string threeRounds() {
  return "{\"rounds\": [{" + patternRegions(1) + R"(, "alarms": {"门禁告警": 1}}, {)" +
         patternRegions(2) + R"(, "alarms": {"门禁告警": 0}}, {)" + patternRegions(3) + "}]}";
}

Record expectedRecord(int round) {
  Record record = patternRecord(round);
  if (round == 1) record[319] = 0x01;
  return record;
}

struct FaultCase {
  const char* name;
  const char* spec;     // the simulator's fault rule: one response of round 2
  int step;             // the step whose exchange fails
  const char* failure;  // what process_error is told
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.spec; }

class LineFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LineFaultTest, AbandonsTheRoundWithoutARowAndTheNextRoundCompletes) {
  const FaultCase& fault = GetParam();
  LineRig rig(LineRig::on(threeRounds(), {fault.spec}));
  rig.poll(3);

  const auto stats = rig.stats();
  EXPECT_EQ(stats.attempted, 3u);
  EXPECT_EQ(stats.completed, 2u);
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(rig.protocol().lastFailure(), fault.failure);
  EXPECT_EQ(rig.controller().lastFailure().step, fault.step);
  EXPECT_EQ(rig.controller().lastFailure().reason, fault.failure);
  EXPECT_EQ(rig.events("failure").size(), 1u);

  // Rows for rounds 1 and 3 only; round 3 overwrote every region that the
  // abandoned round had reached.
  const auto rows = rig.history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(recordDifference(expectedRecord(1), rows[0].record), "");
  EXPECT_EQ(recordDifference(expectedRecord(3), rows[1].record), "");
  EXPECT_EQ(rig.events("history").size(), 2u);

  // The simulator did inject the fault, at that step of round 2.
  std::size_t injected = 0;
  for (const auto& entry : rig.journal()) {
    if (entry.fault == q816sim::Fault::kNone) continue;
    ++injected;
    EXPECT_EQ(entry.round, 2u);
    EXPECT_EQ(entry.step, fault.step);
  }
  EXPECT_EQ(injected, 1u);
  const ModelRun model = playJournal(rig.journal(), LineRig::kDataId);
  EXPECT_EQ(model.lineRounds, (std::vector<std::uint64_t>{1, 3}));
  // The door alarm of round 1 was raised once and cleared by round 3.
  const std::vector<AlarmChange> door = {{"0918301003", "raised"}, {"0918301003", "cleared"}};
  EXPECT_EQ(alarmChanges(model.rounds), door);
  ASSERT_EQ(rig.events("alarm").size(), 2u);
  EXPECT_EQ(rig.events("alarm")[1]["state"].asString(), "cleared");

  if (std::string(fault.name) == "hangup") {
    EXPECT_EQ(rig.lineStats().hangups, 1u);
    EXPECT_NE(rig.lineNow(), rig.firstLine()) << "round 3 ran on a new line";
  }
}

// The steps vary: the first and the last of a round, an alarm region, and
// for the late answer a step of group 0x40, whose answer would pass for
// step 11's if it were not dropped.
INSTANTIATE_TEST_SUITE_P(
    Faults, LineFaultTest,
    ::testing::Values(FaultCase{"lost", "lost@13#2", 13, "timeout"},
                      FaultCase{"bad_chksum", "bad-chksum@19#2", 19, "bad-chksum"},
                      FaultCase{"bad_lchksum", "bad-lchksum@22#2", 22, "bad-lchksum"},
                      FaultCase{"bad_rtn", "bad-rtn@28#2", 28, "rtn 0x06 invalid data"},
                      FaultCase{"late", "late@16#2", 16, "timeout"},
                      FaultCase{"hangup", "hangup@11#2", 11, "timeout"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// An answer later than the host's drop window reaches the next round. The
// answer to step 16 has group 0x40 and would pass for step 11's; the real
// step-11 answer then comes as a stray while step 12 is awaited, and the
// round is abandoned rather than stored with step 16's bytes in front.
TEST(VeryLateAnswer, AbandonsTheRoundItReachesInsteadOfStoringItShifted) {
  LineRig::Settings settings = LineRig::on(threeRounds(), {"late@16#1"});
  settings.lateDelay = settings.timeout * 5 / 2;
  LineRig rig(settings);
  rig.poll(4);

  // Round 1 lost its step 16, round 2 met the stray; rounds 3 and 4 are
  // stored, each with its own bytes (round 4 answers as round 1 does).
  const auto rows = rig.history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(recordDifference(expectedRecord(3), rows[0].record), "");
  EXPECT_EQ(recordDifference(expectedRecord(1), rows[1].record), "");
  EXPECT_EQ(rig.stats().failed, 2u);
  EXPECT_EQ(rig.protocol().strayResponses(), 1u);
}

}  // namespace
}  // namespace e2e
