// Control codes sent on request threads while the polling thread runs
// rounds. A control code takes the exchange: it must win over the poll
// sequence's next step (the round stays abandoned until the next
// RefreshStatus), and the control exchange's reply must never land in the
// record. Run under ThreadSanitizer; the loops are bounded counts, no timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/device_probe.h"
#include "tests/support/quiet_stdout.h"

namespace q816test {
namespace {

constexpr int kRounds = 3000;
constexpr int kControlCodes[] = {0x136, 0x140};
constexpr std::uint8_t kPollFill = 0x11;
constexpr std::uint8_t kControlFill = 0xCC;  // the control exchange's reply
constexpr std::size_t kAnswerBytes = 128;    // as long as the longest region

// One answer waiting on the line: the poll answer to a command just sent, or
// the reply to a control exchange with the round it was sent in.
struct Pending {
  bool control = false;
  int round = 0;
};

// A host that answers each command on the line at once and runs a control
// exchange for the codes the device passes on, whose reply comes back over
// the same line. Nothing is kept, so the run can be long.
class LineHost : public smd::testing::RecordingController {
 public:
  int sendBytes(SMDVDevice&, const unsigned char*, unsigned int length) override {
    push({false, 0});  // sent on the polling thread: an answer of the round under way
    return static_cast<int>(length);
  }
  int control(SMDVDevice&, int code, const void*, int, void* out, int outLen,
              int& retLen) override {
    if (code == 0x136 || code == 0x140) {
      // The round this control code was sent in, as its sender saw it.
      push({true, controlRound});
      return 0;
    }
    // A code the host does not serve: the device's result word stays.
    (void)out;
    (void)outLen;
    (void)retLen;
    return 0;
  }
  bool takeRecord(SMDVDevice&, int, const unsigned char*, unsigned int, bool) override {
    return true;
  }
  bool saveHistory(SMDVDevice&, const unsigned char*, unsigned int) override { return true; }

  void push(Pending answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    line_.push_back(answer);
  }
  bool pop(Pending& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line_.empty()) return false;
    answer = line_.front();
    line_.pop_front();
    return true;
  }
  void discardInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    line_.clear();
  }

  // The round under way; advanced once its RefreshStatus has returned.
  std::atomic<int> round{0};
  static thread_local int controlRound;

 private:
  std::mutex mutex_;
  std::deque<Pending> line_;
};

thread_local int LineHost::controlRound = 0;

bool isControlCode(int step) { return step == 0x136 || step == 0x140; }

TEST(ControlDuringRounds, ControlCodesWinAndTheirRepliesNeverReachTheRecord) {
  QuietStdout quiet;
  auto host = std::make_shared<LineHost>();
  auto device = DeviceProbe::make(host);

  std::atomic<bool> done{false};
  // The latest round in which a control code took the exchange and returned.
  std::atomic<int> controlledRound{0};
  int completed = 0;
  int abandoned = 0;
  int controlReplyInRecord = 0;
  int stepAfterControl = 0;  // rounds whose step was not the control code
  int firstBadStep = 0;

  const std::vector<std::uint8_t> pollAnswer(kAnswerBytes, kPollFill);
  const std::vector<std::uint8_t> controlAnswer(kAnswerBytes, kControlFill);
  std::thread polling([&] {
    for (int k = 1; k <= kRounds; ++k) {
      host->discardInput();
      device->RefreshStatus();
      host->round.store(k);
      Pending answer;
      int result = 1;
      while (result == 1) {
        if (!host->pop(answer)) {
          // Nothing more on the line: the control exchange took it.
          device->exchangeTimedOut();
          break;
        }
        // Input from an earlier round is what discardInput would have
        // dropped on a real line.
        if (answer.control && answer.round != k) continue;
        const auto& bytes = answer.control ? controlAnswer : pollAnswer;
        result = device->deliverResponse(static_cast<std::uint16_t>(2 * bytes.size()),
                                         bytes.data(), bytes.size());
      }
      (result == 0 ? completed : abandoned)++;
      const auto* record = reinterpret_cast<const std::uint8_t*>(&device->data_);
      for (std::size_t i = 4; i < 604; ++i) {
        if (record[i] == kControlFill) {
          ++controlReplyInRecord;
          break;
        }
      }
      if (controlledRound.load() == k) {
        const int step = device->pollStep_.load();
        if (!isControlCode(step)) {
          if (stepAfterControl++ == 0) firstBadStep = step;
        }
      }
    }
    done.store(true);
  });

  std::vector<std::thread> requests;
  std::atomic<int> badResultWord{0};
  for (int code : kControlCodes) {
    requests.emplace_back([&, code] {
      char out[16];
      while (!done.load()) {
        const int k = host->round.load();
        LineHost::controlRound = k;
        int retLen = 0;
        device->DeviceIoControl(code, "{}", 2, out, sizeof out, retLen);
        if (host->round.load() == k) {
          int expected = controlledRound.load();
          while (expected < k && !controlledRound.compare_exchange_weak(expected, k)) {
          }
        }
        std::this_thread::yield();
      }
    });
  }
  requests.emplace_back([&] {
    // A code passed on reports controlResult_ while the control codes write it.
    while (!done.load()) {
      unsigned char out[16];
      int retLen = 0;
      device->DeviceIoControl(0x999, nullptr, 0, out, sizeof out, retLen);
      std::int32_t word = 0;
      std::memcpy(&word, out, sizeof word);
      if (retLen != 4 || word != -1) badResultWord.fetch_add(1);
    }
  });
  polling.join();
  for (auto& thread : requests) thread.join();

  EXPECT_EQ(kRounds, completed + abandoned);
  EXPECT_EQ(0, controlReplyInRecord) << "a control reply was copied into the record";
  EXPECT_EQ(0, stepAfterControl) << "the poll sequence overwrote a control code with step "
                                 << firstBadStep;
  EXPECT_EQ(0, badResultWord.load());
}

}  // namespace
}  // namespace q816test
