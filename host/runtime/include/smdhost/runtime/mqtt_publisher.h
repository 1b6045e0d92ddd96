// Publishes the host's device states, round values, records and verdicts to
// an MQTT broker through libmosquitto, with store and forward: each message
// is sent in order, after what the outbox still holds, and is written to the
// outbox unless the broker acknowledged it within the flush interval; a row
// leaves the outbox when the broker has acknowledged it. While the broker is away the
// messages wait; after a reconnect (or a restart of the host) they are sent
// again from the oldest unacknowledged one, so a consumer may see a message
// twice, always with the same "seq".
//
// The polling threads hand messages over (publishRound, publishEvent); one
// thread of the publisher's own owns the connection and the outbox.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "smdhost/runtime/mqtt_messages.h"
#include "smdhost/runtime/mqtt_settings.h"
#include "smdhost/runtime/outbox.h"

struct mosquitto;
struct mqtt5__property;

namespace smd::runtime {

class MqttPublisher {
 public:
  // The publisher's own events: kind ("mqtt", "warning", "failure"), the
  // readable text and the JSON members. Called on the publisher's thread.
  using Notify =
      std::function<void(const std::string& kind, const std::string& text, const Json::Value&)>;

  // What Home Assistant discovery announces of a device.
  struct Device {
    std::uint32_t dataId = 0;
    std::string type;
    std::vector<std::string> signals;     // keys of the named values
    std::vector<std::string> thresholds;  // signal ids with a threshold rule
  };

  struct Status {
    std::string connection = "connecting";  // connecting, connected, disconnected, stopped
    std::string broker;                     // host:port
    std::size_t outboxDepth = 0;
    std::uint64_t dropped = 0;        // since the outbox was made
    std::uint64_t acknowledged = 0;   // this run
    std::uint64_t sent = 0;           // this run, resends included
    std::string lastError;
  };

  // Opens the outbox; nullptr with `error` set to one line when it cannot.
  // `password` is kept for reconnects only, never told.
  static std::unique_ptr<MqttPublisher> open(const MqttSettings& settings, std::string password,
                                             const std::string& outboxPath,
                                             std::vector<Device> devices, Notify notify,
                                             std::string& error);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  void start();
  // Sends what it can within the settings' drain time, says "offline",
  // disconnects and writes what is left to the outbox. Idempotent.
  void stop();

  // A completed round: its values (an object, possibly empty) and its record.
  void publishRound(std::uint32_t dataId, std::int64_t time, const unsigned char* record,
                    std::size_t length, const Json::Value& values);
  // A host event about a device: "state", "alarm" or "threshold" with the
  // event's members; other kinds are ignored.
  void publishEvent(const std::string& kind, std::uint32_t dataId, std::int64_t time,
                    const Json::Value& fields);

  Status status() const;

 private:
  MqttPublisher(const MqttSettings& settings, std::string password, std::unique_ptr<Outbox> outbox,
                std::vector<Device> devices, Notify notify);

  void run();
  void connect();
  void connected();
  void lose(const std::string& why);
  void flush(bool force);
  void sendMore();
  bool sendOne(const OutboxMessage& message, int& mid);
  std::size_t waiting() const;
  void sendDiscovery();
  void drain();
  void enqueue(OutboxMessage message);
  void tellDrops(bool final);
  void setStatus(const std::string& connection, const std::string& error);

  static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
  static void onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*);
  static void onPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);
  static void onLog(mosquitto*, void* self, int level, const char* text);

  const MqttSettings settings_;
  const std::string password_;
  const MqttMessages messages_;
  const std::vector<Device> devices_;
  const Notify notify_;
  std::unique_ptr<Outbox> outbox_;  // publisher thread only

  // Handed over by the polling threads.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<OutboxMessage> pending_;
  std::map<std::uint32_t, std::uint64_t> sequence_;
  std::map<std::uint32_t, std::int64_t> roundTime_;
  std::map<std::uint32_t, std::set<std::string>> alarmsSeen_;
  std::set<std::pair<std::uint32_t, std::string>> alarmsAnnounced_;  // publisher thread
  bool stopping_ = false;
  Status status_;

  // Publisher thread only.
  std::thread thread_;
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
  bool justConnected_ = false;  // CONNACK accepted, connected() not yet run
  bool lost_ = false;
  bool everConnected_ = false;
  bool toldFailure_ = false;
  std::string lostWhy_;
  std::string lastLog_;
  std::chrono::milliseconds backoff_;
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::chrono::steady_clock::time_point batchStarted_{};  // first unwritten change; 0: none
  // Taken from pending_, not yet committed. They are sent once the outbox
  // itself has nothing unsent, so that what the broker acknowledges before
  // the next commit never reaches the disk.
  std::vector<OutboxMessage> unwritten_;
  std::size_t unwrittenSent_ = 0;          // its prefix sent on this connection
  std::map<int, std::size_t> memoryInFlight_;  // mid → index in unwritten_
  std::vector<std::int64_t> acknowledged_; // acknowledged, not yet removed
  std::map<int, std::int64_t> inFlight_;   // mid → outbox id
  std::int64_t cursor_ = 0;                // highest outbox id sent on this connection
  bool more_ = true;                       // the outbox may hold rows above the cursor
  bool readFailed_ = false;                // the last read of the outbox stopped on a fault
  int offlineMid_ = -1;
  bool offlineAcked_ = false;
  std::uint64_t dropsUntold_ = 0;
  std::chrono::steady_clock::time_point nextDropWarning_{};
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
  bool stopped_ = false;
};

}  // namespace smd::runtime
