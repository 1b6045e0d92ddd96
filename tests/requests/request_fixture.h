// A device wired to a recording host, with the wall clock in the test's hand
// and helpers that call DeviceIoControl with buffers the test can inspect.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "smdhost/testing/recording_controller.h"
#include "tests/support/device_probe.h"
#include "tests/support/quiet_stdout.h"
#include "tests/support/wall_clock.h"

namespace q816test {

// 2024-03-07 09:04:05 UTC; the suites run with TZ=UTC0.
constexpr std::time_t kMarch7 = 1709802245;

// Fills reply buffers so that a byte the device did not write stands out.
constexpr unsigned char kUntouched = 0xEE;
constexpr int kRetLenUntouched = -12345;

struct Reply {
  int result = 0;
  int retLen = kRetLenUntouched;
  std::vector<unsigned char> out;  // the whole buffer, as the device left it

  std::string text() const {
    return retLen < 0 ? std::string() : std::string(out.begin(), out.begin() + retLen);
  }
  bool untouched() const {
    for (unsigned char byte : out) {
      if (byte != kUntouched) return false;
    }
    return true;
  }
};

class RequestTest : public testing::Test {
 protected:
  // The host hands back a kept record: RoundDone runs and stamps it with the
  // clock's time, as after a poll round.
  void completeRound() {
    const std::vector<unsigned char> copy(611, 0x5A);
    ASSERT_TRUE(device_->LoadFromCache(copy.data(), 611));
  }

  // One request with an input text and a reply buffer of outLen bytes.
  Reply call(int code, const std::string& input, int outLen) {
    return call(code, input.data(), static_cast<int>(input.size()), outLen);
  }
  Reply call(int code, const void* in, int inLen, int outLen) {
    Reply reply;
    reply.out.assign(outLen > 0 ? static_cast<std::size_t>(outLen) : 0, kUntouched);
    reply.result =
        device_->DeviceIoControl(code, in, inLen, reply.out.data(), outLen, reply.retLen);
    return reply;
  }

  QuietStdout quiet_;  // every request writes a log line
  // In place from construction to destruction, the previous clock restored.
  WallClock clock_{kMarch7};
  std::shared_ptr<smd::testing::RecordingController> host_ = std::make_shared<smd::testing::RecordingController>();
  std::unique_ptr<DeviceProbe> device_ = DeviceProbe::make(host_);
};

}  // namespace q816test
