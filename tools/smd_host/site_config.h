// The site configuration of smd-host: which plug-ins to load, which devices
// sit on which serial lines, and what the host does with their data.
//
//   {
//     "plugins":  ["../build/default/plugin/q816_305c2.so"],
//     "workdir":  ".",                  rule files are found in <workdir>/ini/
//     "history":  "history.db",         SQLite history file
//     "status":   "status.json",        what `smd-host status` reads
//     "responseTimeoutMs": 1000,  "pauseMs": 0,  "lostAfter": 3,
//     "devices": [{
//       "dataId": 1001, "type": "q816_305c2", "port": "/dev/ttyUSB0",
//       "address": 1, "pollInterval": 5, "baud": 9600,
//       "config":   { "appSetting": {"b_mode": "1"} },   handed to InitSetting
//       "signals": {...}, "thresholds": {...}, "reports": {...},
//       "signalLevels": {...}, "signalValues": {...}    see smdhost/runtime/host_settings.h
//     }],
//     "mqtt": {...}                     optional: publishing upstream, see
//   }                                   smdhost/runtime/mqtt_settings.h
//
// Paths inside the file are relative to the file's own folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "smdhost/runtime/history_store.h"
#include "smdhost/runtime/host_settings.h"
#include "smdhost/runtime/known_members.h"
#include "smdhost/runtime/mqtt_settings.h"

namespace smdhost {

using smd::runtime::MemberNames;

struct DeviceConfig {
  std::uint32_t dataId = 0;
  std::string type;
  std::string port;
  int baud = 0;  // 0: the device's own line speed
  std::chrono::milliseconds pollInterval{5000};
  Json::Value config{Json::objectValue};  // the device's own, "address" merged in
  smd::runtime::HostSettings host;
  Json::Value spec;  // the device's entry as written, for checks across its members
};

struct SiteConfig {
  std::string path;  // of the file, absolute
  std::vector<std::string> plugins;
  std::string workdir;
  std::string history;
  std::string status;  // the status file; empty: the default (see site_host.h)
  std::chrono::milliseconds responseTimeout{1000};
  std::chrono::milliseconds pause{0};
  unsigned lostAfter = 3;
  // "historyBatchMs" (default 5000), "historyQueueRows" (10000),
  // "historyKeepDays" and "historyMaxMB" (0: no limit).
  smd::runtime::HistoryStore::Options historyOptions = defaultHistoryOptions();
  std::vector<DeviceConfig> devices;
  smd::runtime::MqttSettings mqtt;  // see smdhost/runtime/mqtt_settings.h

  static smd::runtime::HistoryStore::Options defaultHistoryOptions() {
    smd::runtime::HistoryStore::Options options;
    options.batchInterval = std::chrono::milliseconds(5000);
    return options;
  }
};

// The members a site configuration may have at its top level and in each
// device (site_members.cpp); every other member is refused.
const MemberNames& siteMembers();
const MemberNames& deviceMembers();

// Reads and checks the file. False with `error` set to one line naming the
// file and, for a bad member, the member.
bool loadSiteConfig(const std::string& path, SiteConfig& site, std::string& error);
// The same for text already read; `baseDir` anchors relative paths.
bool parseSiteConfig(const std::string& text, const std::string& name, const std::string& baseDir,
                     SiteConfig& site, std::string& error);

// The checks that need the working directory, made once it is settled: each
// mode-1 device's rule file against its signals. False with `error` set as
// for a bad member.
bool checkRuleFiles(const SiteConfig& site, std::string& error);

// `path` made absolute against `base` (unchanged when already absolute).
std::string absolutePath(const std::string& path, const std::string& base);
std::string currentDirectory();

}  // namespace smdhost
