// What lint reports: one finding per problem, each tied to a file, a line
// (0 when the problem is the file as a whole) and the key it is about.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace q816inspect {

struct Finding {
  std::string file;
  int line = 0;
  std::string key;  // "[ALARM] \"门禁告警\"", "devices[0].appSetting.b_mode", …
  std::string message;
};

// One line: FILE:LINE: KEY: MESSAGE, leaving out what is empty or 0.
std::string formatFinding(const Finding& finding);

// Everything one lint run learnt. An input that could not be read at all is
// not a finding about its contents: it is kept apart and decides the exit
// status.
struct LintReport {
  std::vector<Finding> findings;
  std::vector<std::string> unreadable;  // one line each, naming the input

  void add(Finding finding) { findings.push_back(std::move(finding)); }
  void cannotRead(const std::string& input, const std::string& why);

  // 0 clean, 1 findings, 2 some input unreadable.
  int exitStatus() const;
  void print(std::ostream& out, std::ostream& err) const;
};

}  // namespace q816inspect
