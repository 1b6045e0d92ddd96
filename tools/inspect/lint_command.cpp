/*
 * Runs the requested checks on rule files, then configurations, then a working directory if one is
 * named, collecting everything in one report that is printed once and sets the exit status.
 */
#include "tools/inspect/lint_command.h"

#include "tools/inspect/config_lint.h"
#include "tools/inspect/finding.h"
#include "tools/inspect/rule_file_lint.h"
#include "tools/inspect/rule_file_search.h"

namespace q816inspect {

int runLint(const LintOptions& options, std::ostream& out, std::ostream& err) {
  LintReport report;
  for (const std::string& path : options.ruleFiles) lintRuleFile(path, report);
  for (const std::string& path : options.configs) lintConfigFile(path, report);
  if (!options.workdir.empty()) lintWorkdir(options.workdir, options.dataId, report);
  report.print(out, err);
  return report.exitStatus();
}

}  // namespace q816inspect
