// A test's own MQTT client (libmosquitto, its network thread) that
// subscribes to a filter and keeps every message it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace mqtt_test {

struct Received {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::map<std::string, std::string> properties;  // MQTT v5 user properties
};

class Subscriber {
 public:
  struct Options {
    std::string clientId = "smd-test-subscriber";
    // A session the broker keeps while the subscriber is away (clean start
    // off, an hour's expiry). MQTT v5 always, for the user properties.
    bool persistentSession = false;
    std::string caFile;  // TLS when set
  };

  Subscriber(int port, std::string filter, Options options);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Connects, subscribes with QoS 1 and waits for the broker's answer.
  bool start(std::string& error);
  void stop();

  std::vector<Received> messages() const;
  // Waits until `done` holds for the messages so far, at most `limit`.
  bool waitFor(const std::function<bool(const std::vector<Received>&)>& done,
               std::chrono::milliseconds limit) const;

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void onMessage(mosquitto*, void* self, const ::mosquitto_message* message,
                        const ::mqtt5__property* properties);

  int port_;
  std::string filter_;
  Options options_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> messages_;
  bool subscribed_ = false;
};

// The messages on one topic, or on topics that start with `prefix`.
std::vector<Received> onTopic(const std::vector<Received>& messages, const std::string& topic);
std::vector<Received> underTopic(const std::vector<Received>& messages, const std::string& prefix);

}  // namespace mqtt_test
