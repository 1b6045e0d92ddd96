// Keeps a test's standard output (the device's diagnostics) out of the
// report while the test passes; a failing test gets it back in full, the
// failure messages written meanwhile included.
#pragma once

#include <iostream>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace q816test {

class QuietStdout {
 public:
  QuietStdout() = default;
  ~QuietStdout() {
    const std::string& text = capture_.text();
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr || test->result()->Failed()) {
      std::cout << text << std::flush;
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

  LogCapture& capture() { return capture_; }

 private:
  LogCapture capture_;
};

}  // namespace q816test
