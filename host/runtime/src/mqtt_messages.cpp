/*
 * Turns rounds, events and device descriptions into MQTT topics and payloads; nothing is sent or
 * stored here. Most payloads start from header(), gain their own fields and pass through
 * message(), which serialises them and fills in the outbox entry. A raw record skips both, as its
 * payload is bytes rather than JSON. discovery() describes the same topics to Home Assistant, so
 * its topics, templates and on/off words must stay in step with what the message builders publish.
 */
#include "smdhost/runtime/mqtt_messages.h"

#include <memory>
#include <sstream>

#include <json/writer.h>

namespace smd::runtime {

namespace {

struct UnitClass {
  const char* unit;
  const char* deviceClass;
};

// Matched by exact text, so the case counts: "kW" is found and "KW" is not. A unit without a row
// gets no device class.
constexpr UnitClass kUnitClasses[] = {
    {"V", "voltage"},      {"mV", "voltage"},   {"A", "current"},     {"mA", "current"},
    {"W", "power"},        {"kW", "power"},     {"kWh", "energy"},    {"Wh", "energy"},
    {"Hz", "frequency"},   {"°C", "temperature"}, {"°F", "temperature"}, {"K", "temperature"},
    {"VA", "apparent_power"}, {"var", "reactive_power"}, {"Pa", "pressure"}, {"hPa", "pressure"},
};

// Every byte outside the plain set becomes one '_', so the result cannot be turned back: prefix
// "a/b" and data id 7 give "a_b_7". Changing this rule renames the entities Home Assistant already
// knows.
std::string nodeId(const std::string& prefix, std::uint32_t dataId) {
  std::string node;
  for (char c : prefix) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    node.push_back(plain ? c : '_');
  }
  return node + "_" + std::to_string(dataId);
}

// Object ids for Home Assistant: letters, digits, '_' and '-' only.
std::string objectId(const std::string& text) {
  std::string out;
  // Read as unsigned char: a UTF-8 byte above 0x7f would be negative where char is signed, and the
  // shift below would index outside kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      // Other bytes are spelled out in hex instead of merged into '_', which keeps keys apart that
      // differ only in such a byte: "a.b" gives "ax2eb" and "a b" gives "ax20b".
      static const char* const kHex = "0123456789abcdef";
      out += 'x';
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Makes text fit for exactly one topic level. A '/' would open another level, and '+' and '#' are
// wildcards that may not appear in a topic published to. "a/b" gives "a_b"; empty text gives "_"
// so that the level does not vanish.
std::string topicLevel(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '/' || c == '+' || c == '#' || (static_cast<unsigned char>(c) < 0x20)) c = '_';
  }
  return out.empty() ? "_" : out;
}

// One writer per thread: making a writer (its builder's settings are JSON
// values themselves) costs more than writing a round's values.
std::string compactJson(const Json::Value& value) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = 9;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

std::string deviceClassForUnit(const std::string& unit) {
  for (const UnitClass& row : kUnitClasses) {
    if (unit == row.unit) return row.deviceClass;
  }
  return "";
}

MqttMessages::MqttMessages(std::string prefix, std::string clientId, int qos)
    : prefix_(std::move(prefix)), clientId_(std::move(clientId)), qos_(qos) {}

std::string MqttMessages::availabilityTopic() const {
  return prefix_ + "/host/" + topicLevel(clientId_) + "/availability";
}

std::string MqttMessages::deviceTopic(std::uint32_t dataId, const std::string& leaf) const {
  return prefix_ + "/" + std::to_string(dataId) + "/" + leaf;
}

// The fields that the JSON payloads share. The casts pick the matching Json::Value constructor,
// since the fixed-width types need not be the same types as jsoncpp's own.
Json::Value MqttMessages::header(std::uint32_t dataId, std::int64_t time,
                                 std::uint64_t seq) const {
  Json::Value object(Json::objectValue);
  object["dataId"] = static_cast<Json::UInt>(dataId);
  object["time"] = static_cast<Json::Int64>(time);
  object["seq"] = static_cast<Json::UInt64>(seq);
  return object;
}

OutboxMessage MqttMessages::message(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                                    const std::string& topic, const Json::Value& payload,
                                    MessagePriority priority, bool retain) const {
  OutboxMessage m;
  m.priority = priority;
  m.dataId = dataId;
  m.seq = seq;
  m.time = time;
  m.topic = topic;
  m.payload = compactJson(payload);
  m.qos = qos_;
  m.retain = retain;
  return m;
}

// Retained, so that a subscriber that connects later still learns the device's last state at once.
OutboxMessage MqttMessages::state(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                                  const std::string& state) const {
  Json::Value payload = header(dataId, time, seq);
  payload["state"] = state;
  return message(dataId, time, seq, deviceTopic(dataId, "state"), payload,
                 MessagePriority::kEvent, true);
}

OutboxMessage MqttMessages::values(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                                   const Json::Value& values) const {
  Json::Value payload = header(dataId, time, seq);
  // Anything but an object becomes {}, so that templates reading value_json.values[...] find an
  // object there.
  payload["values"] = values.isObject() ? values : Json::Value(Json::objectValue);
  // Not retained: a late subscriber waits for the next round instead of taking an old reading for
  // a current one.
  return message(dataId, time, seq, deviceTopic(dataId, "values"), payload,
                 MessagePriority::kValue, false);
}

// The payload is the record's bytes unchanged, which leaves no room for a header. userProperties
// asks the sender to put dataId, time and seq beside the payload as MQTT 5 user properties.
OutboxMessage MqttMessages::record(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                                   const unsigned char* data, std::size_t length) const {
  OutboxMessage m;
  m.priority = MessagePriority::kValue;
  m.dataId = dataId;
  m.seq = seq;
  m.time = time;
  m.topic = deviceTopic(dataId, "record");
  // The explicit length keeps zero bytes inside the record.
  m.payload.assign(reinterpret_cast<const char*>(data), length);
  m.qos = qos_;
  m.userProperties = true;
  return m;
}

OutboxMessage MqttMessages::alarm(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                                  const Json::Value& fields) const {
  Json::Value payload = header(dataId, time, seq);
  // Only these names are passed on; others in `fields` are left out, and an absent one is skipped
  // rather than sent as null.
  for (const char* name : {"state", "id", "name", "key", "level", "value", "unit", "text"}) {
    if (fields.isMember(name)) payload[name] = fields[name];
  }
  return message(dataId, time, seq,
                 deviceTopic(dataId, "alarm/" + topicLevel(fields["id"].asString())),
                 payload, MessagePriority::kEvent, true);
}

OutboxMessage MqttMessages::threshold(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                                      const Json::Value& fields) const {
  Json::Value payload = header(dataId, time, seq);
  for (const char* name : {"state", "id", "name", "value", "unit", "limit", "side", "level"}) {
    if (fields.isMember(name)) payload[name] = fields[name];
  }
  return message(dataId, time, seq,
                 deviceTopic(dataId, "threshold/" + topicLevel(fields["id"].asString())),
                 payload, MessagePriority::kEvent, true);
}

std::vector<std::pair<std::string, std::string>> MqttMessages::discovery(
    const std::string& discoveryPrefix, std::uint32_t dataId, const std::string& deviceType,
    const std::vector<std::string>& signals, const std::map<std::string, std::string>& units,
    const std::vector<std::string>& alarms, const std::vector<std::string>& thresholds) const {
  // The node id starts every unique id and names the device: prefix "smd", data id 7 and signal
  // "Udc" give "smd_7_Udc".
  const std::string node = nodeId(prefix_, dataId);
  Json::Value device(Json::objectValue);
  device["identifiers"].append(node);
  device["name"] = deviceType + " " + std::to_string(dataId);
  device["model"] = deviceType;
  device["manufacturer"] = "smd-host";
  Json::Value availability(Json::objectValue);
  availability["topic"] = availabilityTopic();
  std::vector<std::pair<std::string, std::string>> out;
  auto common = [&](const std::string& name, const std::string& unique) {
    Json::Value config(Json::objectValue);
    config["name"] = name;
    config["unique_id"] = unique;
    config["object_id"] = unique;
    config["device"] = device;
    config["availability"].append(availability);
    return config;
  };
  for (const std::string& key : signals) {
    const std::string object = objectId(key);
    Json::Value config = common(key, node + "_" + object);
    config["state_topic"] = deviceTopic(dataId, "values");
    // The key goes in as a quoted JSON string, giving values["Udc"]; a quote or backslash in the
    // key is escaped and cannot end the string early.
    config["value_template"] = "{{ value_json.values[" + compactJson(Json::Value(key)) + "] }}";
    config["state_class"] = "measurement";
    // A signal without a known unit is still announced, only without unit and device class.
    const auto unit = units.find(key);
    if (unit != units.end()) {
      config["unit_of_measurement"] = unit->second;
      const std::string deviceClass = deviceClassForUnit(unit->second);
      if (!deviceClass.empty()) config["device_class"] = deviceClass;
    }
    out.emplace_back(discoveryPrefix + "/sensor/" + node + "/" + object + "/config",
                     compactJson(config));
  }
  // Alarms and thresholds share this form. The object id uses objectId(), but the state topic must
  // use topicLevel() as alarm() and threshold() do: id "a.b" is object "alarm_ax2eb" and topic
  // level "a.b".
  auto binary = [&](const std::string& kind, const std::string& id) {
    const std::string object = kind + "_" + objectId(id);
    Json::Value config = common(kind + " " + id, node + "_" + object);
    config["state_topic"] = deviceTopic(dataId, kind + "/" + topicLevel(id));
    config["value_template"] = "{{ value_json.state }}";
    // Compared with the "state" field of the alarm or threshold payload, so the words must be the
    // ones the events carry.
    config["payload_on"] = "raised";
    config["payload_off"] = "cleared";
    config["device_class"] = "problem";
    out.emplace_back(discoveryPrefix + "/binary_sensor/" + node + "/" + object + "/config",
                     compactJson(config));
  };
  for (const std::string& id : alarms) binary("alarm", id);
  for (const std::string& id : thresholds) binary("threshold", id);
  return out;
}

}  // namespace smd::runtime
