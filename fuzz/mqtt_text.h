// MQTT settings written back as the "mqtt" member that states them, and
// where two settings differ: the round trip of the site configuration and
// of the MQTT settings targets.
#pragma once

#include <json/value.h>

#include "smdhost/runtime/mqtt_settings.h"

namespace q816fuzz {

// Disabled settings become a JSON null, the one value the settings target expects to read back as
// disabled. Optional strings are left out when empty, so the round trip relies on the parser
// giving an empty string for a missing member.
inline Json::Value mqttJson(const smd::runtime::MqttSettings& m) {
  if (!m.enabled) return Json::Value();
  Json::Value out(Json::objectValue);
  out["host"] = m.host;
  out["port"] = m.port;
  out["clientId"] = m.clientId;
  out["topicPrefix"] = m.topicPrefix;
  out["qos"] = m.qos;
  out["keepAlive"] = m.keepAliveSeconds;
  // With TLS off none of its fields are written, yet mqttDifference still compares them, so they
  // must match what the parser leaves for a missing "tls".
  if (m.tls.enabled) {
    Json::Value& tls = out["tls"] = Json::Value(Json::objectValue);
    tls["verify"] = m.tls.verify;
    if (!m.tls.caFile.empty()) tls["ca"] = m.tls.caFile;
    if (!m.tls.certFile.empty()) tls["cert"] = m.tls.certFile;
    if (!m.tls.keyFile.empty()) tls["key"] = m.tls.keyFile;
  }
  if (!m.username.empty()) out["username"] = m.username;
  if (!m.passwordFile.empty()) out["passwordFile"] = m.passwordFile;
  Json::Value& outbox = out["outbox"] = Json::Value(Json::objectValue);
  if (!m.outboxPath.empty()) outbox["path"] = m.outboxPath;
  // The casts pick one Json::Value constructor; an integer type that matches none of its overloads
  // exactly would be ambiguous.
  outbox["limit"] = static_cast<Json::UInt64>(m.outboxLimit);
  outbox["flushMs"] = static_cast<Json::Int64>(m.flushInterval.count());
  out["records"] = m.records;
  // Indexing a missing member creates it as null, and setting "min" turns that null into an
  // object, so no explicit objectValue is needed.
  out["reconnectMs"]["min"] = static_cast<Json::Int64>(m.reconnectMin.count());
  out["reconnectMs"]["max"] = static_cast<Json::Int64>(m.reconnectMax.count());
  out["drainMs"] = static_cast<Json::Int64>(m.drain.count());
  if (m.homeAssistant) {
    Json::Value& ha = out["homeAssistant"] = Json::Value(Json::objectValue);
    ha["discoveryPrefix"] = m.discoveryPrefix;
    // Written even with no units, as an empty object.
    Json::Value& units = ha["units"] = Json::Value(Json::objectValue);
    for (const auto& [key, unit] : m.units) units[key] = unit;
  } else {
    out["homeAssistant"] = false;
  }
  return out;
}

// The first part in which two settings differ, or nullptr.
inline const char* mqttDifference(const smd::runtime::MqttSettings& a,
                                  const smd::runtime::MqttSettings& b) {
  // Two disabled settings don't end the comparison here; their remaining fields must match too.
  // The results are string literals, so the caller may keep the pointer.
  if (a.enabled != b.enabled) return "mqtt";
  if (a.host != b.host || a.port != b.port || a.clientId != b.clientId) {
    return "mqtt host, port or clientId";
  }
  if (a.topicPrefix != b.topicPrefix || a.qos != b.qos || a.keepAliveSeconds != b.keepAliveSeconds) {
    return "mqtt topicPrefix, qos or keepAlive";
  }
  if (a.tls.enabled != b.tls.enabled || a.tls.caFile != b.tls.caFile ||
      a.tls.certFile != b.tls.certFile || a.tls.keyFile != b.tls.keyFile ||
      a.tls.verify != b.tls.verify) {
    return "mqtt.tls";
  }
  if (a.username != b.username || a.passwordFile != b.passwordFile) {
    return "mqtt username or passwordFile";
  }
  if (a.outboxPath != b.outboxPath || a.outboxLimit != b.outboxLimit ||
      a.flushInterval != b.flushInterval) {
    return "mqtt.outbox";
  }
  if (a.records != b.records || a.reconnectMin != b.reconnectMin ||
      a.reconnectMax != b.reconnectMax || a.drain != b.drain) {
    return "mqtt records, reconnectMs or drainMs";
  }
  // The prefix and units count even when both sides have homeAssistant false, although mqttJson
  // writes neither then.
  if (a.homeAssistant != b.homeAssistant || a.discoveryPrefix != b.discoveryPrefix ||
      a.units != b.units) {
    return "mqtt.homeAssistant";
  }
  return nullptr;
}

}  // namespace q816fuzz
