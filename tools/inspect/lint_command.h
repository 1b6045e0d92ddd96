// The lint subcommand, callable in-process.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace q816inspect {

struct LintOptions {
  std::vector<std::string> ruleFiles;
  std::vector<std::string> configs;
  std::string workdir;  // empty: no working directory to check
  std::uint32_t dataId = 0;
};

// Findings to `out`, unreadable inputs to `err`; returns the exit status:
// 0 clean, 1 findings, 2 an input unreadable.
int runLint(const LintOptions& options, std::ostream& out, std::ostream& err);

}  // namespace q816inspect
