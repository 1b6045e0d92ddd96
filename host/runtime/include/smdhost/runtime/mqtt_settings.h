// The optional "mqtt" member of the site configuration: where the host
// publishes its devices' states, values, alarms and records upstream.
//
//   "mqtt": {
//     "host": "broker.example.net",  "port": 8883,        port default 1883, 8883 with TLS
//     "clientId": "unit-17",                              default "smd-host-<host name>"
//     "topicPrefix": "sites/north",                       default "smd"
//     "qos": 1,  "keepAlive": 60,                         QoS 0 … 2, keep-alive in seconds
//     "tls": { "ca": "ca.pem", "cert": "unit.pem", "key": "unit.key", "verify": true },
//     "username": "unit17",  "passwordFile": "mqtt.pass", the file must not be readable by others
//     "outbox": { "path": "outbox.db", "limit": 10000, "flushMs": 200 },
//     "records": true,                                    publish the raw record of each round
//     "reconnectMs": { "min": 1000, "max": 30000 },
//     "drainMs": 5000,                                    at stop, wait so long for acknowledgements
//     "homeAssistant": { "discoveryPrefix": "homeassistant", "units": { "<signal key>": "V" } }
//   }
//
// Paths are relative to the site file's folder. Every member is optional but
// "host"; unknown members are refused with the nearest known name.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include <json/value.h>

#include "smdhost/runtime/known_members.h"

namespace smd::runtime {

struct MqttTls {
  bool enabled = false;
  std::string caFile;
  std::string certFile;  // client certificate, with keyFile
  std::string keyFile;
  bool verify = true;  // off: the broker's certificate and name are not checked
};

struct MqttSettings {
  bool enabled = false;  // false: no "mqtt" member, nothing is published
  std::string host;
  int port = 1883;
  std::string clientId;
  std::string topicPrefix = "smd";
  int qos = 1;
  int keepAliveSeconds = 60;
  MqttTls tls;
  std::string username;
  std::string passwordFile;  // absolute; read at start, never kept in the settings
  std::string outboxPath;    // absolute; empty: beside the history (see outboxPathFor)
  std::size_t outboxLimit = 10000;  // messages
  std::chrono::milliseconds flushInterval{200};
  bool records = true;
  std::chrono::milliseconds reconnectMin{1000};
  std::chrono::milliseconds reconnectMax{30000};
  std::chrono::milliseconds drain{5000};
  bool homeAssistant = false;
  std::string discoveryPrefix = "homeassistant";
  std::map<std::string, std::string> units;  // signal key → unit of measurement
};

// Reads `mqtt` (the member's value; null leaves `out` disabled). False with
// `error` set to one line starting with "mqtt" and naming the member at fault,
// for instance "mqtt.qos: must be 0, 1 or 2". A password file that cannot be
// read, or that group or others may read, is refused here already.
bool parseMqttSettings(const Json::Value& mqtt, const std::string& baseDir, MqttSettings& out,
                       std::string& error);

// The password from the settings' file: its first line, without the line end.
// False with `error` naming the file (never the password).
bool readMqttPassword(const MqttSettings& settings, std::string& password, std::string& error);

// The outbox file: the configured one, else "<history>-outbox.db" beside the
// history, else "smd-host-outbox.db" in `fallbackDir`.
std::string outboxPathFor(const MqttSettings& settings, const std::string& historyPath,
                          const std::string& fallbackDir);

// The members "mqtt" may have (its nested objects have tables of their own).
const MemberNames& mqttMembers();

}  // namespace smd::runtime
