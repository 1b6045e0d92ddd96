// A poll round over the pseudo-terminal: what the controller sent is what
// the record holds, byte for byte, and each completed round is one row.
#include <gtest/gtest.h>

#include <ctime>

#include "tests/e2e/line_rig.h"
#include "tests/e2e/record_model.h"

namespace e2e {
namespace {

// Bytes of the round-1 scenario given in full; every other region keeps the
// simulator's fill: the low byte of each record offset, zero in the six
// alarm-status regions (259 … 321).
std::vector<std::uint8_t> acAnalogBytes() {
  std::vector<std::uint8_t> bytes(47);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return bytes;
}
const std::vector<std::uint8_t> kEnvAlarm = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00};  // door
const std::vector<std::uint8_t> kDcSwitchRound2 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

Record expectedRecord(int round) {
  Record record{};
  record[0] = 0xE9;  // data id 1001, little-endian
  record[1] = 0x03;
  for (std::size_t at = 4; at < kStampOffset; ++at) {
    record[at] = at >= 259 && at <= 321 ? 0 : static_cast<std::uint8_t>(at & 0xFF);
  }
  const auto ac = acAnalogBytes();
  std::copy(ac.begin(), ac.end(), record.begin() + 4);
  std::copy(kEnvAlarm.begin(), kEnvAlarm.end(), record.begin() + 316);
  if (round == 2) std::copy(kDcSwitchRound2.begin(), kDcSwitchRound2.end(), record.begin() + 253);
  return record;
}

std::time_t stampTime(const std::vector<std::uint8_t>& record) {
  std::tm when{};
  when.tm_year = (record[604] | record[605] << 8) - 1900;
  when.tm_mon = record[606] - 1;
  when.tm_mday = record[607];
  when.tm_hour = record[608];
  when.tm_min = record[609];
  when.tm_sec = record[610];
  return timegm(&when);  // the suites run with TZ=UTC0
}

TEST(RoundTest, ARoundFillsTheRecordWithTheScenarioBytesAndIsOneHistoryRow) {
  LineRig rig(LineRig::on(R"({"rounds": [
      {"acAnalog": ")" + hexText(acAnalogBytes()) +
                          R"(", "envAlarm": ")" + hexText(kEnvAlarm) +
                          R"("},
      {"dcSwitch": ")" + hexText(kDcSwitchRound2) +
                          R"("}]})"));
  std::vector<std::uint8_t> handed;
  rig.controller().setRecordListener(
      [&](std::uint32_t, std::time_t, const unsigned char* data, unsigned int length,
          const Json::Value&) { handed.assign(data, data + length); });
  rig.poll(2);

  EXPECT_EQ(rig.stats().completed, 2u);
  EXPECT_EQ(rig.stats().failed, 0u);
  const auto rows = rig.history();
  ASSERT_EQ(rows.size(), 2u);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto& row = rows[static_cast<std::size_t>(round - 1)];
    EXPECT_EQ(row.dataId, 1001u);
    EXPECT_EQ(row.typeCode, 5156);
    EXPECT_EQ(recordDifference(expectedRecord(round), row.record), "");
    // The stamp is the local time of the round: within moments of the row's.
    EXPECT_LE(std::abs(static_cast<long long>(stampTime(row.record) - row.time)), 2);
  }
  // A few bytes written out: the first of step 12's region, the door alarm,
  // the last byte before the stamp, and round 2's switch bytes.
  EXPECT_EQ(rows[0].record[51], 0x33);
  EXPECT_EQ(rows[0].record[319], 0x01);
  EXPECT_EQ(rows[0].record[603], 0x5B);
  EXPECT_EQ(rows[0].record[253], 0xFD);
  EXPECT_EQ(rows[1].record[253], 0x11);
  // The host was handed the same record as the history stored.
  EXPECT_EQ(handed, rows[1].record);
  EXPECT_EQ(rig.events("history").size(), 2u);

  // The journal: eighteen responses a round, all sent in full and taken.
  const ModelRun model = playJournal(rig.journal(), LineRig::kDataId);
  EXPECT_EQ(rig.journal().size(), 36u);
  EXPECT_EQ(model.taken, 36u);
  EXPECT_EQ(model.lineRounds, (std::vector<std::uint64_t>{1, 2}));
}

// Faults that leave the frame good: a reply in three writes, a short and a
// long payload. None of them costs the round.
TEST(RoundTest, AReplySplitAcrossWritesDecodesNormally) {
  LineRig rig(LineRig::on(R"({"rounds": [{"acAnalog": ")" + hexText(acAnalogBytes()) +
                              R"(", "envAlarm": ")" + hexText(kEnvAlarm) + R"("}]})",
                          {"split#1"}));
  rig.poll(1);

  EXPECT_EQ(rig.stats().completed, 1u);
  const auto rows = rig.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(recordDifference(expectedRecord(1), rows[0].record), "");
  ASSERT_EQ(rig.journal().size(), 18u);
  for (const auto& entry : rig.journal()) {
    EXPECT_EQ(entry.fault, q816sim::Fault::kSplit) << "step " << entry.step;
    EXPECT_TRUE(entry.sent) << "step " << entry.step;
  }
}

}  // namespace
}  // namespace e2e
