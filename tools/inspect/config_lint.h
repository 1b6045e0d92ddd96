// Checks a device configuration (a JSON object with "appSetting" and
// "thresholdSetting"), or a site file whose devices carry such objects,
// against what the device's configuration step does with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "tools/inspect/finding.h"

namespace q816inspect {

// A device of a site file that runs in mode 1 and so looks for a rule file:
// its data id, and the site's "workdir" as written ("." when the site names
// none), which smd-host takes relative to the site file's folder.
struct RuleFileLookup {
  std::uint32_t dataId;
  std::string workdir;
  Json::Value device;     // its entry in the site, for its "signals"
  std::size_t index = 0;  // in "devices"
  int line = 0;           // of the entry
};

// The findings for a configuration's text; `file` names it in each finding.
// The mode-1 devices of a site file go to `lookups`, if given.
std::vector<Finding> lintConfigText(const std::string& file, const std::string& text,
                                    std::vector<RuleFileLookup>* lookups = nullptr);

// Reads `path` as bytes and checks it, and for a site file also the rule
// file that each of its mode-1 devices would take from the site's working
// directory. An unreadable file goes to report.unreadable.
void lintConfigFile(const std::string& path, LintReport& report);

}  // namespace q816inspect
