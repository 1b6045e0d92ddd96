/*
 * Turns the JSON settings of a device into HostSettings and copies part of them onto a live
 * device. parseHostSettings runs the section readers in turn; they share a Reader, which checks
 * values and words the error with the path of the offending member. The first failure stops the
 * parse, and absent sections are accepted as empty. applyHostTables is a separate, later step that
 * handles the reports, levels and values, but not the signals and thresholds.
 */
#include "smdhost/runtime/host_settings.h"

#include <cmath>
#include <limits>
#include <utility>

#include "smdhost/runtime/known_members.h"

namespace smd::runtime {

namespace {

// The members each of the host's settings may have; any other is refused,
// naming the nearest of these. A new member goes into its table here,
// together with the lines that read it below.
const MemberNames kDeviceMembers = {"signals", "thresholds", "reports", "signalLevels",
                                    "signalValues"};
// "offset" and "type" are required by readSignals; the others may be left out.
const MemberNames kSignalMembers = {"offset", "type", "scale", "name", "unit"};
// readThresholds wants at least one of "upper" and "lower"; the others are optional.
const MemberNames kThresholdMembers = {"upper", "lower", "hysteresis", "level"};
const MemberNames kReportMembers = {"change", "percent", "periodMinutes"};

// Checks single JSON values and reports what is wrong with them. The checks return true on success
// and otherwise the false that fail() gives, so callers can chain them or return at once.
class Reader {
 public:
  Reader(std::string where, std::string& error) : where_(std::move(where)), error_(error) {}

  // Returns false so that a caller can write "return fail(...)". With where_ "devices.7" and path
  // "signals.temp.offset", the message starts with "devices.7.signals.temp.offset: ".
  bool fail(const std::string& path, const std::string& what) {
    error_ = where_ + "." + path + ": " + what;
    return false;
  }
  bool object(const Json::Value& value, const std::string& path) {
    return value.isObject() || fail(path, "must be an object");
  }
  // An object whose members all are in `known`.
  bool entry(const Json::Value& value, const std::string& path, const MemberNames& known) {
    if (!object(value, path)) return false;
    const std::vector<std::string> unknown = unknownMembers(value, known);
    // Names just the first unknown member; further ones show up once that one is corrected.
    return unknown.empty() ||
           fail(path + "." + unknown.front(), unknownMemberText(unknown.front(), known));
  }
  bool number(const Json::Value& value, const std::string& path, double& out) {
    // The explicit test for booleans keeps true from passing as 1. An absent member arrives as
    // null and is refused here too.
    if (!value.isNumeric() || value.isBool()) return fail(path, "must be a number");
    out = value.asDouble();
    return std::isfinite(out) || fail(path, "must be finite");
  }
  // A number the device keeps as a float: one beyond float's range would
  // turn infinite there.
  bool single(const Json::Value& value, const std::string& path, float& out) {
    double number = 0.0;
    // The local variable hides the method of the same name, hence this->.
    if (!this->number(value, path, number)) return false;
    // Tested while still a double: converting a value such as 1e39 to float would be undefined.
    if (std::fabs(number) > std::numeric_limits<float>::max()) {
      return fail(path, "must lie within ±3.4e38");
    }
    out = static_cast<float>(number);
    return true;
  }
  // Both bounds are inclusive. A whole number written as 3.0 counts as an integer, 3.5 does not.
  // isInt64() is asked before asInt64(), which throws on a value that does not fit.
  bool integer(const Json::Value& value, const std::string& path, long long low, long long high,
               long long& out) {
    if (!value.isIntegral() || value.isBool()) return fail(path, "must be an integer");
    // A whole number past the 64-bit range is out of any range here.
    if (!value.isInt64() || value.asInt64() < low || value.asInt64() > high) {
      return fail(path, "must lie in " + std::to_string(low) + " … " + std::to_string(high));
    }
    out = value.asInt64();
    return true;
  }

 private:
  std::string where_;
  // The caller's string, which must outlive the Reader. It is written by fail() alone, so a
  // successful parse leaves it as it was.
  std::string& error_;
};

bool readSignals(Reader& r, const Json::Value& members, HostSettings& out) {
  // A section that is absent or null is no error and adds nothing; the other section readers treat
  // it the same way.
  if (members.isNull()) return true;
  if (!r.object(members, "signals")) return false;
  for (const std::string& key : members.getMemberNames()) {
    const std::string path = "signals." + key;
    const Json::Value& spec = members[key];
    if (!r.entry(spec, path, kSignalMembers)) return false;
    SignalDefinition definition;
    definition.key = key;
    long long offset = 0;
    // Indexing a const value with a missing key yields null, so a signal without "offset" fails
    // here with "must be an integer".
    if (!r.integer(spec["offset"], path + ".offset", 0, 0xFFFF, offset)) return false;
    definition.offset = static_cast<std::size_t>(offset);
    const Json::Value& type = spec["type"];
    // isString() goes first because asString() throws on an object or array. A missing type ends
    // in the same message as an unknown one.
    if (!type.isString() || !parseSignalType(type.asString(), definition.type)) {
      return r.fail(path + ".type", "must be one of u8, u16le, s16le, u32le, f32le");
    }
    if (spec.isMember("scale") && !r.number(spec["scale"], path + ".scale", definition.scale)) {
      return false;
    }
    // Pairs the optional text members with the fields they fill; a member that is absent leaves
    // its field at the default.
    for (auto [member, into] : {std::pair{"name", &definition.name}, {"unit", &definition.unit}}) {
      if (!spec.isMember(member)) continue;
      if (!spec[member].isString()) return r.fail(path + "." + member, "must be a string");
      *into = spec[member].asString();
    }
    out.signals.push_back(definition);
  }
  return true;
}

bool readThresholds(Reader& r, const Json::Value& members, HostSettings& out) {
  if (members.isNull()) return true;
  if (!r.object(members, "thresholds")) return false;
  for (const std::string& id : members.getMemberNames()) {
    const std::string path = "thresholds." + id;
    const Json::Value& spec = members[id];
    if (!r.entry(spec, path, kThresholdMembers)) return false;
    HostThresholdRule rule;
    rule.signalId = id;
    if (spec.isMember("upper")) {
      // The flag is what tells a limit of 0 from no limit at all.
      rule.hasUpper = true;
      if (!r.number(spec["upper"], path + ".upper", rule.upper)) return false;
    }
    if (spec.isMember("lower")) {
      rule.hasLower = true;
      if (!r.number(spec["lower"], path + ".lower", rule.lower)) return false;
    }
    // An entry with just a hysteresis or a level has nothing to compare against, so it is refused.
    if (!rule.hasUpper && !rule.hasLower) return r.fail(path, "needs \"upper\" or \"lower\"");
    if (spec.isMember("hysteresis")) {
      if (!r.number(spec["hysteresis"], path + ".hysteresis", rule.hysteresis)) return false;
      // Zero is allowed.
      if (rule.hysteresis < 0) return r.fail(path + ".hysteresis", "must not be negative");
    }
    if (spec.isMember("level")) {
      long long level = 0;
      if (!r.integer(spec["level"], path + ".level", 0, 255, level)) return false;
      rule.level = static_cast<int>(level);
    }
    out.thresholds.push_back(rule);
  }
  return true;
}

bool readReports(Reader& r, const Json::Value& members, HostSettings& out) {
  if (members.isNull()) return true;
  if (!r.object(members, "reports")) return false;
  for (const std::string& id : members.getMemberNames()) {
    const std::string path = "reports." + id;
    const Json::Value& spec = members[id];
    if (!r.entry(spec, path, kReportMembers)) return false;
    SMDVDevice::BAOSetting setting;
    if (spec.isMember("change")) {
      if (!r.single(spec["change"], path + ".change", setting.changeDelta)) return false;
      // Presence of the member switches the condition on, even with a value of 0. An entry with no
      // members is still stored, with the defaults of BAOSetting.
      setting.changeEnabled = true;
    }
    if (spec.isMember("percent")) {
      if (!r.single(spec["percent"], path + ".percent", setting.changePercent)) return false;
      setting.percentEnabled = true;
    }
    if (spec.isMember("periodMinutes")) {
      if (!r.single(spec["periodMinutes"], path + ".periodMinutes", setting.periodMinutes)) {
        return false;
      }
      setting.periodEnabled = true;
    }
    out.reports[id] = setting;
  }
  return true;
}

// Reads two flat maps from name to number. Unlike the other sections, their entries are plain
// values without members, so there is no table of known names to check.
bool readTables(Reader& r, const Json::Value& levels, const Json::Value& values,
                HostSettings& out) {
  if (!levels.isNull()) {
    if (!r.object(levels, "signalLevels")) return false;
    for (const std::string& name : levels.getMemberNames()) {
      long long level = 0;
      // Limiting the range to int makes the cast below lossless; 3000000000 is refused where int
      // has 32 bits.
      if (!r.integer(levels[name], "signalLevels." + name, std::numeric_limits<int>::min(),
                     std::numeric_limits<int>::max(), level)) {
        return false;
      }
      out.signalLevels[name] = static_cast<int>(level);
    }
  }
  if (!values.isNull()) {
    if (!r.object(values, "signalValues")) return false;
    for (const std::string& name : values.getMemberNames()) {
      float value = 0.0f;
      if (!r.single(values[name], "signalValues." + name, value)) return false;
      out.signalValues[name] = value;
    }
  }
  return true;
}

}  // namespace

const MemberNames& hostSettingsMembers() { return kDeviceMembers; }

// Gives nullptr for "signalLevels" and "signalValues", whose entries are plain numbers, as well as
// for names that are no setting. Callers must check for it.
const MemberNames* hostSettingEntryMembers(const std::string& name) {
  if (name == "signals") return &kSignalMembers;
  if (name == "thresholds") return &kThresholdMembers;
  if (name == "reports") return &kReportMembers;
  return nullptr;
}

// `device` must be an object or null, as JsonCpp throws when another kind of value is indexed by
// name. `out` is cleared first, and after a failure it holds whatever was read up to that point,
// so use it only when this returns true.
bool parseHostSettings(const Json::Value& device, const std::string& where, HostSettings& out,
                       std::string& error) {
  out = HostSettings{};
  Reader r(where, error);
  // The && chain keeps the first error: no later reader runs that could overwrite it.
  return readSignals(r, device["signals"], out) && readThresholds(r, device["thresholds"], out) &&
         readReports(r, device["reports"], out) &&
         readTables(r, device["signalLevels"], device["signalValues"], out);
}

// Replaces the device's tables as a whole, so a report, level or value missing from the settings
// disappears from the device.
void applyHostTables(SMDVDevice& device, const HostSettings& settings) {
  // Built aside because the old entries are still needed for the lookup below; the swap then puts
  // the finished map in place.
  std::map<std::string, SMDVDevice::BAOSetting> next;
  for (const auto& [id, setting] : settings.reports) {
    SMDVDevice::BAOSetting merged = setting;
    const auto old = device.aoSettings().find(id);
    if (old != device.aoSettings().end()) {
      // The last report's time and value belong to the running device, not to the settings.
      // Without carrying them over, applying settings again would reset them for reports that
      // stay.
      merged.lastReportTime = old->second.lastReportTime;
      merged.lastReportValue = old->second.lastReportValue;
    }
    next[id] = merged;
  }
  device.aoSettings().swap(next);
  device.signalLevels() = settings.signalLevels;
  device.signalValues() = settings.signalValues;
}

}  // namespace smd::runtime
