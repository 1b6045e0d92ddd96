/*
 * Publishes rounds and events to an MQTT broker through an outbox on disk, so that an outage or
 * restart need not lose them. Callers only number a message and put it in pending_ under mutex_;
 * one thread, run(), does all the file and network work. There flush() moves pending_ to
 * unwritten_ and commits it, sendMore() sends rows and unwritten messages, and onPublish() notes
 * what the broker acknowledged for the next commit. Everything not guarded by mutex_ belongs to
 * that thread once start() has been called.
 */
#include "smdhost/runtime/mqtt_publisher.h"

#include <algorithm>
#include <mutex>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace smd::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Messages handed to libmosquitto and not yet acknowledged, at most.
constexpr std::size_t kWindow = 200;
// Commit at once when so many messages wait, whatever the flush interval.
constexpr std::size_t kBatchLimit = 1000;
// The longest one turn of run() waits for the network or for a reconnect, and so roughly how late
// a new message or a stop is noticed.
constexpr std::chrono::milliseconds kLoopSlice{20};
constexpr std::chrono::seconds kDropWarningInterval{10};

// libmosquitto must be initialised before its first client is made, and once is enough for all
// publishers in the process.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string brokerName(const MqttSettings& settings) {
  return settings.host + ":" + std::to_string(settings.port);
}

}  // namespace

// Fails only through the outbox: nullptr is returned and `error` is left as Outbox::open set it. A
// broker that cannot be reached is no error here, as connecting is left to the thread.
std::unique_ptr<MqttPublisher> MqttPublisher::open(const MqttSettings& settings,
                                                   std::string password,
                                                   const std::string& outboxPath,
                                                   std::vector<Device> devices, Notify notify,
                                                   std::string& error) {
  std::unique_ptr<Outbox> outbox = Outbox::open(outboxPath, settings.outboxLimit, error);
  if (!outbox) return nullptr;
  initLibrary();
  return std::unique_ptr<MqttPublisher>(new MqttPublisher(
      settings, std::move(password), std::move(outbox), std::move(devices), std::move(notify)));
}

MqttPublisher::MqttPublisher(const MqttSettings& settings, std::string password,
                             std::unique_ptr<Outbox> outbox, std::vector<Device> devices,
                             Notify notify)
    : settings_(settings),
      password_(std::move(password)),
      messages_(settings.topicPrefix, settings.clientId, settings.qos),
      devices_(std::move(devices)),
      notify_(std::move(notify)),
      outbox_(std::move(outbox)),
      backoff_(settings.reconnectMin) {
  // Numbering goes on from what the outbox recorded, so that a restart does not start again at 1.
  sequence_ = outbox_->sequences();
  // Set once and not changed later, which is why the thread may read status_.broker without the
  // lock.
  status_.broker = brokerName(settings_);
  status_.outboxDepth = outbox_->depth();
  status_.dropped = outbox_->droppedTotal();
}

MqttPublisher::~MqttPublisher() { stop(); }

void MqttPublisher::start() {
  if (settings_.tls.enabled && !settings_.tls.verify) {
    Json::Value fields;
    fields["broker"] = status_.broker;
    fields["tlsVerify"] = false;
    notify_("warning",
            "MQTT TLS verification is OFF: the broker's certificate and name are not checked, "
            "anyone on the path can read and change what is published",
            fields);
  }
  Json::Value fields;
  fields["broker"] = status_.broker;
  fields["clientId"] = settings_.clientId;
  fields["outbox"] = outbox_->path();
  fields["outboxDepth"] = static_cast<Json::UInt64>(outbox_->depth());
  notify_("mqtt",
          "publishing to " + status_.broker + " as " + settings_.clientId + ", outbox " +
              outbox_->path() + " holds " + std::to_string(outbox_->depth()) + " message(s)",
          fields);
  // Started last: from here on the outbox and the connection state are the thread's own.
  thread_ = std::thread([this] { run(); });
}

void MqttPublisher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call, such as the destructor's after an explicit stop(), finds the thread already
    // joined and returns.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  // Done after the lock is released: run() needs mutex_ to see stopping_, and joining while
  // holding it would never end.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MqttPublisher::enqueue(OutboxMessage message) {
  // Called with mutex_ held.
  pending_.push_back(std::move(message));
}

void MqttPublisher::publishRound(std::uint32_t dataId, std::int64_t time,
                                 const unsigned char* record, std::size_t length,
                                 const Json::Value& values) {
  // The lock covers both numbering and queueing, so the order in pending_ is the order of the
  // numbers. After number 41 the values get 42 and the record, if sent, 43.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  roundTime_[dataId] = time;
  std::uint64_t& seq = sequence_[dataId];
  enqueue(messages_.values(dataId, time, ++seq, values));
  if (settings_.records && record != nullptr && length > 0) {
    enqueue(messages_.record(dataId, time, ++seq, record, length));
  }
}

void MqttPublisher::publishEvent(const std::string& kind, std::uint32_t dataId, std::int64_t time,
                                 const Json::Value& fields) {
  const bool state = kind == "state";
  const bool alarm = kind == "alarm";
  if (!state && !alarm && kind != "threshold") return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  // Verdicts belong to the round being evaluated; a state that follows a
  // completed round too. Stale and lost follow a failed round: its time.
  const auto round = roundTime_.find(dataId);
  const std::string stateName = state ? fields["state"].asString() : std::string();
  const bool afterRound = !state || stateName == "ok" || stateName == "restored";
  // With the last round at 1000, an alarm reported at 1004 is stamped 1000, while a "stale"
  // reported at 1010 keeps 1010. Before the first round the caller's time is used.
  const std::int64_t when = afterRound && round != roundTime_.end() ? round->second : time;
  std::uint64_t& seq = sequence_[dataId];
  if (state) {
    enqueue(messages_.state(dataId, when, ++seq, stateName));
  } else if (alarm) {
    // Remembered under the same lock as the queueing, so that run() can announce the alarm to Home
    // Assistant before its first message goes out.
    alarmsSeen_[dataId].insert(fields["id"].asString());
    enqueue(messages_.alarm(dataId, when, ++seq, fields));
  } else {
    enqueue(messages_.threshold(dataId, when, ++seq, fields));
  }
}

MqttPublisher::Status MqttPublisher::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// Runs on the publisher's thread, because waiting() reads unwritten_, which the mutex does not
// guard. An empty error leaves the last one in place, so it can still be seen after a reconnect.
void MqttPublisher::setStatus(const std::string& connection, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.connection = connection;
  if (!error.empty()) status_.lastError = error;
  status_.outboxDepth = waiting() + pending_.size();
  status_.dropped = outbox_->droppedTotal();
  status_.sent = sent_;
  status_.acknowledged = acked_;
}

// Messages not yet acknowledged, in the outbox or about to be written to it.
std::size_t MqttPublisher::waiting() const {
  std::size_t count = outbox_->depth();
  for (const OutboxMessage& m : unwritten_) count += m.delivered ? 0 : 1;
  return count;
}

// Kept for lose(), which adds the text to its reason when it contains "Error".
void MqttPublisher::onLog(mosquitto*, void* self, int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr) {
    static_cast<MqttPublisher*>(self)->lastLog_ = text;
  }
}

void MqttPublisher::onConnect(mosquitto*, void* raw, int rc, int, const mqtt5__property*) {
  auto* self = static_cast<MqttPublisher*>(raw);
  if (rc != 0) {
    self->lostWhy_ = std::string("refused: ") + mosquitto_reason_string(rc);
    self->lost_ = true;
    return;
  }
  // The rest is done in run(), outside libmosquitto's callback: publishing
  // from inside it takes the library's locks in another order.
  self->justConnected_ = true;
}

// Starts every connection from the oldest row: the cursor returns to 0 and the message ids of the
// former connection are forgotten. Messages in unwritten_ are gone through again too, but those
// marked delivered are skipped by sendMore().
void MqttPublisher::connected() {
  justConnected_ = false;
  connected_ = true;
  everConnected_ = true;
  toldFailure_ = false;
  backoff_ = settings_.reconnectMin;
  cursor_ = 0;
  more_ = true;
  inFlight_.clear();
  memoryInFlight_.clear();
  unwrittenSent_ = 0;
  const std::string online = "online";
  // Retained, so it replaces the "offline" that the will or an earlier stop left on the topic.
  mosquitto_publish_v5(mosq_, nullptr, messages_.availabilityTopic().c_str(),
                       static_cast<int>(online.size()), online.data(), 1, true, nullptr);
  sendDiscovery();
  Json::Value fields;
  fields["broker"] = status_.broker;
  fields["state"] = "connected";
  fields["outboxDepth"] = static_cast<Json::UInt64>(outbox_->depth());
  fields["dropped"] = static_cast<Json::UInt64>(outbox_->droppedTotal());
  notify_("mqtt",
          "connected to " + status_.broker + ", " + std::to_string(outbox_->depth()) +
              " message(s) in the outbox",
          fields);
  setStatus("connected", "");
}

void MqttPublisher::onDisconnect(mosquitto*, void* raw, int rc, const mqtt5__property*) {
  auto* self = static_cast<MqttPublisher*>(raw);
  // The disconnect made by drain() is wanted and must not count as a loss.
  if (self->stopped_) return;
  self->lost_ = true;
  // The first reason stands: one set by a refusal or a failed send says more than the disconnect
  // that follows it.
  if (self->lostWhy_.empty()) {
    self->lostWhy_ = rc == 0 ? "closed" : mosquitto_strerror(rc);
  }
}

// Called from within mosquitto_loop() on the publisher's thread, so the maps need no lock. A
// message id is looked up first among messages still in memory, then among rows of the outbox; ids
// of availability and discovery messages are in neither and fall through.
void MqttPublisher::onPublish(mosquitto*, void* raw, int mid, int reason, const mqtt5__property*) {
  auto* self = static_cast<MqttPublisher*>(raw);
  if (mid == self->offlineMid_) self->offlineAcked_ = true;
  const auto memory = self->memoryInFlight_.find(mid);
  if (memory != self->memoryInFlight_.end()) {
    // The entry stays in place until the commit, because memoryInFlight_ and unwrittenSent_ refer
    // to positions in unwritten_.
    self->unwritten_[memory->second].delivered = true;
    self->memoryInFlight_.erase(memory);
    ++self->acked_;
    return;
  }
  const auto found = self->inFlight_.find(mid);
  if (found == self->inFlight_.end()) return;
  // A refusal (reason 0x80 and up, e.g. not authorised for the topic) will
  // not change on a resend: the message leaves the outbox all the same.
  if (reason >= 0x80) {
    Json::Value fields;
    fields["reason"] = mosquitto_reason_string(reason);
    self->notify_("warning",
                  std::string("MQTT broker refused a message: ") + mosquitto_reason_string(reason),
                  fields);
  }
  self->acknowledged_.push_back(found->second);
  self->inFlight_.erase(found);
  ++self->acked_;
}

void MqttPublisher::sendDiscovery() {
  if (!settings_.homeAssistant) return;
  std::map<std::uint32_t, std::set<std::string>> seen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that callers of publishEvent() do not wait while the configs are being sent.
    seen = alarmsSeen_;
  }
  for (const Device& device : devices_) {
    std::vector<std::string> alarms;
    for (const std::string& id : seen[device.dataId]) {
      alarms.push_back(id);
      alarmsAnnounced_.insert({device.dataId, id});
    }
    // A reconnect announces everything again; the configs are retained and
    // the same each time.
    for (const auto& [topic, payload] :
         messages_.discovery(settings_.discoveryPrefix, device.dataId, device.type, device.signals,
                             settings_.units, alarms, device.thresholds)) {
      mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), settings_.qos, true, nullptr);
    }
  }
}

// Makes a new client for each attempt; lose() destroys it. Protocol version, callbacks, will,
// login and TLS are all set before the connect call, since they shape the connection it opens.
void MqttPublisher::connect() {
  lost_ = false;
  justConnected_ = false;
  lostWhy_.clear();
  lastLog_.clear();
  // A clean start: the broker keeps no session for this client, and what was not acknowledged
  // comes again from the outbox.
  mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    lose("cannot make an MQTT client");
    return;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(mosq_, &MqttPublisher::onConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttPublisher::onDisconnect);
  mosquitto_publish_v5_callback_set(mosq_, &MqttPublisher::onPublish);
  mosquitto_log_callback_set(mosq_, &MqttPublisher::onLog);
  const std::string offline = "offline";
  // The broker publishes this by itself when the connection breaks without a proper disconnect.
  mosquitto_will_set_v5(mosq_, messages_.availabilityTopic().c_str(),
                        static_cast<int>(offline.size()), offline.data(), 1, true, nullptr);
  if (!settings_.username.empty()) {
    mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                              settings_.passwordFile.empty() ? nullptr : password_.c_str());
  }
  if (settings_.tls.enabled) {
    const MqttTls& tls = settings_.tls;
    // libmosquitto wants a CA file or a CA directory; without a file of its own the system's
    // directory is used.
    int rc = mosquitto_tls_set(
        mosq_, tls.caFile.empty() ? nullptr : tls.caFile.c_str(),
        tls.caFile.empty() ? "/etc/ssl/certs" : nullptr,
        tls.certFile.empty() ? nullptr : tls.certFile.c_str(),
        tls.keyFile.empty() ? nullptr : tls.keyFile.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !tls.verify) {
      // Two separate checks are switched off here: the certificate's chain, then the host name in
      // it.
      rc = mosquitto_tls_opts_set(mosq_, 0, nullptr, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      lose(std::string("TLS set-up: ") + mosquitto_strerror(rc));
      return;
    }
  }
  // Success only means that the attempt has begun. The broker's answer comes to onConnect() during
  // a later mosquitto_loop().
  const int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                         settings_.keepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    lose(rc == MOSQ_ERR_ERRNO ? std::string(mosquitto_strerror(rc)) : mosquitto_strerror(rc));
  }
}

// The connection is gone or never came: forget what was in flight (it is
// still in the outbox and goes again from the oldest), and try later.
void MqttPublisher::lose(const std::string& why) {
  std::string reason = why;
  if (!lastLog_.empty() && lastLog_.find("Error") != std::string::npos) {
    reason += " (" + lastLog_ + ")";
  }
  if (mosq_ != nullptr) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
  // Read before it is cleared: it decides both whether the event is told and how it is worded.
  const bool wasConnected = connected_;
  connected_ = false;
  lost_ = false;
  inFlight_.clear();
  memoryInFlight_.clear();
  // Unwritten messages are offered again from the first on the next connection.
  unwrittenSent_ = 0;
  cursor_ = 0;
  more_ = true;
  // The wait is taken before it is doubled: with 1 s and a maximum of 8 s the waits are 1, 2, 4,
  // 8, 8. connected() goes back to the minimum.
  nextAttempt_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, settings_.reconnectMax);
  if (wasConnected || !toldFailure_) {
    // One event per outage: when the connection is lost, or when the first
    // attempt of a series fails; the retries after it are quiet.
    toldFailure_ = true;
    Json::Value fields;
    fields["broker"] = status_.broker;
    fields["state"] = "disconnected";
    fields["error"] = reason;
    fields["outboxDepth"] = static_cast<Json::UInt64>(waiting());
    fields["dropped"] = static_cast<Json::UInt64>(outbox_->droppedTotal());
    notify_("mqtt",
            (wasConnected ? "connection to " : "cannot connect to ") + status_.broker + ": " +
                reason + "; " + std::to_string(waiting()) +
                " message(s) wait in the outbox",
            fields);
  }
  setStatus("disconnected", reason);
}

// Gathers drops into at most one warning per interval. Those within the interval stay in
// dropsUntold_ for the next warning, and `final` tells them at stop without waiting.
void MqttPublisher::tellDrops(bool final) {
  if (dropsUntold_ == 0) return;
  const auto now = Clock::now();
  if (!final && now < nextDropWarning_) return;
  nextDropWarning_ = now + kDropWarningInterval;
  Json::Value fields;
  fields["dropped"] = static_cast<Json::UInt64>(dropsUntold_);
  fields["droppedTotal"] = static_cast<Json::UInt64>(outbox_->droppedTotal());
  fields["limit"] = static_cast<Json::UInt64>(settings_.outboxLimit);
  notify_("warning",
          "MQTT outbox full (" + std::to_string(settings_.outboxLimit) + " messages): dropped " +
              std::to_string(dropsUntold_) + " of the oldest, " +
              std::to_string(outbox_->droppedTotal()) + " in all",
          fields);
  dropsUntold_ = 0;
}

// Moves new messages to the thread's own list, then commits them together with the acknowledged
// row ids. `force` skips the wait for the batch to fill or age.
void MqttPublisher::flush(bool force) {
  {
    // Held only for the move, so that a slow disk does not hold up the callers.
    std::lock_guard<std::mutex> lock(mutex_);
    for (OutboxMessage& m : pending_) unwritten_.push_back(std::move(m));
    pending_.clear();
  }
  if (unwritten_.empty() && acknowledged_.empty()) {
    batchStarted_ = Clock::time_point{};
    return;
  }
  // A batch is written flushInterval after its first message came: what the
  // broker acknowledges within that time is written as a sequence number only.
  const auto now = Clock::now();
  // The zero time point means that no batch is open. With an interval of 1 s, a message first seen
  // at 10.0 is written by the first call from 11.0 on, or sooner once 1000 wait.
  if (batchStarted_ == Clock::time_point{}) batchStarted_ = now;
  if (!force && now - batchStarted_ < settings_.flushInterval && unwritten_.size() < kBatchLimit) {
    return;
  }
  // Cleared before the commit, so that a failed one opens a new batch and is tried again after a
  // full interval instead of on every turn.
  batchStarted_ = Clock::time_point{};
  std::uint64_t dropped = 0;
  if (!outbox_->commit(unwritten_, acknowledged_, dropped)) {
    Json::Value fields;
    fields["outbox"] = outbox_->path();
    fields["error"] = outbox_->lastError();
    notify_("failure", "MQTT outbox not written: " + outbox_->lastError(), fields);
    // Kept in memory for the next try, within the outbox's own bound.
    if (unwritten_.size() > settings_.outboxLimit) {
      const std::size_t excess = unwritten_.size() - settings_.outboxLimit;
      // The oldest go first, and all positions move down with them. With a limit of 100 and 103
      // messages, excess is 3: position 5 becomes 2, positions 0 to 2 are forgotten, and 10
      // already sent become 7.
      unwritten_.erase(unwritten_.begin(), unwritten_.begin() + static_cast<long>(excess));
      dropsUntold_ += excess;
      std::map<int, std::size_t> kept;
      for (const auto& [mid, index] : memoryInFlight_) {
        if (index >= excess) kept[mid] = index - excess;
      }
      memoryInFlight_ = std::move(kept);
      unwrittenSent_ = unwrittenSent_ > excess ? unwrittenSent_ - excess : 0;
    }
    return;
  }
  // Sent and not yet acknowledged: now rows of the outbox, still in flight,
  // and the cursor passes them so that they do not go twice.
  for (const auto& [mid, index] : memoryInFlight_) inFlight_[mid] = unwritten_[index].id;
  // If the cursor stands at 40 and two sent messages became rows 41 and 42, it moves to 42 and the
  // next read begins after them.
  for (std::size_t i = 0; i < unwrittenSent_; ++i) {
    if (unwritten_[i].id != 0) cursor_ = std::max(cursor_, unwritten_[i].id);
  }
  memoryInFlight_.clear();
  unwrittenSent_ = 0;
  unwritten_.clear();
  acknowledged_.clear();
  // The commit may have added rows that were never sent, so sendMore() has to look in the file
  // again.
  more_ = true;
  dropsUntold_ += dropped;
  tellDrops(false);
  setStatus(connected_ ? "connected" : status_.connection, "");
}

// On failure the connection is marked lost and the caller leaves its cursor or position where it
// was, so the message goes again later. A resend counts in sent_ once more.
bool MqttPublisher::sendOne(const OutboxMessage& m, int& mid) {
  mosquitto_property* properties = nullptr;
  if (m.userProperties) {
    mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "dataId",
                                       std::to_string(m.dataId).c_str());
    mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "time",
                                       std::to_string(m.time).c_str());
    mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "seq",
                                       std::to_string(m.seq).c_str());
  }
  const int rc = mosquitto_publish_v5(mosq_, &mid, m.topic.c_str(),
                                      static_cast<int>(m.payload.size()), m.payload.data(), m.qos,
                                      m.retain, properties);
  // The list belongs to this method and is freed whether or not the publish succeeded.
  mosquitto_property_free_all(&properties);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost_ = true;
    lostWhy_ = mosquitto_strerror(rc);
    return false;
  }
  ++sent_;
  return true;
}

// The outbox's rows first, oldest first; then the newest, not yet written.
void MqttPublisher::sendMore() {
  // The window counts rows and unwritten messages together: with 150 in flight, at most 50 rows
  // are read. QoS 0 messages are not in flight and take no room in it.
  while (connected_ && !lost_ && inFlight_.size() + memoryInFlight_.size() < kWindow) {
    if (more_) {
      std::vector<OutboxMessage> batch;
      const bool read =
          outbox_->after(cursor_, kWindow - inFlight_.size() - memoryInFlight_.size(), batch);
      if (!read && !readFailed_) {
        Json::Value fields;
        fields["outbox"] = outbox_->path();
        fields["error"] = outbox_->lastError();
        notify_("failure", "MQTT outbox not read: " + outbox_->lastError(), fields);
      }
      readFailed_ = !read;
      // What the file still holds goes before anything newer: after a read
      // that failed, the rest waits for the next try.
      if (batch.empty() && read) more_ = false;
      for (const OutboxMessage& m : batch) {
        int mid = 0;
        if (!sendOne(m, mid)) return;
        // Moved only after the send succeeded, so a failed row is the first one read next time.
        cursor_ = m.id;
        // QoS 0 has no acknowledgement: handed over is as good as it gets.
        if (m.qos == 0) {
          acknowledged_.push_back(m.id);
          ++acked_;
        } else {
          inFlight_[mid] = m.id;
        }
      }
      if (!read) return;
      continue;
    }
    if (unwrittenSent_ >= unwritten_.size()) return;
    OutboxMessage& m = unwritten_[unwrittenSent_];
    // A number the file does not cover yet could be given out again after
    // a crash: such a message waits for the commit that reserves it.
    if (m.seq > outbox_->reserved(m.dataId)) return;
    // Acknowledged on an earlier connection but not committed yet: passed over, not sent twice.
    if (!m.delivered) {
      int mid = 0;
      if (!sendOne(m, mid)) return;
      if (m.qos == 0) {
        m.delivered = true;
        ++acked_;
      } else {
        memoryInFlight_[mid] = unwrittenSent_;
      }
    }
    ++unwrittenSent_;
  }
}

// At stop: what waits goes out while the broker acknowledges within the
// drain time; then "offline", said by the host itself, as the will is not
// sent on a clean disconnect.
void MqttPublisher::drain() {
  // stopping_ already turns callers away, so this takes in the last of pending_. Without a
  // connection the loop below is skipped and the messages stay in the outbox.
  flush(true);
  const auto deadline = Clock::now() + settings_.drain;
  while (connected_ && !lost_ && Clock::now() < deadline &&
         (waiting() > 0 || !inFlight_.empty())) {
    sendMore();
    mosquitto_loop(mosq_, static_cast<int>(kLoopSlice.count()), 1);
    // Commits on every turn, so that acknowledgements reach the outbox and waiting() can fall to
    // zero.
    flush(true);
  }
  if (connected_ && !lost_) {
    const std::string offline = "offline";
    mosquitto_publish_v5(mosq_, &offlineMid_, messages_.availabilityTopic().c_str(),
                         static_cast<int>(offline.size()), offline.data(), 1, true, nullptr);
    const auto until = Clock::now() + std::chrono::seconds(2);
    // onPublish() sets offlineAcked_ when this message id comes back; a silent broker delays the
    // stop by two seconds at most.
    while (!offlineAcked_ && !lost_ && Clock::now() < until) {
      mosquitto_loop(mosq_, static_cast<int>(kLoopSlice.count()), 1);
    }
    // Set before the disconnect, whose callback would otherwise report a lost connection.
    stopped_ = true;
    mosquitto_disconnect_v5(mosq_, 0, nullptr);
    mosquitto_loop(mosq_, static_cast<int>(kLoopSlice.count()), 1);
  }
  // Takes in the acknowledgements of the last loops before the client and its message ids are
  // gone.
  flush(true);
  if (!outbox_->saveSequences()) {
    Json::Value fields;
    fields["error"] = outbox_->lastError();
    notify_("failure", "MQTT outbox: sequence numbers not saved: " + outbox_->lastError(), fields);
  }
  if (mosq_ != nullptr) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
  connected_ = false;
  tellDrops(true);
  Json::Value fields;
  fields["state"] = "stopped";
  fields["outboxDepth"] = static_cast<Json::UInt64>(outbox_->depth());
  fields["dropped"] = static_cast<Json::UInt64>(outbox_->droppedTotal());
  fields["sent"] = static_cast<Json::UInt64>(sent_);
  fields["acknowledged"] = static_cast<Json::UInt64>(acked_);
  notify_("mqtt",
          "stopped: " + std::to_string(acked_) + " message(s) acknowledged, " +
              std::to_string(outbox_->depth()) + " left in the outbox, " +
              std::to_string(outbox_->droppedTotal()) + " dropped in all",
          fields);
  setStatus("stopped", "");
}

// One turn: connect if it is time, let the library read and write, then commit, announce and send.
// Losses are only flagged along the way and handled near the end, so the client is not destroyed
// while a step still uses it.
void MqttPublisher::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_) break;
      if (mosq_ == nullptr) {
        // Without a client nothing else would slow the loop down; with one, mosquitto_loop() does
        // the waiting.
        wake_.wait_for(lock, kLoopSlice, [this] { return stopping_; });
        if (stopping_) break;
      }
    }
    if (mosq_ == nullptr && Clock::now() >= nextAttempt_) connect();
    if (mosq_ != nullptr) {
      const int rc = mosquitto_loop(mosq_, static_cast<int>(kLoopSlice.count()), 1);
      // When a callback has already flagged the loss, its reason is kept.
      if (rc != MOSQ_ERR_SUCCESS && !lost_) {
        lost_ = true;
        lostWhy_ = rc == MOSQ_ERR_ERRNO ? std::string(mosquitto_strerror(rc)) : mosquitto_strerror(rc);
      }
    }
    if (justConnected_ && !lost_) connected();
    // Also done while disconnected, so that messages reach the disk during an outage.
    flush(false);
    if (connected_ && settings_.homeAssistant) {
      // Alarms met for the first time since the connection was made.
      std::vector<std::pair<std::uint32_t, std::string>> fresh;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [dataId, ids] : alarmsSeen_) {
          for (const std::string& id : ids) {
            if (alarmsAnnounced_.count({dataId, id}) == 0) fresh.emplace_back(dataId, id);
          }
        }
      }
      // Comes after flush() and before sendMore(): an alarm that flush() has taken over is already
      // in alarmsSeen_, so its config goes out ahead of its first message.
      for (const auto& [dataId, id] : fresh) {
        alarmsAnnounced_.insert({dataId, id});
        for (const Device& device : devices_) {
          if (device.dataId != dataId) continue;
          // Only the new alarm is passed, so the signals and thresholds are not announced again.
          for (const auto& [topic, payload] : messages_.discovery(
                   settings_.discoveryPrefix, dataId, device.type, {}, {}, {id}, {})) {
            mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), settings_.qos, true, nullptr);
          }
        }
      }
    }
    if (connected_ && !lost_) sendMore();
    if (lost_) lose(lostWhy_.empty() ? "connection lost" : lostWhy_);
    tellDrops(false);
  }
  drain();
}

}  // namespace smd::runtime
