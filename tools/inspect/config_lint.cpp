#include "tools/inspect/config_lint.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "tools/inspect/read_file.h"
#include "tools/inspect/rule_file_search.h"
#include "tools/inspect/text_util.h"
#include "tools/json_text.h"
#include "smdhost/runtime/mqtt_settings.h"
#include "tools/smd_host/site_checks.h"

namespace q816inspect {
namespace {

// One limit of a threshold entry: its three members and whether the device
// checks it as an upper (value rises to the threshold) or a lower limit.
struct Limit {
  const char* label;
  const char* value;
  const char* recovery;
  const char* level;
  bool upper;
};

constexpr Limit kLimits[] = {
    {"upper limit 1", "UpValue", "UpReconverValue", "UpAlarmLevel", true},
    {"upper limit 2", "Up2Value", "Up2ReconverValue", "Up2AlarmLevel", true},
    {"lower limit 1", "LowValue", "LowReconverValue", "LowAlarmLevel", false},
    {"lower limit 2", "Low2Value", "Low2ReconverValue", "Low2AlarmLevel", false},
};

// The members that mode 3 writes into its log line, in its order.
constexpr const char* kModeThreeMembers[] = {"NMAlarmID", "ID", "SignalNumber"};

// Present means: there, and not null. The device treats both alike.
const Json::Value* member(const Json::Value& object, const char* name) {
  const Json::Value* value = object.find(name, name + std::char_traits<char>::length(name));
  return value != nullptr && !value->isNull() ? value : nullptr;
}

// Arrays and objects have no text form; reading one as text throws.
bool hasText(const Json::Value& value) { return !value.isArray() && !value.isObject(); }

const char* kindOf(const Json::Value& value) { return value.isArray() ? "an array" : "an object"; }

bool holdsValues(const Json::Value& value) { return value.isArray() || value.isObject(); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool onlyBlanks(const char* text) {
  while (*text != '\0' && isBlank(*text)) ++text;
  return *text == '\0';
}

std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

// A text read the way the device reads it, with strtol, and whether that
// used the whole text (blanks around it aside) and fits a 32-bit int.
struct Integer {
  long value;
  bool whole;
};

Integer readInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  const bool inRange = errno != ERANGE && value >= std::numeric_limits<int>::min() &&
                       value <= std::numeric_limits<int>::max();
  return Integer{value, end != begin && onlyBlanks(end) && inRange};
}

struct Real {
  float value;
  bool whole;
};

// The device rounds what strtod finds to a 32-bit float.
Real readReal(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  return Real{static_cast<float>(value), end != begin && onlyBlanks(end) && !std::isnan(value)};
}

bool isPlainName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string child(const std::string& path, const std::string& name) {
  const std::string part = isPlainName(name) ? name : visible(name);
  return path.empty() ? part : path + "." + part;
}

class ConfigChecker {
 public:
  ConfigChecker(const std::string& file, const std::string& text, std::vector<Finding>& out)
      : file_(file), text_(text), out_(out) {}

  bool isDevice(const Json::Value& value) const {
    return value.isObject() && (value.isMember("appSetting") || value.isMember("thresholdSetting"));
  }

  // smd-host's site file: {"workdir": …, "devices": [{"dataId": …, "type": …,
  // "config": {…}}, …]}. Devices of another type are not this device's
  // business; a device without "config" runs in mode 1 all the same.
  bool isSite(const Json::Value& root) const {
    return root.isObject() && !isDevice(root) && root["devices"].isArray();
  }

  void site(const Json::Value& root, std::vector<RuleFileLookup>* lookups) {
    const Json::Value& workdir = root["workdir"];
    const std::string dir = workdir.isString() && !workdir.asString().empty() ? workdir.asString() : ".";
    const Json::Value& devices = root["devices"];
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
      const Json::Value& device = devices[i];
      if (!device.isObject()) continue;
      const Json::Value& type = device["type"];
      if (type.isString() && type.asString() != kDeviceType) continue;
      ++devices_;
      const std::string path = "devices[" + std::to_string(i) + "].config";
      const Json::Value& config = device["config"];
      const int mode = config.isObject() ? checkDevice(config, path) : 1;
      const Json::Value& dataId = device["dataId"];
      if (mode == 1 && lookups != nullptr && dataId.isInt64() && !dataId.isBool() &&
          dataId.asInt64() >= 0 && dataId.asInt64() <= 0xFFFFFFFFLL) {
        lookups->push_back(RuleFileLookup{static_cast<std::uint32_t>(dataId.asInt64()), dir,
                                          device, i, lineOf(device)});
      }
    }
  }

  // A device configuration is an object with "appSetting" or
  // "thresholdSetting"; anything else is searched for such objects, so a
  // site file of any shape is checked device by device.
  // A path is built only for what can hold a device: a number or a text in
  // a long list costs nothing.
  void walk(const Json::Value& value, const std::string& path) {
    if (value.isObject()) {
      if (isDevice(value)) {
        ++devices_;
        checkDevice(value, path);
        return;
      }
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (holdsValues(*it)) walk(*it, child(path, it.name()));
      }
    } else if (value.isArray()) {
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (holdsValues(value[i])) walk(value[i], path + "[" + std::to_string(i) + "]");
      }
    }
  }

  int devices() const { return devices_; }

  void add(int line, std::string key, std::string message) {
    out_.push_back(Finding{file_, line, std::move(key), std::move(message)});
  }

  int lineOf(const Json::Value& value) const {
    const std::ptrdiff_t offset = value.getOffsetStart();
    if (offset < 0 || static_cast<std::size_t>(offset) > text_.size()) return 0;
    // Where the lines break, found once for all the findings of the text.
    if (!breaksFound_) {
      for (std::size_t at = text_.find('\n'); at != std::string::npos; at = text_.find('\n', at + 1)) {
        breaks_.push_back(at);
      }
      breaksFound_ = true;
    }
    const auto before = std::lower_bound(breaks_.begin(), breaks_.end(),
                                         static_cast<std::size_t>(offset));
    return 1 + static_cast<int>(before - breaks_.begin());
  }

 private:
  // Returns the mode the device ends up in.
  int checkDevice(const Json::Value& device, const std::string& path) {
    int mode = 1;  // a new device starts in mode 1 and keeps it without "b_mode"
    if (const Json::Value* app = member(device, "appSetting")) {
      const std::string key = child(path, "appSetting");
      if (!app->isObject()) {
        add(lineOf(*app), key, "not an object; the device does not read \"b_mode\" from it");
      } else if (const Json::Value* bMode = member(*app, "b_mode")) {
        mode = checkMode(*bMode, child(key, "b_mode"));
      }
    }
    if (const Json::Value* thresholds = member(device, "thresholdSetting")) {
      const std::string key = child(path, "thresholdSetting");
      if (!thresholds->isObject()) {
        add(lineOf(*thresholds), key,
            "not an object; the device takes no threshold entry from it");
        return mode;
      }
      for (const std::string& name : thresholds->getMemberNames()) {
        checkEntry((*thresholds)[name], child(key, name), mode);
      }
    }
    return mode;
  }

  int checkMode(const Json::Value& bMode, const std::string& key) {
    const int line = lineOf(bMode);
    if (!hasText(bMode)) {
      add(line, key, std::string("is ") + kindOf(bMode) +
                         ", not a number; the device's InitSetting stops with a JSON error");
      return -1;
    }
    const std::string text = bMode.asString();
    const Integer mode = readInteger(text);
    if (!mode.whole) {
      add(line, key, visible(text) + " is not a whole number; the device reads mode " +
                         std::to_string(mode.value));
    }
    const int value = static_cast<int>(mode.value);
    if (value != 1 && value != 3 && value != 5) {
      add(line, key, "mode " + std::to_string(mode.value) +
                         " has no meaning; the device loads and evaluates nothing for it (modes "
                         "are 1 rule file, 3 entries logged, 5 threshold tables)");
    }
    return value;
  }

  void checkEntry(const Json::Value& entry, const std::string& key, int mode) {
    if (!entry.isObject()) {
      add(lineOf(entry), key, "not an object; the device skips it");
      return;
    }
    // Mode 3 only logs its three identification members; the limits are
    // what mode 5 loads, and they are checked in every other mode too, as a
    // configuration is likely to be switched to 5.
    if (mode == 3) {
      checkModeThree(entry, key);
      return;
    }
    const bool id = checkName(entry, "ID", key);
    const bool name = checkName(entry, "SignalName", key);
    if (!id || !name) return;
    for (const Limit& limit : kLimits) checkLimit(entry, limit, key);
  }

  // "ID" and "SignalName" must give a non-empty text, or the entry is skipped.
  bool checkName(const Json::Value& entry, const char* name, const std::string& key) {
    const Json::Value* value = member(entry, name);
    if (value == nullptr) {
      add(lineOf(entry), child(key, name), "missing; the device skips the whole entry");
      return false;
    }
    if (!hasText(*value)) {
      add(lineOf(*value), child(key, name),
          std::string("is ") + kindOf(*value) +
              "; the device's InitSetting stops with a JSON error when it reads it");
      return false;
    }
    if (value->asString().empty()) {
      add(lineOf(*value), child(key, name), "empty; the device skips the whole entry");
      return false;
    }
    return true;
  }

  void checkModeThree(const Json::Value& entry, const std::string& key) {
    for (const char* name : kModeThreeMembers) {
      const Json::Value* value = member(entry, name);
      if (value == nullptr) {
        add(lineOf(entry), child(key, name),
            std::string("missing; in mode 3 the device logs \"<data id> ") + name +
                " is missing\" and leaves its part of the entry's log line empty");
      } else if (!hasText(*value)) {
        add(lineOf(*value), child(key, name),
            std::string("is ") + kindOf(*value) +
                "; in mode 3 the device's InitSetting stops with a JSON error when it reads it");
      }
    }
  }

  // In the device's order: all three present, then each text taken and
  // tested for emptiness, value first; only a complete limit is loaded.
  void checkLimit(const Json::Value& entry, const Limit& limit, const std::string& key) {
    const char* names[] = {limit.value, limit.recovery, limit.level};
    const Json::Value* values[3];
    std::string absent;
    int present = 0;
    for (int i = 0; i < 3; ++i) {
      values[i] = member(entry, names[i]);
      if (values[i] != nullptr) {
        ++present;
      } else {
        absent += std::string(absent.empty() ? "" : ", ") + "\"" + names[i] + "\"";
      }
    }
    if (present == 0) return;
    if (present < 3) {
      add(lineOf(entry), key,
          std::string(limit.label) + " incomplete, " + absent +
              " missing; the device does not load this limit");
      return;
    }
    std::string texts[3];
    for (int i = 0; i < 3; ++i) {
      const std::string memberKey = child(key, names[i]);
      if (!hasText(*values[i])) {
        add(lineOf(*values[i]), memberKey,
            std::string("is ") + kindOf(*values[i]) +
                "; the device's InitSetting stops with a JSON error when it reads it");
        return;
      }
      texts[i] = values[i]->asString();
      if (texts[i].empty()) {
        add(lineOf(*values[i]), memberKey,
            std::string("empty, so ") + limit.label + " is incomplete; the device does not "
                                                     "load this limit");
        return;
      }
    }
    const Real threshold = readReal(texts[0]);
    const Real recovery = readReal(texts[1]);
    const Integer level = readInteger(texts[2]);
    if (!threshold.whole) notANumber(*values[0], child(key, names[0]), texts[0], threshold.value);
    if (!recovery.whole) notANumber(*values[1], child(key, names[1]), texts[1], recovery.value);
    if (!level.whole) {
      add(lineOf(*values[2]), child(key, names[2]),
          visible(texts[2]) + " is not a whole number; the device reads level " +
              std::to_string(static_cast<int>(level.value)));
    }
    const bool wrongSide = limit.upper ? recovery.value > threshold.value
                                       : recovery.value < threshold.value;
    if (wrongSide) {
      add(lineOf(*values[1]), child(key, names[1]),
          std::string(limit.label) + ": recovery value " + number(recovery.value) + " lies " +
              (limit.upper ? "above" : "below") + " its threshold " + number(threshold.value) +
              "; while the value stays between them the alarm is raised and cleared in turn "
              "every round");
    }
  }

  void notANumber(const Json::Value& value, const std::string& key, const std::string& text,
                  float reads) {
    add(lineOf(value), key, visible(text) + " is not a number; the device reads " + number(reads));
  }

  std::string file_;
  const std::string& text_;
  mutable std::vector<std::size_t> breaks_;
  mutable bool breaksFound_ = false;
  std::vector<Finding>& out_;
  int devices_ = 0;
};

// "* Line 3, Column 5\n  Missing ',' or '}' in object declaration\n" → 3 and
// the message.
void parseError(const std::string& errors, int& line, std::string& message) {
  line = 0;
  message = errors;
  std::istringstream in(errors);
  std::string first;
  if (std::getline(in, first) && std::sscanf(first.c_str(), "* Line %d", &line) == 1) {
    std::string second;
    if (std::getline(in, second)) {
      const std::size_t start = second.find_first_not_of(' ');
      message = start == std::string::npos ? second : second.substr(start);
    }
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
}

Json::CharReaderBuilder readerSettings(bool rejectDuplicates) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = rejectDuplicates;
  return builder;
}

bool parse(const std::string& text, bool rejectDuplicates, Json::Value& root, std::string& errors) {
  // One reader of each kind per thread, made once.
  thread_local q816tools::JsonTextReader strict(readerSettings(true));
  thread_local q816tools::JsonTextReader lenient(readerSettings(false));
  const q816tools::JsonParse parsed = (rejectDuplicates ? strict : lenient).parse(text, root);
  errors = parsed.errors;
  return parsed.ok;
}

}  // namespace

std::vector<Finding> lintConfigText(const std::string& file, const std::string& text,
                                    std::vector<RuleFileLookup>* lookups) {
  std::vector<Finding> findings;
  ConfigChecker checker(file, text, findings);
  Json::Value root;
  std::string errors;
  int line = 0;
  std::string message;
  // Read strictly first: up to its first error the strict reading is the
  // lenient one. A text without a member twice is read once; a refusal for
  // anything else (with the line it was found on) is the lenient reading's
  // too. Only a member twice, or the nesting limit (which hides what came
  // before it), needs the lenient reading to tell bad JSON from a repeated
  // member.
  if (!parse(text, true, root, errors)) {
    parseError(errors, line, message);
    const bool twice = message.rfind("Duplicate key: ", 0) == 0;
    bool readable = false;
    if (twice || errors.rfind("* Line ", 0) != 0) {
      root = Json::Value();
      std::string lenientErrors;
      readable = parse(text, false, root, lenientErrors);
      if (!readable) parseError(lenientErrors, line, message);
    }
    if (!readable) {
      checker.add(line, "", "not valid JSON: " + message);
      return findings;
    }
    // "Duplicate key: 'name'"
    const std::size_t open = message.find('\'');
    const std::size_t close = message.rfind('\'');
    const std::string name =
        open != std::string::npos && close > open ? message.substr(open + 1, close - open - 1) : "";
    checker.add(line, visible(name),
                "member appears twice in one object; only the last one takes effect");
  }
  const bool site = checker.isSite(root);
  if (site) {
    checker.site(root, lookups);
    // What smd-host refuses the site for: members it does not know, and
    // problems across members.
    std::vector<smdhost::SiteProblem> problems = smdhost::unknownSiteMembers(root);
    for (smdhost::SiteProblem& problem : smdhost::checkSite(root)) problems.push_back(problem);
    for (const smdhost::SiteProblem& problem : problems) {
      checker.add(problem.at != nullptr ? checker.lineOf(*problem.at) : 0, problem.path,
                  problem.what);
    }
    // The "mqtt" member as smd-host reads it: its files relative to the
    // site file's folder, the password file's rights.
    static const char kMqtt[] = "mqtt";
    const Json::Value* mqtt = root.find(kMqtt, kMqtt + sizeof kMqtt - 1);
    if (mqtt != nullptr && !mqtt->isNull()) {
      std::error_code failed;
      const std::filesystem::path parent = std::filesystem::path(file).parent_path();
      const std::filesystem::path folder =
          std::filesystem::absolute(parent.empty() ? std::filesystem::path(".") : parent, failed);
      smd::runtime::MqttSettings settings;
      std::string error;
      if (!smd::runtime::parseMqttSettings(*mqtt, folder.lexically_normal().string(), settings,
                                           error)) {
        const std::size_t colon = error.find(": ");
        checker.add(checker.lineOf(*mqtt), error.substr(0, colon),
                    colon == std::string::npos ? error : error.substr(colon + 2));
      }
    }
  } else {
    checker.walk(root, "");
  }
  if (site && checker.devices() == 0) {
    checker.add(0, "devices", std::string("no device of type \"") + kDeviceType + "\" in the site");
  } else if (checker.devices() == 0) {
    checker.add(0, "",
                "no device configuration in it: no object with \"appSetting\" or "
                "\"thresholdSetting\"");
  }
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return findings;
}

void lintConfigFile(const std::string& path, LintReport& report) {
  std::string text;
  std::string why;
  if (!readWhole(path, text, why)) {
    report.cannotRead(path, why);
    return;
  }
  std::vector<RuleFileLookup> lookups;
  for (Finding& finding : lintConfigText(path, text, &lookups)) report.add(std::move(finding));
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (const RuleFileLookup& lookup : lookups) {
    const std::filesystem::path dir = (folder / lookup.workdir).lexically_normal();
    lintWorkdir(dir.empty() ? "." : dir.string(), lookup.dataId, report);
    // The rule file's analog signals against the device's "signals".
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(dir, failed);
    if (failed) continue;
    for (const smdhost::SiteProblem& problem :
         smdhost::checkRuleFile(lookup.device, lookup.index, absolute.string())) {
      report.add(Finding{path, lookup.line, problem.path, problem.what});
    }
  }
}

}  // namespace q816inspect
