// Checks an INI rule file against what the device does with it: which
// sections it needs, which alarm names it knows, how it splits values, and
// which lines make its INI reader give up on the whole file.
#pragma once

#include <string>
#include <vector>

#include "tools/inspect/finding.h"

namespace q816inspect {

// The findings for a rule file's contents; `file` names it in each finding.
std::vector<Finding> lintRuleText(const std::string& file, const std::string& text);

// Reads `path` as bytes and checks it; an unreadable file goes to
// report.unreadable.
void lintRuleFile(const std::string& path, LintReport& report);

// The one of the forty alarm names nearest to `name` (edit distance on code
// points; the earlier row wins a tie).
std::string nearestAlarmName(const std::string& name, std::size_t* distance = nullptr);

}  // namespace q816inspect
