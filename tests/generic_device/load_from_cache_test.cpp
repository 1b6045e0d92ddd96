// Restoring the record from a copy the host kept.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

// Fixture for restores through LoadFromCache. The record starts as filler and the copy holds other
// content, so expectUnchanged can show that a refused copy left the record, the ready flag and the
// host alone, while expectRestored checks the bytes taken over and the round that followed.
class LoadFromCache : public testing::Test {
 protected:
  LoadFromCache() {
    // A copy from an older run: every byte distinct from its neighbours,
    // zero bytes included, with a stamp of 2020-02-29 08:09:10.
    copy_.resize(611);
    // The cast keeps the product modulo 256: index 319 gives 2233, stored as 185. Neighbours
    // differ by 7, so a copy shifted by one byte does not match.
    for (std::size_t i = 0; i < copy_.size(); ++i) copy_[i] = static_cast<std::uint8_t>(i * 7);
    const std::uint8_t oldStamp[] = {0xE4, 0x07, 2, 29, 8, 9, 10};
    std::memcpy(copy_.data() + 604, oldStamp, sizeof oldStamp);
    // device_ already exists here, since the member initialisers run before this body. The filler
    // makes a partly written record show.
    std::memset(record(), 0x5C, 611);
  }
  std::uint8_t* record() { return reinterpret_cast<std::uint8_t*>(&device_->data_); }
  std::vector<std::uint8_t> bytes(std::size_t from, std::size_t to) {
    return {record() + from, record() + to};
  }
  void expectUnchanged() {
    EXPECT_EQ(bytes(0, 611), std::vector<std::uint8_t>(611, 0x5C));
    EXPECT_FALSE(device_->dataReady());
    EXPECT_TRUE(host_->calls().empty()) << "no round runs";
  }
  void expectRestored() {
    EXPECT_TRUE(device_->dataReady());
    // Bytes 0 to 603 come from the copy. The seven stamp bytes behind them do not, because the
    // round that follows the copying writes its own time there.
    EXPECT_EQ(bytes(0, 604), std::vector<std::uint8_t>(copy_.begin(), copy_.begin() + 604));
    // 2023-11-14 22:13:20, the time of the restore.
    EXPECT_THAT(bytes(604, 611), ElementsAre(0xE7, 0x07, 11, 14, 22, 13, 20));
    const auto handed = host_->callsOf(Kind::kTakeRecord);
    // The caller must have restored exactly once before this check; a refused attempt hands
    // nothing over and does not count.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].typeCode, 5156);
    EXPECT_EQ(handed[0].bytes, bytes(0, 611));
    EXPECT_EQ(host_->callsOf(Kind::kSaveHistory).size(), 1u);
  }

  q816test::WallClock clock_{1700000000};
  q816test::QuietStdout quiet_;
  std::shared_ptr<RecordingController> host_ = std::make_shared<RecordingController>();
  std::unique_ptr<DeviceProbe> device_ = DeviceProbe::make(host_);
  std::vector<std::uint8_t> copy_;
};

TEST_F(LoadFromCache, RefusesEveryLengthButTheRecordSize) {
  std::vector<std::uint8_t> big(700, 0x11);
  for (const int length : {610, 612, 0, -1, -611, 700}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(device_->LoadFromCache(big.data(), length));
    expectUnchanged();
  }
}

TEST_F(LoadFromCache, RefusesANullCopy) {
  // The length is the right one, so the null pointer alone must cause the refusal.
  EXPECT_FALSE(device_->LoadFromCache(static_cast<const unsigned char*>(nullptr), 611));
  expectUnchanged();
}

TEST_F(LoadFromCache, TakesTheCopyAndCompletesARoundWithTheTimeOfTheRestore) {
  EXPECT_TRUE(device_->LoadFromCache(copy_.data(), 611));
  expectRestored();
  EXPECT_EQ(device_->lastUpdate(), boost::posix_time::ptime(boost::gregorian::date(2023, 11, 14),
                                                            boost::posix_time::hours(22) +
                                                                boost::posix_time::minutes(13) +
                                                                boost::posix_time::seconds(20)));
}

TEST_F(LoadFromCache, TheStringFormPassesItsBytesAndLength) {
  VDeviceInterface& host_view = *device_;
  // 610 bytes here, 612 in the next call. The copy starts with a zero byte, so a length measured
  // as for C text would be 0 and the full copy below would be refused too.
  EXPECT_FALSE(host_view.LoadFromCache(std::string(copy_.begin(), copy_.end() - 1)));
  EXPECT_FALSE(host_view.LoadFromCache(std::string(copy_.begin(), copy_.end()) + '\0'));
  expectUnchanged();

  EXPECT_TRUE(host_view.LoadFromCache(std::string(copy_.begin(), copy_.end())));
  expectRestored();
}

TEST_F(LoadFromCache, ARestoredRecordIsEvaluatedLikeAPolledOne) {
  device_->alarmSignalIdMap_["门禁告警"] = "D";
  // Replaces the fill value 185 with 1, for which the verdict on 门禁告警 is active.
  copy_[319] = 0x01;
  ASSERT_TRUE(device_->LoadFromCache(copy_.data(), 611));
  const auto verdicts = host_->callsOf(Kind::kJudgeBool);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_TRUE(verdicts[0].verdict.active);
  EXPECT_THAT(quiet_.capture().lines(), ElementsAre("rvSize is 0"));
}

// A control request reads the stamp under the device's lock while the host
// restores copies: it sees the copy's stamp or the restore's, never a mix.
TEST_F(LoadFromCache, AReaderUnderTheLockNeverSeesAStampHalfCopied) {
  const std::vector<std::uint8_t> oldStamp(copy_.begin() + 604, copy_.end());
  // The first restore runs before the reader starts: until then the stamp is filler, which is
  // neither the copy's stamp nor that of lastUpdate_ and would count as torn.
  ASSERT_TRUE(device_->LoadFromCache(copy_.data(), 611));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::lock_guard<std::mutex> lock(device_->dataMutex_);
      const TTime current = get_ttime(device_->lastUpdate_);
      const auto* stamp = reinterpret_cast<const std::uint8_t*>(&device_->data_.updateTime);
      const bool fromCopy = std::equal(oldStamp.begin(), oldStamp.end(), stamp);
      const bool fromRestore = std::memcmp(&current, stamp, sizeof current) == 0;
      if (!fromCopy && !fromRestore) ++torn;
    }
  });
  for (int restore = 0; restore < 300; ++restore) {
    // One day, one hour, one minute and one second: 22:13:20 becomes 23:14:21 of the next day, so
    // stamps of successive restores differ in day, hour, minute and second.
    clock_.advance(86400 + 3661);
    device_->LoadFromCache(copy_.data(), 611);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
