// Topics and payloads: every message names its device, round time and
// sequence number; ids from outside cannot add topic levels; discovery
// groups a device's entities and knows units.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <json/reader.h>

#include "smdhost/runtime/mqtt_messages.h"

namespace {

using smd::runtime::MqttMessages;
using smd::runtime::OutboxMessage;

// Builds topics and payloads with MqttMessages and compares them with literal expectations; no
// broker takes part. JSON payloads pass through parsed(), so the checks look at members and not at
// member order or spacing. A payload that fails to parse marks the test as failed but doesn't stop
// it, and the text is printed with the failure.
Json::Value parsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

TEST(MqttMessagesTest, EachKindHasItsTopicRetentionAndHeader) {
  const MqttMessages messages("site/north", "unit-1", 1);
  Json::Value values;
  values["dcVoltage"] = 53.5;
  Json::Value alarm;
  alarm["state"] = "raised";
  alarm["id"] = "0418301003";
  alarm["level"] = 2;
  Json::Value threshold;
  threshold["state"] = "cleared";
  threshold["id"] = "0406105001";
  threshold["value"] = 52.0;
  // 0x00 would end a C string and 0xFF never occurs in UTF-8, so these bytes survive only if the
  // record is carried by length and not as text.
  const unsigned char record[3] = {0x00, 0xFF, 0x7E};
  struct Case {
    OutboxMessage message;
    const char* topic;
    bool retain;
    smd::runtime::MessagePriority priority;
  };
  using P = smd::runtime::MessagePriority;
  // State, alarm and threshold are retained, so the broker hands the last one to a client that
  // subscribes later; values are not. The ids set above come back as the last topic level. The
  // checks after the loop pick rows by index, so keep the order.
  const Case cases[] = {
      {messages.state(1001, 1700000000, 7, "lost"), "site/north/1001/state", true, P::kEvent},
      {messages.values(1001, 1700000000, 8, values), "site/north/1001/values", false, P::kValue},
      {messages.alarm(1001, 1700000000, 9, alarm), "site/north/1001/alarm/0418301003", true,
       P::kEvent},
      {messages.threshold(1001, 1700000000, 10, threshold),
       "site/north/1001/threshold/0406105001", true, P::kEvent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message.topic, c.topic);
    EXPECT_EQ(c.message.retain, c.retain) << c.topic;
    EXPECT_EQ(c.message.priority, c.priority) << c.topic;
    EXPECT_EQ(c.message.qos, 1) << c.topic;
    const Json::Value payload = parsed(c.message.payload);
    EXPECT_EQ(payload["dataId"].asUInt(), 1001u) << c.topic;
    EXPECT_EQ(payload["time"].asInt64(), 1700000000) << c.topic;
    EXPECT_EQ(payload["seq"].asUInt64(), c.message.seq) << c.topic;
  }
  EXPECT_EQ(parsed(cases[0].message.payload)["state"].asString(), "lost");
  EXPECT_DOUBLE_EQ(parsed(cases[1].message.payload)["values"]["dcVoltage"].asDouble(), 53.5);
  EXPECT_EQ(parsed(cases[2].message.payload)["state"].asString(), "raised");
  EXPECT_EQ(parsed(cases[2].message.payload)["level"].asInt(), 2);
  EXPECT_EQ(parsed(cases[3].message.payload)["state"].asString(), "cleared");

  const OutboxMessage raw = messages.record(1001, 1700000000, 11, record, sizeof record);
  EXPECT_EQ(raw.topic, "site/north/1001/record");
  // The explicit length 3 matters: built from the bare literal, the string would stop at the
  // leading zero byte and be empty.
  EXPECT_EQ(raw.payload, std::string("\x00\xFF\x7E", 3));
  EXPECT_TRUE(raw.userProperties);
  EXPECT_FALSE(raw.retain);
  EXPECT_EQ(messages.availabilityTopic(), "site/north/host/unit-1/availability");
}

TEST(MqttMessagesTest, IdsFromOutsideStayOneTopicLevel) {
  const MqttMessages messages("smd", "unit", 0);
  Json::Value alarm;
  alarm["id"] = "a/b+#\n门禁";
  // '/' would open a new level, and '+' and '#' are wildcards that a published topic may not hold.
  // Each of them and the newline becomes one '_', so "b+#\n" turns into "b___", while the UTF-8
  // letters stay.
  EXPECT_EQ(messages.alarm(5, 0, 1, alarm).topic, "smd/5/alarm/a_b___门禁");
  Json::Value none;
  // An alarm or threshold without an id still needs a last level, so "_" stands in for it.
  EXPECT_EQ(messages.threshold(5, 0, 1, none).topic, "smd/5/threshold/_");
}

TEST(MqttMessagesTest, DiscoveryGroupsADeviceAndKnowsUnits) {
  const MqttMessages messages("site/north", "unit-1", 1);
  const auto configs = messages.discovery("homeassistant", 1001, "q816_305c2",
                                          {"dcVoltage", "door state"}, {{"dcVoltage", "V"}},
                                          {"0418301003"}, {"0406105001"});
  // Stops the test here on a wrong count, since the lines below index up to configs[3]. Values
  // come first in the order given, then alarms, then thresholds.
  ASSERT_EQ(configs.size(), 4u);
  EXPECT_EQ(configs[0].first, "homeassistant/sensor/site_north_1001/dcVoltage/config");
  // The space is written as "x20", its hex code, because a discovery topic allows only letters,
  // digits, '_' and '-' in this place.
  EXPECT_EQ(configs[1].first, "homeassistant/sensor/site_north_1001/doorx20state/config");
  EXPECT_EQ(configs[2].first,
            "homeassistant/binary_sensor/site_north_1001/alarm_0418301003/config");
  EXPECT_EQ(configs[3].first,
            "homeassistant/binary_sensor/site_north_1001/threshold_0406105001/config");
  const Json::Value voltage = parsed(configs[0].second);
  EXPECT_EQ(voltage["unit_of_measurement"].asString(), "V");
  EXPECT_EQ(voltage["device_class"].asString(), "voltage");
  EXPECT_EQ(voltage["state_topic"].asString(), "site/north/1001/values");
  EXPECT_EQ(voltage["value_template"].asString(), "{{ value_json.values[\"dcVoltage\"] }}");
  const Json::Value door = parsed(configs[1].second);
  // "door state" has no entry in the unit map, so both members must be absent, not empty.
  EXPECT_FALSE(door.isMember("unit_of_measurement"));
  EXPECT_FALSE(door.isMember("device_class"));
  const Json::Value alarm = parsed(configs[2].second);
  EXPECT_EQ(alarm["state_topic"].asString(), "site/north/1001/alarm/0418301003");
  EXPECT_EQ(alarm["payload_on"].asString(), "raised");
  EXPECT_EQ(alarm["payload_off"].asString(), "cleared");
  // A set drops duplicates, so one element left after four configurations shows that they all name
  // the same device.
  std::set<std::string> ids;
  for (const auto& [topic, payload] : configs) {
    const Json::Value config = parsed(payload);
    ids.insert(config["device"]["identifiers"][0].asString());
    EXPECT_EQ(config["availability"][0]["topic"].asString(),
              "site/north/host/unit-1/availability");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"site_north_1001"}));
}

}  // namespace
