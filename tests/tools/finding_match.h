// What the lint tables compare: a finding at a file, line and key whose
// message holds a given text, and the findings written out for a failure.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/inspect/finding.h"

namespace inspecttest {

inline std::string describe(const std::vector<q816inspect::Finding>& findings) {
  std::string out;
  for (const q816inspect::Finding& f : findings) out += "  " + q816inspect::formatFinding(f) + "\n";
  return out;
}

inline testing::AssertionResult hasFinding(const std::vector<q816inspect::Finding>& findings,
                                           const std::string& file, int line,
                                           const std::string& key, const std::string& message) {
  for (const q816inspect::Finding& f : findings) {
    if (f.file == file && f.line == line && f.key == key &&
        f.message.find(message) != std::string::npos) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure() << "want " << file << " line " << line << ", key " << key
                                     << ": " << message << "\ngot:\n" << describe(findings);
}

}  // namespace inspecttest
