// smd-host against a real mosquitto broker: what it publishes and retains,
// its last will, and store and forward while the broker is away, refuses
// it or comes and goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "tests/mqtt/broker.h"
#include "tests/mqtt/host_process.h"
#include "tests/mqtt/scratch_folder.h"
#include "tests/mqtt/subscriber.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::Broker;
using mqtt_test::HostProcess;
using mqtt_test::Received;
using mqtt_test::Subscriber;

const std::string kDoorAlarm = "0418301003";  // 门禁告警 in the example rule file
const std::string kVoltageThreshold = "0406101011";  // acVoltageA as thresholds name it

// Text that is no JSON gives a null value. Members looked up in it are null as well, so a bad
// payload shows as a failed comparison in the test rather than as an exception.
Json::Value parsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return {};
  return value;
}

// A message on a topic ending in "/record" carries its number in the property "seq"; the other
// device messages have it in their JSON payload. 7 is the length of "/record". A missing number
// reads as 0.
std::uint64_t seqOf(const Received& m) {
  if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/record") == 0) {
    const auto found = m.properties.find("seq");
    return found == m.properties.end() ? 0 : std::stoull(found->second);
  }
  return parsed(m.payload)["seq"].asUInt64();
}

// The host runs in the scratch folder, so the scenario is named by its full path.
std::string scenario(const std::string& name) {
  return std::string(Q816_SOURCE_DIR) + "/examples/scenarios/" + name;
}

// What a consumer that drops repeated sequence numbers makes of a device's
// messages: they must come in order, every number from the first on, and a
// repeat must be the same message.
struct DeviceStream {
  std::vector<std::uint64_t> unique;  // in order of first arrival
  std::size_t repeats = 0;
  // Readable descriptions instead of a flag: comparing with an empty list prints what went wrong.
  std::vector<std::string> faults;
};

// Sorts the messages by device and judges each device's numbering. A number seen before counts as
// a repeat and is compared with the first copy; a new one is checked for order and appended. Gaps
// are looked for at the end, over the numbers kept.
std::map<std::uint32_t, DeviceStream> streams(const std::vector<Received>& messages,
                                              const std::string& prefix) {
  std::map<std::uint32_t, DeviceStream> out;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::string> seen;
  for (const Received& m : messages) {
    // Host messages have no data id after the prefix, and std::stoul would throw on them. The
    // prefix test also leaves out topics of another tree, such as "homeassistant/…" when the
    // prefix is "t/".
    if (m.topic.rfind(prefix, 0) != 0 || m.topic.find("/host/") != std::string::npos) continue;
    // std::stoul stops at the first character that is no digit: "t/1001/values" without its prefix
    // is "1001/values" and gives 1001.
    const std::uint32_t dataId =
        static_cast<std::uint32_t>(std::stoul(m.topic.substr(prefix.size())));
    const std::uint64_t seq = seqOf(m);
    DeviceStream& stream = out[dataId];
    // Devices number their messages independently, so the data id has to be part of the key.
    const auto key = std::make_pair(dataId, seq);
    const auto before = seen.find(key);
    if (before != seen.end()) {
      ++stream.repeats;
      if (before->second != m.topic + m.payload) {
        stream.faults.push_back("seq " + std::to_string(seq) + " repeated with other content");
      }
      // Repeats are left out of the order check: a message resent after a reconnect naturally
      // arrives behind higher numbers.
      continue;
    }
    // A new number that is not above the last one is a fault, but it is still appended, so it may
    // be reported as a gap as well.
    if (!stream.unique.empty() && seq <= stream.unique.back()) {
      stream.faults.push_back("seq " + std::to_string(seq) + " after " +
                              std::to_string(stream.unique.back()));
    }
    seen[key] = m.topic + m.payload;
    stream.unique.push_back(seq);
  }
  for (auto& [dataId, stream] : out) {
    for (std::size_t i = 1; i < stream.unique.size(); ++i) {
      // Numbers 1, 2, 4 give "missing seq after 2". The check starts at the first number received,
      // so a missing beginning goes unnoticed here; callers compare unique.front() with 1 for
      // that.
      if (stream.unique[i] != stream.unique[i - 1] + 1) {
        stream.faults.push_back("missing seq after " + std::to_string(stream.unique[i - 1]));
      }
    }
  }
  return out;
}

// Taken from the last "stop" event; 0 when there is none, as after a kill.
std::uint64_t completedRounds(const HostProcess& host) {
  const auto stops = host.events("stop");
  return stops.empty() ? 0 : stops.back()["completed"].asUInt64();
}

std::string seqList(const std::vector<Received>& messages) {
  std::string text;
  for (const Received& m : messages) text += m.topic + " " + std::to_string(seqOf(m)) + "\n";
  return text;
}

[[maybe_unused]] std::string mqttEvents(const HostProcess& host) {
  std::string text;
  for (const Json::Value& event : host.events("mqtt")) text += event.toStyledString();
  return text;
}

class MqttBrokerTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without
  // mosquitto reports skipped tests instead of failures.
  void SetUp() override {
    if (!mqtt_test::brokerAvailable()) {
      GTEST_SKIP() << "the mosquitto broker is not installed (Debian package mosquitto): "
                      "the tests against a real broker cannot run";
    }
    ASSERT_FALSE(folder_.path().empty());
  }

  // The short reconnect and flush times let an outage of a few hundred milliseconds be noticed and
  // overcome within a test. The client id and the prefix "t" reappear in the topics the tests
  // expect, such as "t/host/unit-test/availability".
  Json::Value member(int port) const {
    Json::Value mqtt;
    mqtt["host"] = "127.0.0.1";
    mqtt["port"] = port;
    mqtt["clientId"] = "unit-test";
    mqtt["topicPrefix"] = "t";
    mqtt["reconnectMs"]["min"] = 100;
    mqtt["reconnectMs"]["max"] = 400;
    mqtt["outbox"]["flushMs"] = 50;
    return mqtt;
  }

  void writeSite(const Json::Value& mqtt, int devices = 1) {
    mqtt_test::writeJson(folder_.file("site.json"), mqtt_test::exampleSite(mqtt, devices));
  }

  // The mode is set with chmod because the one a new file gets depends on the umask. An earlier
  // file is removed first, so nothing of its content or mode carries over.
  std::string secretFile(const std::string& password, mode_t mode) {
    const std::string path = folder_.file("mqtt.pass");
    ::unlink(path.c_str());
    std::ofstream(path) << password << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  // EXPECT is used because ASSERT cannot return from a function with a result. The broker is
  // returned even if it failed to start, and the test then goes on with a recorded failure.
  std::unique_ptr<Broker> startBroker(Broker::Options options = {}) {
    auto broker = std::make_unique<Broker>(brokerFolder_.path(), options);
    std::string error;
    EXPECT_TRUE(broker->start(error)) << error;
    return broker;
  }

  std::unique_ptr<Subscriber> subscribe(int port, bool persistent = false,
                                        const std::string& filter = "t/#") {
    Subscriber::Options options;
    options.persistentSession = persistent;
    // A persistent session is found again by its client id, so that one is fixed. The others are
    // counted up, because a broker drops the older of two connections that use the same id.
    options.clientId = persistent ? "smd-test-keeper" : "smd-test-" + std::to_string(++clients_);
    auto subscriber = std::make_unique<Subscriber>(port, filter, options);
    std::string error;
    EXPECT_TRUE(subscriber->start(error)) << error;
    return subscriber;
  }

  mqtt_test::ScratchFolder folder_{"mqtt-host"};
  mqtt_test::ScratchFolder brokerFolder_{"mqtt-broker"};
  int clients_ = 0;
};

TEST_F(MqttBrokerTest, PublishesEveryKindAndRetainsTheCurrentPicture) {
  auto broker = startBroker();
  // Subscribed before the host starts, so that it sees messages that are not retained from the
  // first one on.
  auto live = subscribe(broker->port());
  Json::Value mqtt = member(broker->port());
  mqtt["homeAssistant"]["units"]["acVoltageA"] = "V";
  writeSite(mqtt);
  HostProcess host(folder_.path());
  host.start({"site.json", "--simulate", scenario("door-smoke.json"), "--rounds", "8",
              "--interval", "0"});
  ASSERT_EQ(host.wait(), 0) << host.standardError();
  // The process has ended, but its last messages may still be on their way from the broker.
  // "offline" ends the expected sequence of a run, so the list is copied after it has arrived.
  ASSERT_TRUE(live->waitFor(
      [](const std::vector<Received>& m) {
        return !mqtt_test::onTopic(m, "t/host/unit-test/availability").empty() &&
               mqtt_test::onTopic(m, "t/host/unit-test/availability").back().payload == "offline";
      },
      10s));
  const std::vector<Received> all = live->messages();

  const auto values = mqtt_test::onTopic(all, "t/1001/values");
  const auto records = mqtt_test::onTopic(all, "t/1001/record");
  // One of each per round. The size is asserted, not just expected, because the loop below indexes
  // both lists together.
  ASSERT_EQ(values.size(), 8u);
  ASSERT_EQ(records.size(), 8u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json::Value v = parsed(values[i].payload);
    EXPECT_EQ(v["dataId"].asUInt(), 1001u);
    EXPECT_NEAR(v["values"]["acVoltageA"].asDouble(), 230.1, 0.01);
    EXPECT_EQ(records[i].payload.size(), 611u);
    EXPECT_EQ(records[i].properties.at("dataId"), "1001");
    // A round's record and values carry the same round time.
    EXPECT_EQ(records[i].properties.at("time"), std::to_string(v["time"].asInt64()));
    // Within a round the record is numbered directly after the values: if the values carry 5, the
    // record carries 6.
    EXPECT_EQ(std::stoull(records[i].properties.at("seq")), v["seq"].asUInt64() + 1);
  }
  const auto state = mqtt_test::onTopic(all, "t/1001/state");
  // Eight rounds but one message: the state is published when it changes, not in each round.
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(parsed(state[0].payload)["state"].asString(), "ok");
  std::vector<std::string> door;
  for (const Received& m : mqtt_test::onTopic(all, "t/1001/alarm/" + kDoorAlarm)) {
    door.push_back(parsed(m.payload)["state"].asString());
  }
  EXPECT_EQ(door, (std::vector<std::string>{"raised", "cleared", "raised", "cleared"}));
  const auto voltage = mqtt_test::onTopic(all, "t/1001/threshold/" + kVoltageThreshold);
  // The quiet voltage of about 230 V stays above the limit of 200 V for the whole run, so the
  // threshold is raised once and not repeated.
  ASSERT_EQ(voltage.size(), 1u);
  EXPECT_EQ(parsed(voltage[0].payload)["state"].asString(), "raised");
  const auto stream = streams(all, "t/");
  ASSERT_EQ(stream.count(1001u), 1u);
  EXPECT_EQ(stream.at(1001).faults, std::vector<std::string>{});
  // streams() finds gaps between numbers but not a missing start, hence the separate check that
  // counting begins at 1.
  EXPECT_EQ(stream.at(1001).unique.front(), 1u);
  EXPECT_EQ(stream.at(1001).repeats, 0u);
  std::vector<std::string> availability;
  for (const Received& m : mqtt_test::onTopic(all, "t/host/unit-test/availability")) {
    availability.push_back(m.payload);
  }
  EXPECT_EQ(availability, (std::vector<std::string>{"online", "offline"}));

  // A subscriber that comes later gets the retained picture only.
  auto later = subscribe(broker->port(), false, "#");
  // The condition is never true, so this is merely a pause of 300 ms in which the retained
  // messages can reach the later subscriber.
  live->waitFor([](const std::vector<Received>&) { return false; }, 300ms);
  std::map<std::string, std::string> retained;
  for (const Received& m : later->messages()) {
    // The broker sets the retain flag on messages it delivers from its store, which tells them
    // from live ones.
    EXPECT_TRUE(m.retain) << m.topic;
    retained[m.topic] = m.payload;
  }
  EXPECT_EQ(retained.count("t/1001/values"), 0u);
  EXPECT_EQ(retained.count("t/1001/record"), 0u);
  EXPECT_EQ(retained["t/host/unit-test/availability"], "offline");
  EXPECT_EQ(parsed(retained["t/1001/state"])["state"].asString(), "ok");
  EXPECT_EQ(parsed(retained["t/1001/alarm/" + kDoorAlarm])["state"].asString(), "cleared");
  EXPECT_EQ(parsed(retained["t/1001/threshold/" + kVoltageThreshold])["state"].asString(),
            "raised");
  // A topic that was not retained yields an empty text here, which parses to null, so the
  // comparisons below fail without a crash. These topics lie outside "t/", which is why the later
  // subscriber uses the filter "#".
  const Json::Value sensor = parsed(retained["homeassistant/sensor/t_1001/acVoltageA/config"]);
  EXPECT_EQ(sensor["unit_of_measurement"].asString(), "V");
  EXPECT_EQ(sensor["device_class"].asString(), "voltage");
  EXPECT_EQ(retained.count("homeassistant/binary_sensor/t_1001/alarm_" + kDoorAlarm + "/config"),
            1u);
  EXPECT_EQ(retained.count("homeassistant/binary_sensor/t_1001/threshold_" + kVoltageThreshold +
                           "/config"),
            1u);
  const auto stops = host.events("mqtt");
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.back()["state"].asString(), "stopped");
  EXPECT_EQ(stops.back()["outboxDepth"].asUInt64(), 0u);
  // The status file's own section.
  std::ifstream statusFile(folder_.file("smd-host-status.json"));
  std::ostringstream statusText;
  statusText << statusFile.rdbuf();
  const Json::Value section = parsed(statusText.str())["sections"]["mqtt"];
  EXPECT_EQ(section["connection"].asString(), "stopped");
  EXPECT_EQ(section["broker"].asString(), "127.0.0.1:" + std::to_string(broker->port()));
  EXPECT_EQ(section["outbox"].asUInt64(), 0u);
  // Equal to the number of device messages, so the availability and homeassistant messages, which
  // have no place in that numbering, are not counted.
  EXPECT_EQ(section["acknowledged"].asUInt64(), stream.at(1001).unique.size());
}

TEST_F(MqttBrokerTest, AKilledHostIsMarkedOfflineByItsLastWill) {
  auto broker = startBroker();
  // Restricted to the host's own topics, so that the last message received is an availability
  // message and not a value.
  auto live = subscribe(broker->port(), false, "t/host/#");
  writeSite(member(broker->port()));
  HostProcess host(folder_.path());
  host.start({"site.json", "--simulate", "quiet", "--duration", "60", "--interval", "0"});
  const auto last = [](const std::string& payload) {
    // Captures the payload by value, as the returned condition is used after the call to `last`
    // has ended.
    return [payload](const std::vector<Received>& m) {
      return !m.empty() && m.back().payload == payload;
    };
  };
  // The will is handed to the broker when the client connects, so the kill must not come before
  // "online" has been seen.
  ASSERT_TRUE(live->waitFor(last("online"), 10s)) << host.standardError();
  // SIGKILL leaves the host no chance to disconnect properly. The connection just breaks, and that
  // is when a broker publishes the will in the client's name.
  host.kill9();
  EXPECT_TRUE(live->waitFor(last("offline"), 10s));
}

// Messages leave before their batch is written; a kill -9 must still not
// let the next run give out a sequence number the broker has already seen.
TEST_F(MqttBrokerTest, AfterAKillTheNextRunNeverReusesASequenceNumber) {
  auto broker = startBroker();
  auto live = subscribe(broker->port());
  // Killed well before its first batch is written.
  Json::Value mqtt = member(broker->port());
  // Four seconds against the 1.5 s the host is left running after its first availability message:
  // the kill is meant to fall before the batch is written.
  mqtt["outbox"]["flushMs"] = 4000;
  writeSite(mqtt);
  HostProcess first(folder_.path());
  first.start({"site.json", "--simulate", "quiet", "--duration", "60", "--interval", "0"});
  ASSERT_TRUE(live->waitFor(
      [](const std::vector<Received>& m) {
        return !mqtt_test::onTopic(m, "t/host/unit-test/availability").empty();
      },
      20s))
      << first.standardError();
  std::this_thread::sleep_for(1500ms);  // a dozen rounds
  first.kill9();
  // The highest number a subscriber has received from the first run, and so one the broker has
  // certainly seen.
  std::uint64_t highest = 0;
  for (const Received& m : mqtt_test::underTopic(live->messages(), "t/1001/")) {
    highest = std::max(highest, seqOf(m));
  }
  // Messages from this index on arrived after the kill; the checks below use it to tell the second
  // run's deliveries from the earlier ones.
  const std::size_t before = live->messages().size();

  HostProcess second(folder_.path());
  second.start({"site.json", "--simulate", "quiet", "--rounds", "3", "--interval", "0"});
  ASSERT_EQ(second.wait(), 0) << second.standardError();
  ASSERT_TRUE(live->waitFor(
      [&](const std::vector<Received>& m) {
        const auto availability = mqtt_test::onTopic(
            std::vector<Received>(m.begin() + static_cast<long>(before), m.end()),
            "t/host/unit-test/availability");
        return !availability.empty() && availability.back().payload == "offline";
      },
      10s));
  const auto all = live->messages();
  std::map<std::uint64_t, std::string> content;
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].topic.rfind("t/1001/", 0) != 0) continue;
    const std::uint64_t seq = seqOf(all[i]);
    // emplace() keeps the first content stored under a number and returns it, so a repeat is
    // compared with the original. Its second part is true just for a number not seen before.
    const auto seen = content.emplace(seq, all[i].topic + all[i].payload);
    // A repeat (a resend of the first run's outbox) is the same message.
    EXPECT_EQ(seen.first->second, all[i].topic + all[i].payload) << "seq " << seq;
    // A number already seen is a resend and may be low. A number that is new after the kill must
    // lie above all that the first run sent.
    if (i >= before && seen.second) {
      EXPECT_GT(seq, highest);
      ++fresh;
    }
  }
  EXPECT_GE(fresh, 3u * 2u);  // the second run's rounds, at least
}

TEST_F(MqttBrokerTest, MessagesWaitForABrokerThatIsAbsentAtStartOrGoesAwayForRounds) {
  Broker::Options options;
  // Lets the keeper's session and its queue survive the broker's stops: mosquitto saves them on
  // SIGTERM and loads them at the next start.
  options.persistence = true;
  auto broker = startBroker(options);
  // The keeper's session outlives the broker's restarts: what the broker
  // takes while the keeper is away is queued for it.
  auto keeper = subscribe(broker->port(), true);
  writeSite(member(broker->port()));
  // Stopped after the keeper has subscribed and before the host starts, so the first rounds run
  // without any broker while the keeper's session is already stored.
  broker->stop();

  HostProcess host(folder_.path());
  host.start({"site.json", "--simulate", "quiet", "--rounds", "40", "--interval", "0"});
  std::this_thread::sleep_for(700ms);
  std::string error;
  ASSERT_TRUE(broker->start(error)) << error;
  // Twelve values show that the host has connected and is delivering its backlog. With 40 rounds
  // in the run, the second outage is meant to begin while rounds are still being made.
  ASSERT_TRUE(keeper->waitFor(
      [](const std::vector<Received>& m) { return mqtt_test::onTopic(m, "t/1001/values").size() >= 12; },
      20s));
  broker->stop();
  std::this_thread::sleep_for(1000ms);  // about a dozen rounds
  ASSERT_TRUE(broker->start(error)) << error;
  ASSERT_EQ(host.wait(), 0) << host.standardError();
  const std::uint64_t rounds = completedRounds(host);
  EXPECT_EQ(rounds, 40u);
  ASSERT_TRUE(keeper->waitFor(
      [&](const std::vector<Received>& m) {
        // For 40 rounds this is 2 × 40 + 2 = 82 different messages. operator[] gives an empty
        // stream as long as nothing has arrived for the device, where at() would throw.
        return streams(m, "t/")[1001].unique.size() >= 2 * rounds + 2;
      },
      20s))
      << streams(keeper->messages(), "t/")[1001].unique.size() << " unique messages; "
      << seqList(keeper->messages());
  const auto stream = streams(keeper->messages(), "t/").at(1001);
  EXPECT_EQ(stream.faults, std::vector<std::string>{});
  EXPECT_EQ(stream.unique.front(), 1u);
  // values and record of each round, the first "ok" and the threshold raised.
  EXPECT_EQ(stream.unique.size(), 2 * rounds + 2);

  std::vector<std::string> states;
  for (const Json::Value& event : host.events("mqtt")) states.push_back(event["state"].asString());
  EXPECT_EQ(states.front(), "");  // the start line
  EXPECT_NE(std::find(states.begin(), states.end(), "disconnected"), states.end());
  // One connection after the late start and one after the outage; failed attempts in between may
  // add further "disconnected" entries.
  EXPECT_GE(std::count(states.begin(), states.end(), "connected"), 2);
  EXPECT_EQ(states.back(), "stopped");
}

TEST_F(MqttBrokerTest, AFullOutboxDropsTheOldestValuesAndARestartSendsTheRest) {
  Broker::Options options;
  // The object has already chosen its port, so the site file can name it although nothing listens
  // there yet.
  auto broker = std::make_unique<Broker>(brokerFolder_.path(), options);  // not started yet
  Json::Value mqtt = member(broker->port());
  // Room for 10 of the 26 messages the first run makes, so 16 have to go.
  mqtt["outbox"]["limit"] = 10;
  writeSite(mqtt);
  {
    HostProcess host(folder_.path());
    host.start({"site.json", "--simulate", "quiet", "--rounds", "12", "--interval", "0"});
    ASSERT_EQ(host.wait(), 0) << host.standardError();
    const auto warnings = host.events("warning");
    std::uint64_t told = 0;
    // Warnings may each cover several drops, so their counts are summed. A warning without the
    // member adds 0.
    for (const Json::Value& w : warnings) told += w["dropped"].asUInt64();
    // 12 rounds of values and record, one state, one threshold: 26 messages.
    EXPECT_EQ(told, 16u);
    EXPECT_LE(warnings.size(), 3u);  // rate-limited, not one per drop
    const auto mqttEvents = host.events("mqtt");
    // The 10 kept messages and the 16 dropped ones add up to the 26 made, so none is lost
    // uncounted. The same figures must appear in the "stop" event.
    EXPECT_EQ(mqttEvents.back()["outboxDepth"].asUInt64(), 10u);
    EXPECT_EQ(mqttEvents.back()["dropped"].asUInt64(), 16u);
    const auto stop = host.events("stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["mqttOutboxDepth"].asUInt64(), 10u);
    EXPECT_EQ(stop[0]["mqttDropped"].asUInt64(), 16u);
  }
  std::string error;
  ASSERT_TRUE(broker->start(error)) << error;
  // Must be subscribed before the second host starts: this session is not persistent, and the
  // broker would not keep earlier values for it.
  auto live = subscribe(broker->port());
  HostProcess again(folder_.path());
  again.start({"site.json", "--simulate", "quiet", "--rounds", "2", "--interval", "0"});
  ASSERT_EQ(again.wait(), 0) << again.standardError();
  // 16 is the 10 messages kept from the first run plus the 6 of the second.
  ASSERT_TRUE(live->waitFor(
      [](const std::vector<Received>& m) { return streams(m, "t/")[1001].unique.size() >= 16; },
      10s));
  const auto all = live->messages();
  const auto stream = streams(all, "t/").at(1001);
  // Kept from the first run: its threshold and state (seq 3 and 4, events
  // go last) and its newest eight value messages (seq 19 … 26); then the
  // second run's six (two rounds, its own first state and threshold),
  // numbered on from 27.
  const std::vector<std::uint64_t> expected = {3,  4,  19, 20, 21, 22, 23, 24,
                                               25, 26, 27, 28, 29, 30, 31, 32};
  // The exact numbers are compared instead of `faults`, because the dropped messages leave a gap
  // here by design: 4 is followed by 19.
  EXPECT_EQ(stream.unique, expected);
  EXPECT_EQ(again.events("mqtt").back()["outboxDepth"].asUInt64(), 0u);
}

TEST_F(MqttBrokerTest, RefusedConnectionsAreToldAndKeepTheMessages) {
  std::string error;
  // Declared before the broker and so destroyed after it; the broker's options hold a pointer to
  // this object.
  mqtt_test::TestCertificates certificates;
  ASSERT_TRUE(mqtt_test::makeCertificates(brokerFolder_.path(), certificates, error)) << error;
  Broker::Options options;
  options.tls = true;
  options.certificates = &certificates;
  options.user = "unit";
  options.password = "right horse battery";
  auto broker = startBroker(options);
  struct Case {
    const char* name;
    std::string password;
    std::string ca;
    bool verify;
    const char* told;  // in the text of the first "mqtt" failure event; "" connects
  };
  // The second case has the right password but fails on the certificate, and the last shows that
  // the same wrong CA is accepted once verification is off. The two refusals therefore have
  // separate causes and separate texts.
  const Case cases[] = {
      {"wrong password", "wrong", certificates.ca, true, "Not authorized"},
      {"wrong CA", "right horse battery", certificates.otherCa, true, "certificate verify failed"},
      {"right password and CA", "right horse battery", certificates.ca, true, ""},
      {"verification off", "right horse battery", certificates.otherCa, false, ""},
  };
  // The outbox is deleted at the start of each case. Messages kept by a refused case would
  // otherwise be added to the depth checked in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(folder_.file("history-outbox.db").c_str());
    Json::Value mqtt = member(broker->port());
    mqtt["username"] = "unit";
    mqtt["passwordFile"] = secretFile(c.password, 0600);
    mqtt["tls"]["ca"] = c.ca;
    mqtt["tls"]["verify"] = c.verify;
    mqtt["drainMs"] = 2000;
    writeSite(mqtt);
    HostProcess host(folder_.path());
    // Three rounds, spread over some 20 s: under qemu a TLS handshake takes
    // seconds, and a host that stops before it ends has neither connected
    // nor been refused.
    host.start({"site.json", "--simulate", "quiet", "--rounds", "3", "--interval", "8"});
    ASSERT_EQ(host.wait(), 0) << host.standardError();
    std::string connected;
    std::string failure;
    for (const Json::Value& event : host.events("mqtt")) {
      // The error of the first disconnection is kept; later attempts, or the end of a connection
      // that had worked, do not overwrite it.
      if (event["state"] == "disconnected" && failure.empty()) failure = event["error"].asString();
      if (event["state"] == "connected") connected = "yes";
    }
    const Json::Value last = host.events("mqtt").back();
    // A refused host must never have connected and must still hold everything: 3 rounds × 2
    // messages, the state and the threshold make 8. An accepted one must have emptied its outbox.
    if (*c.told != '\0') {
      EXPECT_NE(failure.find(c.told), std::string::npos) << failure << mqttEvents(host);
      EXPECT_EQ(connected, "");
      EXPECT_EQ(last["outboxDepth"].asUInt64(), 8u);  // 3 × values and record, state, threshold
    } else {
      EXPECT_EQ(connected, "yes") << failure;
      EXPECT_EQ(last["outboxDepth"].asUInt64(), 0u);
    }
    bool loud = false;
    for (const Json::Value& w : host.events("warning")) {
      loud = loud || (w.isMember("tlsVerify") && !w["tlsVerify"].asBool());
    }
    // The warning must be there exactly when verification is off: a missing one and a needless one
    // both fail.
    EXPECT_EQ(loud, !c.verify);
    // Searches the full text of all events for the beginning of the password, so that it cannot
    // slip out through any member, error texts included.
    for (const Json::Value& event : host.events()) {
      EXPECT_EQ(event.toStyledString().find("right horse"), std::string::npos);
    }
  }
}

TEST_F(MqttBrokerTest, APasswordFileOthersMayReadStopsTheHostBeforeItWritesAnything) {
  // No broker is started and the port is never expected to answer: the host has to stop while it
  // checks its configuration.
  Json::Value mqtt = member(1);
  mqtt["username"] = "unit";
  // 0644 lets group and others read the file, unlike the 0600 used by the tests that connect.
  mqtt["passwordFile"] = secretFile("secret", 0644);
  writeSite(mqtt);
  HostProcess host(folder_.path());
  host.start({"site.json", "--simulate", "quiet", "--rounds", "1"});
  EXPECT_EQ(host.wait(), 2);
  EXPECT_EQ(host.standardError(), "smd-host: site configuration 'site.json': mqtt.passwordFile: '" +
                                      folder_.file("mqtt.pass") +
                                      "' may be read by group or others (chmod 600 it)\n");
  // None of the files may exist, which shows that the refusal comes before the history, the outbox
  // and the events file are opened.
  for (const char* name : {"history.db", "history-outbox.db", "events.jsonl"}) {
    EXPECT_NE(::access(folder_.file(name).c_str(), F_OK), 0) << name;
  }
}

// A simulated line polled without pause while the broker goes away and comes
// back every few rounds: each completed round's messages arrive, once each
// after dropping repeats, in order.
TEST_F(MqttBrokerTest, SoakWithTheBrokerBouncingEveryFewRounds) {
  Broker::Options options;
  options.persistence = true;
  auto broker = startBroker(options);
  // The persistent session collects what the broker accepts between the keeper's own reconnects,
  // so a bounce must not cost the keeper a message.
  auto keeper = subscribe(broker->port(), true);
  writeSite(member(broker->port()), 2);
  HostProcess host(folder_.path());
  host.start({"site.json", "--simulate", "quiet", "--rounds", "40", "--interval", "0"});
  std::string error;
  int bounces = 0;
  for (; bounces < 8; ++bounces) {
    // Alternating pauses let the stops fall at different points of the polling and sending.
    std::this_thread::sleep_for(bounces % 2 == 0 ? 300ms : 500ms);
    if (!host.running()) break;
    // SIGTERM rather than a kill, so that mosquitto writes the keeper's session and its queue to
    // disk first.
    broker->stop();
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(broker->start(error)) << error;
  }
  ASSERT_EQ(host.wait(), 0) << host.standardError();
  EXPECT_GE(bounces, 3);
  const std::uint64_t rounds = completedRounds(host);
  // The count covers both devices: 40 rounds × 2 devices make 80.
  ASSERT_EQ(rounds, 80u);
  ASSERT_TRUE(keeper->waitFor(
      [&](const std::vector<Received>& m) {
        const auto s = streams(m, "t/");
        // The size is compared first because at() throws for a device that has not sent anything
        // yet. 82 is 40 rounds × 2 messages plus the state and the threshold.
        return s.size() == 2 && s.at(1001).unique.size() >= 82 && s.at(1002).unique.size() >= 82;
      },
      20s));
  const auto all = keeper->messages();
  std::size_t values = 0;
  for (const auto& [dataId, stream] : streams(all, "t/")) {
    SCOPED_TRACE(dataId);
    EXPECT_EQ(stream.faults, std::vector<std::string>{});
    EXPECT_EQ(stream.unique.size(), 82u);  // 40 rounds × 2, the first "ok", the threshold
    const std::string topic = "t/" + std::to_string(dataId) + "/values";
    // Just the number of different messages is used here. With one topic picked out, the records'
    // numbers are missing in between, so the faults of this stream would mean nothing.
    values += streams(mqtt_test::onTopic(all, topic), "t/")[dataId].unique.size();
  }
  // One values message per completed round over both devices: 40 + 40 = 80.
  EXPECT_EQ(values, rounds);
}

}  // namespace
