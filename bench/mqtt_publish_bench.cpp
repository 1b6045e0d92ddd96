// The MQTT publisher under load: N simulated devices hand over rounds (a
// 611-byte record and nine named values, as the example site decodes) as
// fast as they can, against a mosquitto broker of the program's own on a
// loopback port, until the broker has acknowledged every message.
//
//   mqtt_publish_bench --devices 64 --rounds 50          messages per second, bytes per round
//   mqtt_publish_bench --no-broker --rounds 50           everything into the outbox
//   mqtt_publish_bench --interval-ms 1000 --rounds 10    paced: every device once a second
//   valgrind --tool=callgrind --instr-atstart=no mqtt_publish_bench --devices 1 --rounds 200
//                                                        instructions of the measured part
//
// Figures:
//   messages/s        acknowledged messages per second of wall time
//   wire bytes/round  bytes the broker received per device round ($SYS/broker/bytes/received)
//   outbox bytes/msg  bytes written to files (the outbox and its WAL) per message: the
//                     process's written bytes (/proc/self/io wchar) less those sent to the broker
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <mosquitto.h>
#include <valgrind/callgrind.h>

#include "smdhost/runtime/mqtt_publisher.h"
#include "tests/mqtt/broker.h"
#include "tests/mqtt/scratch_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t writtenBytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

// The broker's count of received bytes, as its $SYS tree tells it once a second.
class BrokerBytes {
 public:
  explicit BrokerBytes(int port) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new("bench-sys", true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* me = static_cast<BrokerBytes*>(self);
      std::lock_guard<std::mutex> lock(me->mutex_);
      me->value_ = std::strtoull(std::string(static_cast<const char*>(m->payload),
                                             static_cast<std::size_t>(m->payloadlen))
                                     .c_str(),
                                 nullptr, 10);
      ++me->updates_;
    });
    mosquitto_connect(mosq_, "127.0.0.1", port, 60);
    mosquitto_subscribe(mosq_, nullptr, "$SYS/broker/bytes/received", 0);
    mosquitto_loop_start(mosq_);
  }
  ~BrokerBytes() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  // The value of the next update from now.
  std::uint64_t next() {
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen = updates_;
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lock(mutex_);
      if (updates_ > seen + 1) return value_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::uint64_t value_ = 0;
  std::uint64_t updates_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mqtt_publish_bench: the MQTT publisher with simulated devices and a local broker"};
  unsigned devices = 64;
  unsigned rounds = 50;
  bool noBroker = false;
  unsigned flushMs = 200;
  unsigned intervalMs = 0;
  app.add_option("--devices", devices, "Simulated devices")->check(CLI::Range(1u, 4096u));
  app.add_option("--rounds", rounds, "Rounds per device")->check(CLI::Range(1u, 100000u));
  app.add_option("--flush-ms", flushMs, "The outbox's flushMs")->check(CLI::Range(0u, 60000u));
  app.add_option("--interval-ms", intervalMs,
                 "Between one round of every device and the next (default 0: as fast as it goes)")
      ->check(CLI::Range(0u, 60000u));
  app.add_flag("--no-broker", noBroker, "No broker: every message stays in the outbox");
  CLI11_PARSE(app, argc, argv);

  mqtt_test::ScratchFolder folder("mqtt-bench");
  mqtt_test::ScratchFolder brokerFolder("mqtt-bench-broker");
  mqtt_test::Broker::Options brokerOptions;
  brokerOptions.extra = "sys_interval 1\n";
  mqtt_test::Broker broker(brokerFolder.path(), brokerOptions);
  std::string error;
  if (!noBroker) {
    if (!broker.start(error)) {
      std::fprintf(stderr, "mqtt_publish_bench: %s\n", error.c_str());
      return 1;
    }
  }
  std::unique_ptr<BrokerBytes> brokerBytes;
  if (!noBroker) brokerBytes = std::make_unique<BrokerBytes>(broker.port());

  smd::runtime::MqttSettings settings;
  settings.enabled = true;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  settings.clientId = "bench";
  settings.topicPrefix = "bench";
  settings.outboxLimit = 100000000;
  settings.flushInterval = std::chrono::milliseconds(flushMs);
  settings.drain = std::chrono::milliseconds(0);
  std::atomic<bool> connected{false};
  auto publisher = smd::runtime::MqttPublisher::open(
      settings, "", folder.file("outbox.db"), {},
      [&](const std::string&, const std::string&, const Json::Value& fields) {
        if (fields["state"].asString() == "connected") connected = true;
      },
      error);
  if (!publisher) {
    std::fprintf(stderr, "mqtt_publish_bench: %s\n", error.c_str());
    return 1;
  }
  publisher->start();
  const auto connectUntil = Clock::now() + std::chrono::seconds(10);
  while (!noBroker && !connected && Clock::now() < connectUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::uint64_t bytesBefore = brokerBytes ? brokerBytes->next() : 0;

  unsigned char record[611];
  for (std::size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i * 7);
  Json::Value values(Json::objectValue);
  const char* names[] = {"acVoltageA", "acVoltageB", "acVoltageC",         "acFrequency",
                         "dcVoltage",  "dcLoadCurrent", "batteryCurrent", "ambientTemperature",
                         "relativeHumidity"};
  for (const char* name : names) values[name] = 230.1;

  const std::uint64_t messages = 2ull * devices * rounds;
  const std::uint64_t writtenBefore = writtenBytes();
  const auto started = Clock::now();
  CALLGRIND_START_INSTRUMENTATION;
  for (unsigned r = 0; r < rounds; ++r) {
    if (intervalMs > 0) std::this_thread::sleep_until(started + std::chrono::milliseconds(r * intervalMs));
    for (unsigned d = 0; d < devices; ++d) {
      values["dcVoltage"] = 53.0 + 0.01 * r;
      publisher->publishRound(1000 + d, 1700000000 + r, record, sizeof record, values);
    }
  }
  // Until the broker took everything; without one, until stop() has
  // written the last batch to the outbox.
  while (!noBroker && publisher->status().acknowledged < messages) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (noBroker) publisher->stop();
  CALLGRIND_STOP_INSTRUMENTATION;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t written = writtenBytes() - writtenBefore;
  const std::uint64_t wire = brokerBytes ? brokerBytes->next() - bytesBefore : 0;
  publisher->stop();

  std::printf("devices %u  rounds/device %u  messages %llu (values and record per round)%s",
              devices, rounds, static_cast<unsigned long long>(messages),
              noBroker ? "  no broker" : "");
  if (intervalMs > 0) std::printf("  a round of every device each %u ms", intervalMs);
  std::printf("  flushMs %u\n", flushMs);
  std::printf("wall time           %.3f s\n", seconds);
  if (!noBroker) {
    std::printf("messages/s          %.0f (acknowledged)\n", messages / seconds);
    std::printf("device rounds/s     %.0f\n", messages / 2 / seconds);
    std::printf("wire bytes/round    %.1f (to the broker; record 611, values JSON, headers)\n",
                static_cast<double>(wire) / (devices * rounds));
  }
  const std::uint64_t files = written > wire ? written - wire : 0;
  std::printf("outbox bytes/msg    %.1f (written to the outbox and its WAL)\n",
              static_cast<double>(files) / messages);
  return 0;
}
