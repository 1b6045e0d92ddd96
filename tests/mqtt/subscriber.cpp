/*
 * Runs a libmosquitto client whose network thread collects messages while the test thread waits on
 * them. Starting registers the callbacks, connects and blocks until the subscription is answered;
 * the connect callback sends that subscription. The callbacks reach the object through the user
 * pointer and share the subscribed flag and message list with the test under one mutex, and a
 * condition variable wakes the waiters.
 */
#include "tests/mqtt/subscriber.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace mqtt_test {

Subscriber::Subscriber(int port, std::string filter, Options options)
    : port_(port), filter_(std::move(filter)), options_(std::move(options)) {
  mosquitto_lib_init();
}

Subscriber::~Subscriber() {
  stop();
}

void Subscriber::onConnect(mosquitto* mosq, void* raw, int rc) {
  auto* self = static_cast<Subscriber*>(raw);
  // Subscribing here also renews the subscription after a reconnect. A refused connection sends
  // none, so start() runs into its ten second limit.
  if (rc == 0) mosquitto_subscribe(mosq, nullptr, self->filter_.c_str(), 1);
}

void Subscriber::onSubscribe(mosquitto*, void* raw, int, int, const int*) {
  auto* self = static_cast<Subscriber*>(raw);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->subscribed_ = true;
  self->changed_.notify_all();
}

void Subscriber::onMessage(mosquitto*, void* raw, const mosquitto_message* message,
                           const mosquitto_property* properties) {
  auto* self = static_cast<Subscriber*>(raw);
  Received received;
  // The library frees the message after the callback returns, so topic and payload are copied; the
  // explicit length keeps zero bytes in the payload.
  received.topic = message->topic;
  received.payload.assign(static_cast<const char*>(message->payload),
                          static_cast<std::size_t>(message->payloadlen));
  received.retain = message->retain;
  for (const mosquitto_property* p = properties; p != nullptr; p = mosquitto_property_next(p)) {
    char* name = nullptr;
    char* value = nullptr;
    // The read searches onward from p, so a user property behind another kind is found twice; the
    // map absorbs that. Of two with the same name, the later value stays.
    if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false)) {
      received.properties[name] = value;
    }
    free(name);
    free(value);
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->messages_.push_back(std::move(received));
  self->changed_.notify_all();
}

bool Subscriber::start(std::string& error) {
  mosq_ = mosquitto_new(options_.clientId.c_str(), !options_.persistentSession, this);
  if (mosq_ == nullptr) {
    error = "mosquitto_new failed";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(mosq_, &Subscriber::onConnect);
  mosquitto_subscribe_callback_set(mosq_, &Subscriber::onSubscribe);
  mosquitto_message_v5_callback_set(mosq_, &Subscriber::onMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (!options_.caFile.empty()) {
    mosquitto_tls_set(mosq_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  // A kept session needs an expiry in MQTT v5; an hour outlasts any test.
  mosquitto_property* properties = nullptr;
  if (options_.persistentSession) {
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
  }
  int rc = mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port_, 30, nullptr, properties);
  mosquitto_property_free_all(&properties);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("subscriber: ") + mosquitto_strerror(rc);
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag is tested under the mutex before sleeping, so an answer that came earlier is not
  // missed.
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; })) {
    error = "subscriber: no answer to the subscription";
    return false;
  }
  return true;
}

void Subscriber::stop() {
  // Lets the destructor follow an explicit stop, or a start that never created a client.
  if (mosq_ == nullptr) return;
  mosquitto_disconnect(mosq_);
  // Not forced: a cancelled network thread may hold one of the library's locks.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

std::vector<Received> Subscriber::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// The predicate runs with the mutex held, so it must not call messages() or waitFor() on this
// subscriber. On timeout the result is its last verdict.
bool Subscriber::waitFor(const std::function<bool(const std::vector<Received>&)>& done,
                         std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(messages_); });
}

std::vector<Received> onTopic(const std::vector<Received>& messages, const std::string& topic) {
  std::vector<Received> out;
  for (const Received& m : messages) {
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

std::vector<Received> underTopic(const std::vector<Received>& messages,
                                 const std::string& prefix) {
  std::vector<Received> out;
  for (const Received& m : messages) {
    // Plain text comparison, not topic levels: "smd/7" also takes "smd/70/state".
    if (m.topic.rfind(prefix, 0) == 0) out.push_back(m);
  }
  return out;
}

}  // namespace mqtt_test
