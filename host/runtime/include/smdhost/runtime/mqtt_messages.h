// The topics and payloads the host publishes over MQTT.
//
//   <prefix>/<dataId>/state                 retained  {"dataId","time","seq","state"}
//                                                     state: ok, stale, lost, restored
//   <prefix>/<dataId>/values                          {"dataId","time","seq","values":{key: number}}
//   <prefix>/<dataId>/record                          the raw record bytes; dataId, time and seq
//                                                     as MQTT v5 user properties
//   <prefix>/<dataId>/alarm/<alarmId>       retained  {"dataId","time","seq","state":"raised"|"cleared",
//                                                      "alarmId","signalId","level","value","description"}
//   <prefix>/<dataId>/threshold/<signalId>  retained  {"dataId","time","seq","state":"raised"|"cleared",
//                                                      "signalId","signalName","value","limit","side","level"}
//   <prefix>/host/<clientId>/availability   retained  online | offline (the last will)
//
// A cleared verdict replaces the retained raised one, so the retained
// messages under alarm/ and threshold/ are the current picture: each verdict
// that has changed at least once, with its latest state. "time" is the round
// time in seconds since 1970; "seq" counts the device's messages from 1 and
// goes on across restarts, so a repeated seq is a duplicate.
//
// Home Assistant discovery (optional), one device per data id:
//   <discovery>/sensor/<node>/<key>/config              a named signal of values
//   <discovery>/binary_sensor/<node>/alarm_<id>/config   an alarm
//   <discovery>/binary_sensor/<node>/threshold_<id>/config
// with <node> = "<prefix with / as _>_<dataId>".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "smdhost/runtime/outbox.h"

namespace smd::runtime {

// A topic level made from outside text: '/', '+', '#' and control
// characters become '_' so that an id cannot add levels or wildcards.
std::string topicLevel(const std::string& text);

class MqttMessages {
 public:
  MqttMessages(std::string prefix, std::string clientId, int qos);

  std::string availabilityTopic() const;
  std::string deviceTopic(std::uint32_t dataId, const std::string& leaf) const;

  // `seq` and `time` are filled in by the caller's header; each returns the
  // complete message.
  OutboxMessage state(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                      const std::string& state) const;
  OutboxMessage values(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                       const Json::Value& values) const;
  OutboxMessage record(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                       const unsigned char* data, std::size_t length) const;
  // `fields` as the host's alarm or threshold event carries them.
  OutboxMessage alarm(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                      const Json::Value& fields) const;
  OutboxMessage threshold(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                          const Json::Value& fields) const;

  // Home Assistant discovery configurations (topic → payload), all retained.
  std::vector<std::pair<std::string, std::string>> discovery(
      const std::string& discoveryPrefix, std::uint32_t dataId, const std::string& deviceType,
      const std::vector<std::string>& signals, const std::map<std::string, std::string>& units,
      const std::vector<std::string>& alarms, const std::vector<std::string>& thresholds) const;

 private:
  Json::Value header(std::uint32_t dataId, std::int64_t time, std::uint64_t seq) const;
  OutboxMessage message(std::uint32_t dataId, std::int64_t time, std::uint64_t seq,
                        const std::string& topic, const Json::Value& payload,
                        MessagePriority priority, bool retain) const;

  std::string prefix_;
  std::string clientId_;
  int qos_;
};

// Compact JSON text of a value.
std::string compactJson(const Json::Value& value);

// Home Assistant's device class for a unit, or "" when there is none.
std::string deviceClassForUnit(const std::string& unit);

}  // namespace smd::runtime
