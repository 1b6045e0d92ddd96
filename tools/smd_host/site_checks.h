// Checks across the members of a site configuration, which no member read
// alone can make: data ids used twice, limits in the wrong order, signals
// that lie outside the device's record, and signals a device judges that the
// host never fills in. smd-host refuses a site with any of these problems;
// `q816-inspect lint` reports them all as findings.
//
// The checks read the raw JSON and skip what has the wrong type, so that
// they also run over a file that the loader would refuse for other reasons.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

namespace smdhost {

struct SiteProblem {
  std::string path;                 // "devices[0].signals.dcVoltage.offset"
  std::string what;                 // "ends at byte 613, past the 611-byte record"
  const Json::Value* at = nullptr;  // the member concerned (its place in the text)
};

// Every member of the site, of its devices and of their host settings
// entries that the loader does not know, each with the nearest known name.
std::vector<SiteProblem> unknownSiteMembers(const Json::Value& root);

// The problems inside the file: repeated data ids; for every device its host
// thresholds ("lower" below "upper"), and, for a device type whose record
// this host knows, its signals (each within the record) and in mode 5 the
// "SignalName" of each threshold entry (a "signals" key).
std::vector<SiteProblem> checkSite(const Json::Value& root);

// Mode 1: the rule file that device `index` of the site takes from
// `workdir` (absolute): every [AI] key must be a "signals" key. A device
// whose rule file is missing or unreadable gives no problem here: the device
// itself tells of it when it is configured.
std::vector<SiteProblem> checkRuleFile(const Json::Value& device, std::size_t index,
                                       const std::string& workdir);

// The rule file that device takes from `workdir` (absolute): the first of
// its candidates that exists, "" when none does.
std::string ruleFilePath(const Json::Value& device, const std::string& workdir);

// The mode a device of a known type takes from its "config" (1 without one);
// 0 for a device of another type, -1 when "b_mode" cannot be read.
int configuredMode(const Json::Value& device);

// The size of the record of a device type this host knows; 0 for another.
std::size_t knownRecordSize(const std::string& type);

}  // namespace smdhost
