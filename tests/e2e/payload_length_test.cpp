// Payloads shorter or longer than their region, from the line's faults and
// from the controller itself: a short one fills only the front of its
// region and the rest keeps the earlier round's bytes, a long one is cut at
// the region's end, an empty one changes nothing. The alarm table reads the
// record, so an alarm byte a short answer did not reach stays as it was.
#include <gtest/gtest.h>

#include "tests/e2e/line_rig.h"
#include "tests/e2e/record_model.h"
#include "tests/e2e/scenario_text.h"

namespace e2e {
namespace {

// Round 1: every region in full, the door open (byte 319).
// Round 2: step 12 answers with no payload; faults cut step 13 to its first
//   26 bytes and step 24 to its first 3 (316 … 318), and add 8 bytes of 0x5A
//   to steps 11 and 28; the door is shut in the scenario.
// Round 3: step 14 answers 24 bytes for its 19, step 18 only 2 of its 6;
//   step 12 still answers nothing.
std::string scenario() {
  const std::vector<std::uint8_t> pvLong = [] {
    auto bytes = patternBytes(3, region(14), 19);
    bytes.insert(bytes.end(), 5, 0xEE);
    return bytes;
  }();
  return "{\"rounds\": [{" + patternRegions(1) + R"(, "alarms": {"门禁告警": 1}}, {)" +
         patternRegions(2, {"moduleAnalog"}) +
         R"(, "moduleAnalog": "", "alarms": {"门禁告警": 0}}, {)" +
         patternRegions(3, {"moduleAnalog", "pvAnalog", "dcSwitch"}) + R"(, "pvAnalog": ")" +
         hexText(pvLong) + R"(", "dcSwitch": ")" + hexText(patternBytes(3, region(18), 2)) +
         "\"}]}";
}

void copyRange(Record& into, const Record& from, std::size_t first, std::size_t last) {
  std::copy(from.begin() + first, from.begin() + last + 1, into.begin() + first);
}

TEST(PayloadLengthTest, ShortAndLongPayloadsFollowTheCopyRules) {
  LineRig rig(LineRig::on(scenario(), {"short@13#2", "short@24#2", "long@11#2", "long@28#2"}));
  rig.poll(3);
  ASSERT_EQ(rig.stats().completed, 3u);
  const auto rows = rig.history();
  ASSERT_EQ(rows.size(), 3u);

  Record round1 = patternRecord(1);
  round1[319] = 0x01;

  Record round2 = patternRecord(2);
  copyRange(round2, round1, 51, 108);   // step 12: nothing copied, 0x5A of step 11 not either
  copyRange(round2, round1, 135, 160);  // step 13: 26 of 52 bytes
  copyRange(round2, round1, 319, 321);  // step 24: 3 of 6 bytes, the door still open

  Record round3 = patternRecord(3);
  copyRange(round3, round1, 51, 108);   // step 12 still empty
  copyRange(round3, round2, 255, 258);  // step 18: 2 of 6 bytes

  EXPECT_EQ(recordDifference(round1, rows[0].record), "");
  EXPECT_EQ(recordDifference(round2, rows[1].record), "");
  EXPECT_EQ(recordDifference(round3, rows[2].record), "");
  // Written out: the first byte after step 11's region is step 12's own
  // from round 1, not the surplus 0x5A; the surplus of step 14 in round 3
  // (0xEE) does not reach step 15's first byte.
  EXPECT_EQ(rows[1].record[51], pattern(1, 51));
  EXPECT_EQ(rows[2].record[180], pattern(3, 180));
  EXPECT_EQ(rows[1].record[319], 0x01);

  // The door alarm follows the record: raised in round 1, still active in
  // round 2, whose short answer left byte 319 alone, cleared in round 3.
  std::vector<std::pair<int, std::string>> door;
  int round = 1;
  for (const Json::Value& event : rig.events("")) {
    if (event["event"] == "history") ++round;
    if (event["event"] == "alarm") door.emplace_back(round, event["state"].asString());
  }
  const std::vector<std::pair<int, std::string>> expected = {{1, "raised"}, {3, "cleared"}};
  EXPECT_EQ(door, expected);

  // The same follows from what the line sent.
  const ModelRun model = playJournal(rig.journal(), LineRig::kDataId);
  ASSERT_EQ(model.rounds.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recordDifference(model.rounds[i], rows[i].record), "") << "round " << i + 1;
  }
}

// The same rounds with the host checking the lengths: every step that did
// not answer its region's size is told, in the round it happened, while the
// rounds still complete.
TEST(PayloadLengthTest, EachStepOffItsRegionsLengthIsToldByStep) {
  LineRig::Settings settings =
      LineRig::on(scenario(), {"short@13#2", "short@24#2", "long@11#2", "long@28#2"});
  settings.checkPayloads = true;
  LineRig rig(settings);
  rig.poll(3);
  ASSERT_EQ(rig.stats().completed, 3u);
  struct Told {
    int round;
    int step;
    unsigned bytes;
    unsigned expected;
    bool operator==(const Told& o) const {
      return round == o.round && step == o.step && bytes == o.bytes && expected == o.expected;
    }
  };
  std::vector<Told> told;
  int round = 1;
  for (const Json::Value& event : rig.events("")) {
    if (event["event"] == "history") ++round;
    if (event["event"] != "warning") continue;
    told.push_back({round, event["step"].asInt(), event["bytes"].asUInt(),
                    event["expected"].asUInt()});
  }
  // A short fault cuts a payload to half its size; a long one adds 8 bytes.
  const std::vector<Told> expected = {
      {2, 11, 55, 47}, {2, 12, 0, 58}, {2, 13, 26, 52}, {2, 24, 3, 6}, {2, 28, 136, 128},
      {3, 12, 0, 58},  {3, 14, 24, 19}, {3, 18, 2, 6},
  };
  ASSERT_EQ(told.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(told[i] == expected[i])
        << "warning " << i << ": round " << told[i].round << " step " << told[i].step << " "
        << told[i].bytes << " of " << told[i].expected;
  }
}

// A controller that answers every step with an empty payload: each round
// "completes" with nothing new in the record, which the host tells, three
// times and then held back for a minute, however many rounds follow.
TEST(PayloadLengthTest, AnAllEmptyControllerIsToldAndRateLimited) {
  std::string empty;
  for (const char* name : kRegionNames) {
    empty += std::string(empty.empty() ? "" : ", ") + "\"" + name + "\": \"\"";
  }
  LineRig::Settings settings = LineRig::on("{\"rounds\": [{" + empty + "}]}");
  settings.checkPayloads = true;
  settings.lengthWarningBurst = 3;
  LineRig rig(settings);
  rig.poll(4);
  ASSERT_EQ(rig.stats().completed, 4u);
  const auto warnings = rig.events("warning");
  ASSERT_EQ(warnings.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(warnings[i]["step"].asInt(), static_cast<int>(11 + i));
    EXPECT_EQ(warnings[i]["bytes"].asUInt(), 0u);
    EXPECT_EQ(warnings[i]["expected"].asUInt(), kRegions[i].size);
  }
}

}  // namespace
}  // namespace e2e
