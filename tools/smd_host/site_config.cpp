/*
 * Turns the text of a site configuration into a SiteConfig, or refuses it with one line of error.
 * loadSiteConfig reads the file and hands the text to parseSiteConfig, which fills a fresh
 * configuration through readSite and gives it to the caller only when everything passed. Inside, a
 * Checker carries the file's name and the error text through the reading steps, and the first step
 * that fails ends the reading. Absent members keep the defaults of the structs. The checks across
 * members run last, and checkRuleFiles is a separate call for later, when the working directory is
 * settled.
 */
#include "tools/smd_host/site_config.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>
#include <json/reader.h>

#include "tools/escape_controls.h"
#include "tools/json_text.h"
#include "tools/smd_host/site_checks.h"

namespace smdhost {

namespace {

std::string oneLine(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find_first_not_of(" \t*");
    if (first == std::string::npos) continue;
    if (!out.empty()) out += ' ';
    out += line.substr(first);
  }
  return out;
}

// "/etc/site.json" gives "/etc", "/site.json" gives "/" and a bare "site.json" gives ".". The root
// needs its own case, as cutting at slash 0 would leave an empty text.
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Holds references to the name and the error text, so both must outlive it.
class Checker {
 public:
  Checker(const std::string& name, std::string& error) : name_(name), error_(error) {}

  // Always returns false, so that a caller can set the error and leave in one statement, as in
  // return c.fail(...).
  bool fail(const std::string& member, const std::string& what) {
    error_ = "site configuration '" + name_ + "': " + member + ": " + what;
    return false;
  }
  // Reads an optional time of at least `low` and at most one day (86400000 ms). When the member is
  // absent or null, `out` keeps its default and that counts as success.
  bool milliseconds(const Json::Value& root, const char* member, double low,
                    std::chrono::milliseconds& out) {
    const Json::Value& value = root[member];
    if (value.isNull()) return true;
    if (!value.isNumeric() || value.isBool() || !std::isfinite(value.asDouble()) ||
        value.asDouble() < low || value.asDouble() > 86400000.0) {
      return fail(member, "must be a number of milliseconds");
    }
    // Cuts off the fraction: 1500.7 becomes 1500 ms. The range test above keeps the cast within
    // what a long long can hold.
    out = std::chrono::milliseconds(static_cast<long long>(value.asDouble()));
    return true;
  }
  // Refuses the first member of `object` not in `known`.
  bool members(const Json::Value& object, const std::string& prefix, const MemberNames& known) {
    const std::vector<std::string> unknown = smd::runtime::unknownMembers(object, known);
    return unknown.empty() ||
           fail(prefix + unknown.front(), smd::runtime::unknownMemberText(unknown.front(), known));
  }
  const std::string& name() const { return name_; }

 private:
  const std::string& name_;
  std::string& error_;
};

// Fills `device` step by step and may leave it half filled on failure, so the caller must drop it
// when this returns false.
bool readDevice(Checker& c, const Json::Value& spec, std::size_t index, DeviceConfig& device) {
  const std::string where = "devices[" + std::to_string(index) + "]";
  if (!spec.isObject()) return c.fail(where, "must be an object");
  if (!c.members(spec, where + ".", deviceMembers())) return false;
  // Kept as written, before the address is merged into `config`, because checkRuleFiles later
  // reads the type, mode and signals from it.
  device.spec = spec;
  const Json::Value& dataId = spec["dataId"];
  // The kind is tested before the value is read, since asInt64 throws on a text or an object. The
  // upper limit makes the cast to 32 bits below exact.
  if (!dataId.isInt64() || dataId.isBool() || dataId.asInt64() < 0 ||
      dataId.asInt64() > 0xFFFFFFFFLL) {
    return c.fail(where + ".dataId", "must be an integer in 0 … 4294967295");
  }
  device.dataId = static_cast<std::uint32_t>(dataId.asInt64());
  const Json::Value& type = spec["type"];
  if (!type.isString() || type.asString().empty()) {
    return c.fail(where + ".type", "must be the device type, a text");
  }
  device.type = type.asString();
  const Json::Value& port = spec["port"];
  if (!port.isString() || port.asString().empty()) {
    return c.fail(where + ".port", "must be the path of a serial port");
  }
  device.port = port.asString();
  const Json::Value& baud = spec["baud"];
  // Without a speed `baud` stays 0, which means the device's own; a 0 written in the file is
  // refused.
  if (!baud.isNull()) {
    if (!baud.isInt64() || baud.isBool() || baud.asInt64() <= 0 || baud.asInt64() > 4000000) {
      return c.fail(where + ".baud", "must be a line speed such as 9600");
    }
    device.baud = static_cast<int>(baud.asInt64());
  }
  const Json::Value& interval = spec["pollInterval"];
  if (!interval.isNull()) {
    if (!interval.isNumeric() || interval.isBool() || !std::isfinite(interval.asDouble()) ||
        interval.asDouble() < 0 || interval.asDouble() > 86400) {
      return c.fail(where + ".pollInterval", "must be a number of seconds");
    }
    // Given in seconds and kept in whole milliseconds: 2.5 becomes 2500, and anything under 0.001
    // becomes 0.
    device.pollInterval =
        std::chrono::milliseconds(static_cast<long long>(interval.asDouble() * 1000.0));
  }
  const Json::Value& config = spec["config"];
  if (!config.isNull() && !config.isObject()) {
    return c.fail(where + ".config", "must be an object");
  }
  // Without a "config" the device keeps the empty object it starts with, so the address can be set
  // in it below.
  if (config.isObject()) device.config = config;
  // The entry's address replaces the one its settings give; without one of
  // its own the device takes theirs. The device refuses settings whose
  // address it cannot use, at start and without naming it: the site is
  // refused for it here, naming the member.
  const bool ownAddress = !spec["address"].isNull();
  // `config` is an object or null by now, and a const lookup in null gives null, so a device with
  // no "config" ends up with no address to check.
  const Json::Value& address = ownAddress ? spec["address"] : config["address"];
  if (!address.isNull() && (!address.isInt64() || address.isBool() || address.asInt64() < 0 ||
                            address.asInt64() > 255)) {
    return c.fail(where + (ownAddress ? ".address" : ".config.address"),
                  "must be an integer in 0 … 255");
  }
  // With 3 in the entry and 7 in "config", the device gets 3. Only the device's copy changes;
  // `spec` still shows what was written.
  if (ownAddress) device.config["address"] = static_cast<Json::Int>(address.asInt64());
  std::string error;
  if (!smd::runtime::parseHostSettings(spec, where, device.host, error)) {
    // The text is taken as "member: reason" and split at the first colon and blank, so that fail
    // can put the file's name in front. Text without that mark is passed whole as the member.
    const auto colon = error.find(": ");
    return c.fail(error.substr(0, colon),
                  colon == std::string::npos ? "" : error.substr(colon + 2));
  }
  return true;
}

bool readPaths(Checker& c, const Json::Value& root, const std::string& baseDir, SiteConfig& site) {
  const Json::Value& plugins = root["plugins"];
  if (!plugins.isNull()) {
    if (!plugins.isArray()) return c.fail("plugins", "must be a list of paths");
    for (Json::ArrayIndex i = 0; i < plugins.size(); ++i) {
      if (!plugins[i].isString() || plugins[i].asString().empty()) {
        return c.fail("plugins[" + std::to_string(i) + "]", "must be a path");
      }
      site.plugins.push_back(absolutePath(plugins[i].asString(), baseDir));
    }
  }
  // A table of optional paths and the fields they fill. An absent one leaves its field empty,
  // while an empty text in the file is an error.
  for (auto [member, into] : {std::pair{"workdir", &site.workdir},
                              {"history", &site.history},
                              {"status", &site.status}}) {
    const Json::Value& value = root[member];
    if (value.isNull()) continue;
    if (!value.isString() || value.asString().empty()) return c.fail(member, "must be a path");
    *into = absolutePath(value.asString(), baseDir);
  }
  // Without a "workdir" the file's own folder serves, so the field is settled before
  // checkRuleFiles builds paths from it.
  if (site.workdir.empty()) site.workdir = baseDir;
  return true;
}

// How the history batches, queues and retains its rows.
bool readHistoryOptions(Checker& c, const Json::Value& root,
                        smd::runtime::HistoryStore::Options& options) {
  if (!c.milliseconds(root, "historyBatchMs", 0, options.batchInterval)) return false;
  // One row for each optional whole number: its name, its inclusive range, the text for a refusal
  // and the step that stores it. The steps hold `options` by reference and are used only within
  // this call.
  struct Whole {
    const char* member;
    long long low;
    long long high;
    const char* what;
    std::function<void(long long)> take;
  };
  // The products are made in long long: 30 days become 2592000 seconds and 512 MiB become
  // 536870912 bytes. The upper limits keep them far from overflow, though 100000 days in seconds
  // already exceeds 32 bits.
  const Whole wholes[] = {
      {"historyQueueRows", 1, 10000000, "must be a whole number of rows, at least 1",
       [&](long long n) { options.queueLimit = static_cast<std::size_t>(n); }},
      {"historyKeepDays", 0, 100000, "must be a whole number of days (0: kept for ever)",
       [&](long long n) { options.retentionSeconds = n * 86400; }},
      {"historyMaxMB", 0, 1000000, "must be a whole number of MiB (0: no limit)",
       [&](long long n) { options.retentionBytes = n * 1024 * 1024; }},
  };
  for (const Whole& whole : wholes) {
    const Json::Value& value = root[whole.member];
    if (value.isNull()) continue;
    if (!value.isInt64() || value.isBool() || value.asInt64() < whole.low ||
        value.asInt64() > whole.high) {
      return c.fail(whole.member, whole.what);
    }
    whole.take(value.asInt64());
  }
  return true;
}

}  // namespace

std::string currentDirectory() {
  std::string buffer(4096, '\0');
  // ERANGE means that the path did not fit, so the buffer doubles and the call is repeated. Any
  // other failure falls back to ".".
  while (::getcwd(&buffer[0], buffer.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  // Going through c_str ends the result at the first zero byte. The buffer itself would carry its
  // unused zeros along, and whatever is appended later would land behind them.
  return buffer.c_str();
}

// Joins the texts without resolving dots or asking the file system: "../a.so" against "/srv/site"
// gives "/srv/site/../a.so". An empty path stays empty.
std::string absolutePath(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  return base + (base.empty() || base.back() == '/' ? "" : "/") + path;
}

namespace {

bool readSite(const std::string& text, const std::string& name, const std::string& baseDir,
              SiteConfig& site, std::string& error) {
  // One reader per thread, made once.
  thread_local q816tools::JsonTextReader reader([] {
    Json::CharReaderBuilder settings;
    // A key given twice in one object is an error here; otherwise the later value would silently
    // replace the earlier one.
    settings["rejectDupKeys"] = true;
    settings["allowComments"] = true;
    // Text after the closing brace of the top-level object refuses the file instead of being
    // ignored.
    settings["failIfExtra"] = true;
    return settings;
  }());
  Json::Value root;
  const q816tools::JsonParse parsed = reader.parse(text, root);
  // Asked before `ok`, because for this case `errors` is worded to complete the sentence "is ...",
  // unlike the parser's own report.
  if (parsed.tooDeep) {
    error = "site configuration '" + name + "' is " + parsed.errors;
    return false;
  }
  if (!parsed.ok) {
    error = "site configuration '" + name + "' is not valid JSON: " + oneLine(parsed.errors);
    return false;
  }
  Checker c(name, error);
  if (!root.isObject()) return c.fail("top level", "must be an object");
  site = SiteConfig{};
  site.path = name;
  if (!c.members(root, "", siteMembers())) return false;
  // The first step to fail stops the chain, and its message is the one that stays in `error`. A
  // pause may be 0, but a response timeout must be at least 1 ms.
  if (!readPaths(c, root, baseDir, site) ||
      !c.milliseconds(root, "responseTimeoutMs", 1, site.responseTimeout) ||
      !c.milliseconds(root, "pauseMs", 0, site.pause)) {
    return false;
  }
  const Json::Value& lostAfter = root["lostAfter"];
  if (!lostAfter.isNull()) {
    if (!lostAfter.isInt64() || lostAfter.isBool() || lostAfter.asInt64() < 1 ||
        lostAfter.asInt64() > 1000000) {
      return c.fail("lostAfter", "must be a whole number of rounds, at least 1");
    }
    site.lostAfter = static_cast<unsigned>(lostAfter.asInt64());
  }
  if (!readHistoryOptions(c, root, site.historyOptions)) return false;
  if (!smd::runtime::parseMqttSettings(root["mqtt"], baseDir, site.mqtt, error)) {
    // The text from the MQTT settings lacks the file's name, so it is added here rather than
    // through fail.
    error = "site configuration '" + name + "': " + error;
    return false;
  }
  const Json::Value& devices = root["devices"];
  // An absent "devices" is null and so not an array; it is refused just like an empty list.
  if (!devices.isArray() || devices.empty()) {
    return c.fail("devices", "must be a list of at least one device");
  }
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    DeviceConfig device;
    if (!readDevice(c, devices[i], i, device)) return false;
    site.devices.push_back(std::move(device));
  }
  // Runs only after each device has been accepted by itself. Only the first problem is told, and
  // the pointers in the list are not kept, as `root` ends with this function.
  const std::vector<SiteProblem> problems = checkSite(root);
  if (!problems.empty()) return c.fail(problems.front().path, problems.front().what);
  return true;
}

}  // namespace

bool checkRuleFiles(const SiteConfig& site, std::string& error) {
  for (std::size_t i = 0; i < site.devices.size(); ++i) {
    // Devices were stored in the order of the file, so `i` is also the index that the message
    // shows. Stops at the first device with a problem.
    const std::vector<SiteProblem> problems = checkRuleFile(site.devices[i].spec, i, site.workdir);
    if (!problems.empty()) {
      // A signal's name in the problem may hold a line feed.
      error = q816tools::escapeControls("site configuration '" + site.path + "': " +
                                        problems.front().path + ": " + problems.front().what);
      return false;
    }
  }
  return true;
}

// Read into a configuration of its own: a refused file leaves `site` as it was.
bool parseSiteConfig(const std::string& text, const std::string& name, const std::string& baseDir,
                     SiteConfig& site, std::string& error) {
  SiteConfig next;
  try {
    if (!readSite(text, name, baseDir, next, error)) {
      // Messages quote names and values from the file, and a control character among them could
      // break the promised single line.
      error = q816tools::escapeControls(error);
      return false;
    }
  } catch (const std::exception& e) {
    // The reader refuses deep nesting without throwing; what throws here is
    // a check that asked a value of the wrong kind, and the file is refused
    // with what it said rather than ending the program.
    error = q816tools::escapeControls("site configuration '" + name +
                                      "' could not be checked: " + e.what());
    return false;
  }
  site = std::move(next);
  return true;
}

bool loadSiteConfig(const std::string& path, SiteConfig& site, std::string& error) {
  // The working directory is asked for only when the path needs it.
  const std::string absolute =
      !path.empty() && path[0] == '/' ? path : absolutePath(path, currentDirectory());
  const int fd = ::open(absolute.c_str(), O_RDONLY);
  if (fd < 0) {
    // Names the path as the caller gave it, not the absolute one. errno is read before another
    // call can change it.
    error = "cannot read site configuration '" + path + "': " + std::strerror(errno);
    return false;
  }
  // A read that fails (a folder, say) refuses the file with the reason; a
  // part of a text is never checked as if it were all of it.
  std::string text;
  char buffer[4096];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop goes on until 0 marks the end; one
    // interrupted by a signal (EINTR) is simply repeated.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // The message is made before the file is closed, since close may overwrite errno.
      error = "cannot read site configuration '" + path + "': " + std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  // Messages use the path as given, while relative paths inside start from the file's folder: with
  // "conf/a.json" opened from "/srv" that is "/srv/conf".
  return parseSiteConfig(text, path, folderOf(absolute), site, error);
}

}  // namespace smdhost
