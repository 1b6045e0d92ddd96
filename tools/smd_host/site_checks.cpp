/*
 * Walks the raw JSON of a site and gathers problems in a list instead of stopping at the first,
 * each with a path, a text and, where one applies, a pointer to the member. Those pointers lead
 * into the caller's JSON tree, so they hold only while that tree lives and stays unchanged. Values
 * of the wrong kind are mostly passed over. The record size found for a device's type decides
 * whether its signals and its mode are looked at, and the mode then selects between the threshold
 * table check and the rule file check. Only the rule file functions touch the disk; the others
 * need nothing but the tree.
 */
#include "tools/smd_host/site_checks.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <map>

#include <unistd.h>

#include "device/q816_305c2_data.h"
#include "generic_device/config/mode_setting.h"
#include "generic_device/config/rule_file.h"
#include "smdhost/runtime/host_settings.h"
#include "smdhost/runtime/known_members.h"
#include "smdhost/runtime/signal_decoder.h"
#include "tools/smd_host/site_config.h"

namespace smdhost {

namespace {

// The device types whose record layout this host knows: the signals of
// their devices are checked against the record's size, and their
// configurations against what the generic device's modes read from it.
struct KnownType {
  const char* type;
  std::size_t recordSize;
};

// Supporting another type takes a row here, but the mode checks then apply to it too, because they
// ask only whether the type has a row.
constexpr KnownType kKnownTypes[] = {
    {"q816_305c2", sizeof(Q816_305C2_Data_t)},
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Nine significant digits keep the text short: 54.60 prints as 54.6. The longest result, with sign
// and exponent, stays well within the 32 bytes.
std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

// Booleans and infinities are ruled out, so callers can compare and print the result of asDouble
// without further tests.
bool isNumber(const Json::Value& value) {
  return value.isNumeric() && !value.isBool() && std::isfinite(value.asDouble());
}

// The name of a "signals" key for a signal that has none: the nearest key
// suggested, if one is near.
std::string noSignalText(const std::string& key, const Json::Value& signals) {
  MemberNames keys;
  // getMemberNames throws on a value such as a text or a number, so without an object the list
  // stays empty and no name is suggested.
  if (signals.isObject()) keys = signals.getMemberNames();
  std::string text = quoted(key) + " has no \"signals\" entry, so the device never judges it";
  const std::string nearest = smd::runtime::nearestName(key, keys);
  if (!nearest.empty()) text += "; did you mean " + quoted(nearest) + "?";
  return text;
}

// The mode the generic device takes from its configuration: 1 unless
// "appSetting" → "b_mode" says otherwise; -1 when it cannot be read.
int modeOf(const Json::Value& device) {
  // A const lookup throws on a value that is neither object nor null, so callers must pass a
  // device that is an object.
  const Json::Value& config = device["config"];
  if (!config.isObject()) return 1;
  try {
    return q816::config::configuredMode(config).value_or(q816::config::kModeRuleFile);
  } catch (const std::exception&) {
    // -1 equals neither mode that the checks compare with, so a device with an unreadable mode
    // skips both mode checks.
    return -1;
  }
}

void checkThresholds(const Json::Value& device, const std::string& where,
                     std::vector<SiteProblem>& out) {
  const Json::Value& thresholds = device["thresholds"];
  if (!thresholds.isObject()) return;
  for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
    const Json::Value& rule = *it;
    if (!rule.isObject()) continue;
    const Json::Value& lower = rule["lower"];
    const Json::Value& upper = rule["upper"];
    // Written as "not below" so that equal limits are reported too: 50 and 50 fail, 48 and 56
    // pass. A rule with just one numeric limit has no order to check.
    if (isNumber(lower) && isNumber(upper) && !(lower.asDouble() < upper.asDouble())) {
      out.push_back({where + ".thresholds." + it.name(),
                     "\"lower\" " + number(lower.asDouble()) + " is not below \"upper\" " +
                         number(upper.asDouble()),
                     &lower});
    }
  }
}

void checkSignals(const Json::Value& device, const std::string& where, std::size_t recordSize,
                  std::vector<SiteProblem>& out) {
  const Json::Value& signals = device["signals"];
  if (!signals.isObject()) return;
  for (auto it = signals.begin(); it != signals.end(); ++it) {
    const Json::Value& spec = *it;
    if (!spec.isObject()) continue;
    const Json::Value& offset = spec["offset"];
    const Json::Value& type = spec["type"];
    smd::runtime::SignalType parsed{};
    // The order matters: the kind of the offset is settled before it is read as an integer, and
    // negative values are dropped before the unsigned cast below, which would turn them into huge
    // offsets.
    if (!offset.isInt64() || offset.isBool() || offset.asInt64() < 0 || !type.isString() ||
        !smd::runtime::parseSignalType(type.asString(), parsed)) {
      continue;
    }
    // Unsigned 64-bit arithmetic, so even the largest signed offset plus the size of a type cannot
    // wrap round to a small end.
    const auto end = static_cast<unsigned long long>(offset.asInt64()) +
                     smd::runtime::signalTypeSize(parsed);
    // The end is exclusive. With a 611-byte record, a 4-byte value at 607 ends at 611 and passes,
    // while one at 609 ends at 613 and is reported.
    if (end > recordSize) {
      out.push_back({where + ".signals." + it.name() + ".offset",
                     "a " + type.asString() + " at " + std::to_string(offset.asInt64()) +
                         " ends at byte " + std::to_string(end) + ", past the " +
                         std::to_string(recordSize) + "-byte record",
                     &offset});
    }
  }
}

// Mode 5 judges the signal object's member named by each entry's
// "SignalName"; only the host's "signals" fill that object.
void checkModeFive(const Json::Value& device, const std::string& where,
                   std::vector<SiteProblem>& out) {
  // Reached only when modeOf has read the threshold table mode from "config", so "config" is an
  // object here and the chained lookup cannot throw.
  const Json::Value& entries = device["config"]["thresholdSetting"];
  if (!entries.isObject()) return;
  const Json::Value& signals = device["signals"];
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // An entry that is no object has no name (and asking it for one throws).
    if (!it->isObject()) continue;
    const Json::Value& name = (*it)["SignalName"];
    if (!name.isString() || name.asString().empty()) continue;
    if (signals.isObject() && signals.isMember(name.asString())) continue;
    out.push_back({where + ".config.thresholdSetting." + it.name() + ".SignalName",
                   noSignalText(name.asString(), signals), &name});
  }
}

// The unknown members of `object`, reported under `prefix`.
void unknownIn(const Json::Value& object, const std::string& prefix, const MemberNames& known,
               std::vector<SiteProblem>& out) {
  for (const std::string& name : smd::runtime::unknownMembers(object, known)) {
    // The prefix is either empty or ends in a dot, so the name can be appended directly. The name
    // comes from the object itself, so the pointer leads to the real member.
    out.push_back({prefix + name, smd::runtime::unknownMemberText(name, known), &object[name]});
  }
}

}  // namespace

std::size_t knownRecordSize(const std::string& type) {
  for (const KnownType& known : kKnownTypes) {
    if (type == known.type) return known.recordSize;
  }
  // 0 can stand for an unknown type because sizeof is at least 1.
  return 0;
}

int configuredMode(const Json::Value& device) {
  const Json::Value& type = device["type"];
  return type.isString() && knownRecordSize(type.asString()) != 0 ? modeOf(device) : 0;
}

std::vector<SiteProblem> unknownSiteMembers(const Json::Value& root) {
  std::vector<SiteProblem> out;
  if (!root.isObject()) return out;
  unknownIn(root, "", siteMembers(), out);
  const Json::Value& devices = root["devices"];
  if (!devices.isArray()) return out;
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const Json::Value& device = devices[i];
    if (!device.isObject()) continue;
    const std::string where = "devices[" + std::to_string(i) + "].";
    unknownIn(device, where, deviceMembers(), out);
    for (const std::string& setting : smd::runtime::hostSettingsMembers()) {
      // A setting without a list of entry members gives nullptr, and the names inside its entries
      // are then left alone.
      const MemberNames* known = smd::runtime::hostSettingEntryMembers(setting);
      const Json::Value& entries = device[setting];
      if (known == nullptr || !entries.isObject()) continue;
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        // The reported path reads like devices[0].thresholds.dcVoltage.lowr for a misspelt limit.
        if (it->isObject()) unknownIn(*it, where + setting + "." + it.name() + ".", *known, out);
      }
    }
  }
  return out;
}

std::vector<SiteProblem> checkSite(const Json::Value& root) {
  std::vector<SiteProblem> out;
  const Json::Value& devices = root["devices"];
  if (!devices.isArray()) return out;
  // Maps each data id to the index of the first device that uses it.
  std::map<Json::Int64, Json::ArrayIndex> seen;
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const Json::Value& device = devices[i];
    if (!device.isObject()) continue;
    const std::string where = "devices[" + std::to_string(i) + "]";
    const Json::Value& dataId = device["dataId"];
    if (dataId.isInt64() && !dataId.isBool()) {
      // emplace keeps the entry already there, so with the same id on devices 0, 2 and 4, both 2
      // and 4 are reported as clashing with devices[0].
      const auto first = seen.emplace(dataId.asInt64(), i);
      if (!first.second) {
        out.push_back({where + ".dataId",
                       "data id " + std::to_string(dataId.asInt64()) + " is used twice (also " +
                           "devices[" + std::to_string(first.first->second) + "])",
                       &dataId});
      }
    }
    // Runs before the type is looked at, since the order of the limits does not depend on the
    // record layout.
    checkThresholds(device, where, out);
    const Json::Value& type = device["type"];
    const std::size_t recordSize = type.isString() ? knownRecordSize(type.asString()) : 0;
    if (recordSize == 0) continue;
    checkSignals(device, where, recordSize, out);
    if (modeOf(device) == q816::config::kModeThresholdTables) checkModeFive(device, where, out);
  }
  return out;
}

std::string ruleFilePath(const Json::Value& device, const std::string& workdir) {
  const Json::Value& dataId = device["dataId"];
  const Json::Value& type = device["type"];
  // The range test comes before the cast to 32 bits below; a larger id would otherwise be cut down
  // and could name another device's rule file.
  if (!dataId.isInt64() || dataId.isBool() || dataId.asInt64() < 0 ||
      dataId.asInt64() > 0xFFFFFFFFLL || !type.isString()) {
    return "";
  }
  // The order of the candidates is their priority. Dropping the leading "./" turns "./ini/a.ini"
  // under "/srv/site" into "/srv/site/ini/a.ini", and the slash is added only where the folder
  // does not end in one.
  for (const std::string& candidate : q816::config::ruleFileCandidates(
           static_cast<std::uint32_t>(dataId.asInt64()), type.asString())) {
    // "./ini/…" from the device's working directory.
    const std::string path = workdir + (workdir.empty() || workdir.back() != '/' ? "/" : "") +
                             candidate.substr(2);
    // Tests for existence alone: a file that exists but cannot be read still ends the search, and
    // later candidates are not tried.
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return "";
}

std::vector<SiteProblem> checkRuleFile(const Json::Value& device, std::size_t index,
                                       const std::string& workdir) {
  std::vector<SiteProblem> out;
  const Json::Value& type = device["type"];
  if (!type.isString() || knownRecordSize(type.asString()) == 0 ||
      modeOf(device) != q816::config::kModeRuleFile) {
    return out;
  }
  const std::string path = ruleFilePath(device, workdir);
  const std::string ini = ".ini";
  // Only a name ending in ".ini" is read on. The length test also covers the empty path of a
  // device without a rule file and keeps the subtraction from wrapping.
  if (path.size() < ini.size() || path.compare(path.size() - ini.size(), ini.size(), ini) != 0) {
    return out;
  }
  q816::config::RuleFile file;
  try {
    file = q816::config::readRuleFile(path);
  } catch (const std::exception&) {
    return out;
  }
  const Json::Value& signals = device["signals"];
  const std::string where = "devices[" + std::to_string(index) + "]";
  for (const auto& entry : file.ai) {
    if (signals.isObject() && signals.isMember(entry.first)) continue;
    // The key stands in the rule file and not in the site's JSON, so there is no member to point
    // at; the path names just the device and the text names the file.
    out.push_back({where,
                   "[AI] " + noSignalText(entry.first, signals) + " (rule file " + path + ")",
                   nullptr});
  }
  return out;
}

}  // namespace smdhost
