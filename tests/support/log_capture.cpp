/*
 * Takes over the process's standard output through GoogleTest's capture when made. The first
 * text() call ends the capture and keeps the string for later calls. lines() and the destructor
 * both go through text().
 */
#include "tests/support/log_capture.h"

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

namespace q816test {

LogCapture::LogCapture() {
  std::cout.flush();
  testing::internal::CaptureStdout();
}

LogCapture::~LogCapture() { text(); }

const std::string& LogCapture::text() {
  if (active_) {
    std::cout.flush();
    text_ = testing::internal::GetCapturedStdout();
    active_ = false;
  }
  return text_;
}

std::vector<std::string> LogCapture::lines() {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

}  // namespace q816test
