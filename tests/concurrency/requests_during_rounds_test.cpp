// Host request threads reading the signal object, its address and the value
// verdict while the polling thread completes rounds in modes 1 and 5. Run
// under ThreadSanitizer; the loops are bounded counts, no timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "smdhost/testing/recording_controller.h"
#include "tests/support/device_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/wall_clock.h"

namespace q816test {
namespace {

constexpr int kRoundsPerMode = 40;
constexpr int kReads = 1500;
constexpr std::time_t kFirstRound = 1709802245;  // 2024-03-07 09:04:05 UTC

// Region sizes of steps 11 … 28, in poll order.
constexpr std::size_t kRegionSizes[18] = {47, 58, 52, 19, 46, 5,  22, 6,  16,
                                          14, 11, 11, 5,  6,  41, 20, 93, 128};

// Spreads a reader's fixed number of requests over the whole run: the round
// thread counts every response and every cache restore it is about to hand
// to the device, and request i waits for its share of that count, then runs
// while that step (the end of a round among them) is under way. Counts only,
// no clock.
class Pace {
 public:
  explicit Pace(int steps) : steps_(steps) {}
  void stepStarts() { started_.fetch_add(1); }
  void await(int request, int requests) const {
    const int due = static_cast<int>(static_cast<long long>(request) * steps_ / requests);
    while (started_.load() < due) std::this_thread::yield();
  }

 private:
  const int steps_;
  std::atomic<int> started_{0};
};

void pollRound(DeviceProbe& device, unsigned char fill, Pace& pace) {
  device.RefreshStatus();
  for (std::size_t size : kRegionSizes) {
    const std::vector<unsigned char> payload(size, fill);
    pace.stepStarts();
    device.deliverResponse(static_cast<std::uint16_t>(2 * size), payload.data(), size);
  }
}

// "Y-M-D h:m:s" of a record's bytes 604 … 610, as the text reply shows it.
std::string stampText(const std::vector<std::uint8_t>& record) {
  const unsigned year = record[604] | (record[605] << 8);
  return std::to_string(year) + "-" + std::to_string(record[606]) + "-" +
         std::to_string(record[607]) + " " + std::to_string(record[608]) + ":" +
         std::to_string(record[609]) + ":" + std::to_string(record[610]);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(RequestsDuringRounds, RepliesStayWholeWhileRoundsComplete) {
  WallClock clock(kFirstRound);
  auto host = std::make_shared<smd::testing::RecordingController>();
  auto device = DeviceProbe::make(host);
  // Mode 1 looks these keys up in the signal object (adding the absent one
  // as null); mode 5 evaluates the tables over the same object.
  device->aiSignalMap_["直流电压"] = {"0B1011001", "直流电压"};
  device->aiSignalMap_["环境温度"] = {"0B1012001", "环境温度"};
  device->signalJson_["直流电压"] = 53.5;
  device->upThresholds_["直流电压"] = ThresholdEntry{"0B1011001", 50.0f, 49.0f, false, 1};
  device->lowThresholds_["直流电压"] = ThresholdEntry{"0B1011002", 45.0f, 46.0f, false, 1};

  std::vector<std::string> texts;  // update times the text reader saw
  int badText = 0;
  std::string firstBadText;
  int badAddress = 0;
  int badVerdict = 0;
  const Json::Value* const expectedAddress = &device->signalJson_;

  LogCapture log;
  // Every fourth round is a cache restore (one step), the others poll (18).
  constexpr int kRounds = 2 * kRoundsPerMode;
  Pace pace(kRounds / 4 + (kRounds - kRounds / 4) * 18);
  std::thread rounds([&] {
    for (int i = 0; i < kRounds; ++i) {
      device->b_mode_ = i < kRoundsPerMode ? 1 : 5;
      clock.set(kFirstRound + i * 61);
      if (i % 4 == 3) {
        // The host hands back the record it kept from the round before.
        const auto kept = host->callsOf(smd::testing::RecordingController::Kind::kTakeRecord);
        pace.stepStarts();
        device->LoadFromCache(kept.back().bytes.data(), 611);
      } else {
        pollRound(*device, static_cast<unsigned char>(i), pace);
      }
    }
  });
  std::thread textReader([&] {
    std::vector<char> out(4096);
    for (int i = 0; i < kReads; ++i) {
      pace.await(i, kReads);
      int retLen = 0;
      const int result = device->DeviceIoControl(0x321, nullptr, 0, out.data(),
                                                 static_cast<int>(out.size()), retLen);
      Json::Value value;
      Json::Reader reader;
      const bool whole = result == 0 && retLen > 0 && out[retLen - 1] == '\n' &&
                         reader.parse(out.data(), out.data() + retLen, value, true) &&
                         (value.isNull() || value.isObject());
      if (!whole) {
        if (badText++ == 0) firstBadText.assign(out.data(), retLen > 0 ? retLen : 0);
        continue;
      }
      if (value.isObject() && value.isMember("更新时间")) {
        texts.push_back(value["更新时间"].asString());
      }
    }
  });
  std::thread addressReader([&] {
    for (int i = 0; i < kReads; ++i) {
      pace.await(i, kReads);
      unsigned char out[sizeof(Json::Value*)];
      int retLen = 0;
      const int result =
          device->DeviceIoControl(0x323, nullptr, 0, out, static_cast<int>(sizeof out), retLen);
      const Json::Value* address = nullptr;
      std::memcpy(&address, out, sizeof address);
      if (result != 0 || retLen != static_cast<int>(sizeof out) || address != expectedAddress) {
        ++badAddress;
      }
    }
  });
  std::thread valueReader([&] {
    for (int i = 0; i < kReads; ++i) {
      pace.await(i, kReads);
      try {
        device->Get_Value(0, "直流电压");
        ++badVerdict;
      } catch (const std::out_of_range& error) {
        const std::string text = error.what();
        if (text != "数据未就绪" && text != "数据已超时" && text != "不支持变量") ++badVerdict;
      }
    }
  });
  rounds.join();
  textReader.join();
  addressReader.join();
  valueReader.join();
  const std::string output = log.text();

  EXPECT_EQ(0, badText) << "first bad reply: " << firstBadText;
  EXPECT_EQ(0, badAddress);
  EXPECT_EQ(0, badVerdict);

  // Every update time served is the stamp of a round the host received:
  // never a mix of two rounds.
  const auto records = host->callsOf(smd::testing::RecordingController::Kind::kTakeRecord);
  ASSERT_EQ(static_cast<size_t>(kRounds), records.size());
  std::set<std::string> stamps;
  for (const auto& record : records) {
    stamps.insert(stampText(record.bytes));
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(1u, stamps.count(text)) << text;
  }

  // One whole line per request, none broken by another thread's output.
  EXPECT_EQ(static_cast<size_t>(kReads), occurrences(output, "Q816_305C2::DeviceIoControl 801\n"));
  EXPECT_EQ(static_cast<size_t>(kReads), occurrences(output, "Q816_305C2::DeviceIoControl 803\n"));

  // After the last round everything is settled on that round.
  unsigned char out[256];
  int retLen = 0;
  ASSERT_EQ(0, device->DeviceIoControl(0x321, nullptr, 0, out, sizeof out, retLen));
  Json::Value last;
  ASSERT_TRUE(Json::Reader().parse(reinterpret_cast<const char*>(out),
                                   reinterpret_cast<const char*>(out) + retLen, last, true));
  EXPECT_EQ(stampText(records.back().bytes), last["更新时间"].asString());
  EXPECT_TRUE(last.isMember("环境温度")) << "mode 1 added the absent key";
}

}  // namespace
}  // namespace q816test
