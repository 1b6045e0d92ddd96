// Captures what the device writes to standard output (its diagnostics), as
// lines without their line ends.
#pragma once

#include <string>
#include <vector>

namespace q816test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing (once) and returns everything written since the start.
  const std::string& text();
  std::vector<std::string> lines();

 private:
  bool active_ = true;
  std::string text_;
};

}  // namespace q816test
