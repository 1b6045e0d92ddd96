// The site configuration of smd-host with its cross-checks, from JSON text.
//
// Input:  selector  JSON text…
//   selector bit 0: read into a configuration that already holds a site
//                   (else into an empty one)
//
// A refused text leaves the configuration it was read into as it was and
// gives one line that names the file. An accepted one keeps what the checks
// promise (at least one device, data ids unique, every path absolute, the
// address within the device's own settings), and written out again as a
// site configuration it reads back the same. A text in which lint finds a
// member the loader does not know is refused.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/mqtt_text.h"
#include "tools/json_text.h"
#include "tools/smd_host/site_checks.h"
#include "tools/smd_host/site_config.h"

namespace {

using q816fuzz::check;
using smdhost::DeviceConfig;
using smdhost::SiteConfig;

constexpr const char* kName = "/site/fuzz.json";
constexpr const char* kBase = "/site";

// A site every input may be read over: it must come out untouched by a
// refused text.
constexpr const char* kHeldSite = R"({
  "plugins": ["lib/q816.so"], "workdir": "work", "history": "h.db",
  "responseTimeoutMs": 750, "pauseMs": 20, "lostAfter": 5,
  "devices": [{"dataId": 7, "type": "q816_305c2", "port": "/dev/ttyS1", "address": 3,
               "baud": 19200, "pollInterval": 2.5, "config": {"appSetting": {"b_mode": 5}},
               "signals": {"v": {"offset": 6, "type": "u16le", "scale": 0.1}},
               "thresholds": {"0101": {"upper": 250, "lower": 190, "hysteresis": 2, "level": 2}},
               "reports": {"0101": {"change": 2, "percent": 5, "periodMinutes": 10}},
               "signalLevels": {"a": 2}, "signalValues": {"b": 1.5}}]
})";

bool sameFloat(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The first part in which two host settings differ, or nullptr.
const char* hostDifference(const smd::runtime::HostSettings& a, const smd::runtime::HostSettings& b) {
  if (a.signals.size() != b.signals.size()) return "signals";
  for (std::size_t i = 0; i < a.signals.size(); ++i) {
    const auto &x = a.signals[i], &y = b.signals[i];
    if (x.key != y.key || x.offset != y.offset || x.type != y.type || x.scale != y.scale) {
      return "signals";
    }
  }
  if (a.thresholds.size() != b.thresholds.size()) return "thresholds";
  for (std::size_t i = 0; i < a.thresholds.size(); ++i) {
    const auto &x = a.thresholds[i], &y = b.thresholds[i];
    if (x.signalId != y.signalId || x.hasUpper != y.hasUpper || x.upper != y.upper ||
        x.hasLower != y.hasLower || x.lower != y.lower || x.hysteresis != y.hysteresis ||
        x.level != y.level) {
      return "thresholds";
    }
  }
  if (a.reports.size() != b.reports.size()) return "reports";
  for (auto x = a.reports.begin(), y = b.reports.begin(); x != a.reports.end(); ++x, ++y) {
    const auto &s = x->second, &t = y->second;
    if (x->first != y->first || s.changeEnabled != t.changeEnabled ||
        !sameFloat(s.changeDelta, t.changeDelta) || s.percentEnabled != t.percentEnabled ||
        !sameFloat(s.changePercent, t.changePercent) || s.periodEnabled != t.periodEnabled ||
        !sameFloat(s.periodMinutes, t.periodMinutes)) {
      return "reports";
    }
  }
  if (a.signalLevels != b.signalLevels) return "signalLevels";
  if (a.signalValues.size() != b.signalValues.size()) return "signalValues";
  for (auto x = a.signalValues.begin(), y = b.signalValues.begin(); x != a.signalValues.end();
       ++x, ++y) {
    if (x->first != y->first || !sameFloat(x->second, y->second)) return "signalValues";
  }
  return nullptr;
}

// The poll interval is read in seconds and kept in milliseconds: written
// back as seconds it may come out one millisecond short.
const char* deviceDifference(const DeviceConfig& a, const DeviceConfig& b) {
  const auto interval = (a.pollInterval - b.pollInterval).count();
  if (a.dataId != b.dataId || a.type != b.type || a.port != b.port || a.baud != b.baud) {
    return "dataId, type, port or baud";
  }
  if (interval < -1 || interval > 1) return "pollInterval";
  if (a.config != b.config) return "config";
  return hostDifference(a.host, b.host);
}

// The first part in which two sites differ, or nullptr.
const char* siteDifference(const SiteConfig& a, const SiteConfig& b) {
  if (a.path != b.path || a.plugins != b.plugins || a.workdir != b.workdir ||
      a.history != b.history || a.status != b.status) {
    return "path, plugins, workdir, history or status";
  }
  const auto &x = a.historyOptions, &y = b.historyOptions;
  if (x.batchInterval != y.batchInterval || x.queueLimit != y.queueLimit ||
      x.retentionSeconds != y.retentionSeconds || x.retentionBytes != y.retentionBytes) {
    return "historyBatchMs, historyQueueRows, historyKeepDays or historyMaxMB";
  }
  if (a.responseTimeout != b.responseTimeout || a.pause != b.pause ||
      a.lostAfter != b.lostAfter) {
    return "responseTimeoutMs, pauseMs or lostAfter";
  }
  if (const char* part = q816fuzz::mqttDifference(a.mqtt, b.mqtt)) return part;
  if (a.devices.size() != b.devices.size()) return "the number of devices";
  for (std::size_t i = 0; i < a.devices.size(); ++i) {
    if (const char* part = deviceDifference(a.devices[i], b.devices[i])) return part;
  }
  return nullptr;
}

Json::Value hostJson(const smd::runtime::HostSettings& host, Json::Value& device) {
  for (const auto& s : host.signals) {
    Json::Value& signal = device["signals"][s.key];
    signal["offset"] = static_cast<Json::UInt64>(s.offset);
    signal["type"] = smd::runtime::signalTypeName(s.type);
    signal["scale"] = s.scale;
  }
  for (const auto& t : host.thresholds) {
    Json::Value& rule = device["thresholds"][t.signalId];
    if (t.hasUpper) rule["upper"] = t.upper;
    if (t.hasLower) rule["lower"] = t.lower;
    rule["hysteresis"] = t.hysteresis;
    rule["level"] = t.level;
  }
  for (const auto& [id, r] : host.reports) {
    Json::Value& report = device["reports"][id];
    report = Json::Value(Json::objectValue);
    if (r.changeEnabled) report["change"] = r.changeDelta;
    if (r.percentEnabled) report["percent"] = r.changePercent;
    if (r.periodEnabled) report["periodMinutes"] = r.periodMinutes;
  }
  for (const auto& [name, level] : host.signalLevels) device["signalLevels"][name] = level;
  for (const auto& [name, value] : host.signalValues) device["signalValues"][name] = value;
  return device;
}

// The site as a configuration file would state it.
std::string siteText(const SiteConfig& site) {
  Json::Value root(Json::objectValue);
  root["plugins"] = Json::Value(Json::arrayValue);
  for (const std::string& plugin : site.plugins) root["plugins"].append(plugin);
  root["workdir"] = site.workdir;
  if (!site.history.empty()) root["history"] = site.history;
  if (!site.status.empty()) root["status"] = site.status;
  const auto& history = site.historyOptions;
  root["historyBatchMs"] = static_cast<Json::Int64>(history.batchInterval.count());
  root["historyQueueRows"] = static_cast<Json::UInt64>(history.queueLimit);
  root["historyKeepDays"] = static_cast<Json::Int64>(history.retentionSeconds / 86400);
  root["historyMaxMB"] = static_cast<Json::Int64>(history.retentionBytes / (1024 * 1024));
  root["responseTimeoutMs"] = static_cast<Json::Int64>(site.responseTimeout.count());
  root["pauseMs"] = static_cast<Json::Int64>(site.pause.count());
  root["lostAfter"] = site.lostAfter;
  if (site.mqtt.enabled) root["mqtt"] = q816fuzz::mqttJson(site.mqtt);
  Json::Value& devices = root["devices"] = Json::Value(Json::arrayValue);
  for (const DeviceConfig& d : site.devices) {
    Json::Value device(Json::objectValue);
    device["dataId"] = d.dataId;
    device["type"] = d.type;
    device["port"] = d.port;
    if (d.baud != 0) device["baud"] = d.baud;
    device["pollInterval"] = static_cast<double>(d.pollInterval.count()) / 1000.0;
    device["config"] = d.config;
    hostJson(d.host, device);
    devices.append(device);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Comments read with a device's settings stay out: on one line, a "//"
  // comment would take the rest of the text with it.
  builder["commentStyle"] = "None";
  // Text as it came, byte for byte: escaping would take invalid UTF-8 apart.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root);
}

// Two sites alike in what siteDifference compares and in what a site
// written out does not keep (each device's entry as written, the signals'
// names, units and ids): the configuration a refused text was read into.
const char* wholeDifference(const SiteConfig& a, const SiteConfig& b) {
  if (const char* part = siteDifference(a, b)) return part;
  for (std::size_t i = 0; i < a.devices.size(); ++i) {
    const DeviceConfig &x = a.devices[i], &y = b.devices[i];
    if (x.spec != y.spec) return "a device's entry as written";
    for (std::size_t j = 0; j < x.host.signals.size(); ++j) {
      const auto &s = x.host.signals[j], &t = y.host.signals[j];
      if (s.name != t.name || s.unit != t.unit || s.id != t.id) return "a signal's name, unit or id";
    }
  }
  return nullptr;
}

// Whether the loader's reader refused the text before the end of its value
// (or for its depth): the lint reader, which differs from it only in not
// refusing text after the value, reads alike up to there and refuses it too.
// Only a text whose one error is what follows its value ("Line 3, Column 2
// Extra non-whitespace after JSON value.") is read by the one and not the
// other.
bool refusedBeforeItsEnd(const std::string& error) {
  const std::string notJson = std::string("site configuration '") + kName + "' is not valid JSON: ";
  const std::string tooDeep =
      std::string("site configuration '") + kName + "' is " + q816tools::tooDeepText();
  if (error == tooDeep) return true;
  if (error.compare(0, notJson.size(), notJson) != 0) return false;
  std::size_t at = notJson.size();
  const auto number = [&](const char* before) {
    const std::size_t length = std::char_traits<char>::length(before);
    if (error.compare(at, length, before) != 0) return false;
    at += length;
    const std::size_t digits = at;
    while (at < error.size() && error[at] >= '0' && error[at] <= '9') ++at;
    return at > digits;
  };
  return !(number("Line ") && number(", Column ") &&
           error.compare(at, std::string::npos, " Extra non-whitespace after JSON value.") == 0);
}

void checkAccepted(const SiteConfig& site) {
  check(site.path == kName, "the site does not keep its file's name");
  check(!site.devices.empty(), "a site without devices was accepted");
  check(!site.workdir.empty() && site.workdir[0] == '/', "the working directory is not absolute");
  check(site.history.empty() || site.history[0] == '/', "the history path is not absolute");
  check(site.status.empty() || site.status[0] == '/', "the status path is not absolute");
  for (const std::string& plugin : site.plugins) {
    check(!plugin.empty() && plugin[0] == '/', "a plug-in path is not absolute");
  }
  std::set<std::uint32_t> ids;
  for (const DeviceConfig& device : site.devices) {
    check(ids.insert(device.dataId).second, "a data id is used twice");
    check(!device.type.empty() && !device.port.empty(), "a device without type or port");
    check(device.baud >= 0 && device.config.isObject(), "a device's line speed or settings");
    const Json::Value& address = device.config["address"];
    check(address.isNull() || (address.isIntegral() && address.asInt64() >= 0 &&
                               address.asInt64() <= 255),
          "a device address outside 0 … 255");
  }
}

void checkRefused(const std::string& error, const SiteConfig& site, const SiteConfig& before) {
  check(!error.empty() && std::none_of(error.begin(), error.end(),
                                       [](char c) { return c == '\n' || c == '\r'; }),
        "a refusal is not one line of error");
  check(error.find(std::string("'") + kName + "'") != std::string::npos,
        "a refusal does not name the file");
  // The checks throwing is a fault in them, whatever the file holds. Told
  // by how the refusal begins: a member's name may hold the same words.
  const std::string unchecked = std::string("site configuration '") + kName + "' could not be checked: ";
  if (error.compare(0, unchecked.size(), unchecked) == 0) q816fuzz::fail(error);
  if (const char* part = wholeDifference(site, before)) {
    q816fuzz::fail(std::string("a refused site changed the configuration read into: ") + part);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SiteConfig held = [] {
    SiteConfig site;
    std::string error;
    if (!smdhost::parseSiteConfig(kHeldSite, kName, kBase, site, error)) q816fuzz::fail(error);
    return site;
  }();
  q816fuzz::ByteReader in(data, size);
  const bool overHeld = (in.u8() & 1) != 0;
  const std::string text = in.rest();

  static const SiteConfig empty;
  // What the configuration held before the input, and the one read into:
  // a refusal must leave it so (checked whole), an accepted text is undone
  // at the end, so every input starts from the same configuration.
  static SiteConfig heldInto = held, emptyInto;
  const SiteConfig& before = overHeld ? held : empty;
  SiteConfig& site = overHeld ? heldInto : emptyInto;
  std::string error;
  bool accepted = false;
  try {
    accepted = smdhost::parseSiteConfig(text, kName, kBase, site, error);
  } catch (const std::exception& e) {
    q816fuzz::fail(std::string("the site configuration reader threw: ") + e.what());
  }
  // The members lint reports as unknown are what the loader refuses: a
  // text with one is never accepted.
  static q816tools::JsonTextReader reader([] {
    Json::CharReaderBuilder settings;
    settings["rejectDupKeys"] = true;
    settings["allowComments"] = true;
    return settings;
  }());
  // A text the loader's reader refused before the end of its value the
  // lint reader refuses too: it is not read a second time.
  Json::Value root;
  if ((accepted || !refusedBeforeItsEnd(error)) && reader.parse(text, root).ok) {
    const std::vector<smdhost::SiteProblem> unknown = smdhost::unknownSiteMembers(root);
    for (const smdhost::SiteProblem& problem : unknown) {
      check(!problem.what.empty() && problem.at != nullptr,
            "an unknown member without its text or its place");
    }
    if (accepted && !unknown.empty()) {
      q816fuzz::fail("a site with an unknown member was accepted: " + unknown.front().path);
    }
  }
  if (!accepted) {
    checkRefused(error, site, before);
    return 0;
  }
  checkAccepted(site);

  // Written out and read again (from another folder: every path is
  // absolute now), it is the same site.
  const std::string again = siteText(site);
  SiteConfig back;
  std::string backError;
  if (!smdhost::parseSiteConfig(again, kName, "/elsewhere", back, backError)) {
    q816fuzz::fail("an accepted site written out is refused: " + backError + "\n" + again);
  }
  if (const char* part = siteDifference(site, back)) {
    q816fuzz::fail(std::string("an accepted site written out reads back differently: ") + part +
                   "\n" + again);
  }
  site = before;
  return 0;
}
