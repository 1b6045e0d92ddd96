// The "mqtt" member of the site configuration: defaults, strict members with
// a suggestion, the checks of each member, and the password file's rights.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <json/reader.h>

#include "smdhost/runtime/mqtt_settings.h"
#include "tests/mqtt/scratch_folder.h"

namespace {

using smd::runtime::MqttSettings;
using smd::runtime::parseMqttSettings;

// Feeds JSON text to parseMqttSettings and checks either the filled settings or the exact error
// line. Each test works in a scratch folder with small certificate, key and password files,
// because parsing looks at the files that the settings name. Settings that parse are then handed
// to outboxPathFor and readMqttPassword, which work out the outbox location and load the password.
Json::Value json(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

class MqttSettingsTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test may change the rights of "secret" without affecting the next.
  // The mode is set explicitly because a new file gets its rights from the umask, which often lets
  // others read it. The password ends in a newline, as an editor would leave it, and has to be
  // read back without it.
  void SetUp() override {
    write("ca.pem", "x");
    write("unit.pem", "x");
    write("unit.key", "x");
    write("secret", "s3cret\n");
    ::chmod(folder_.file("secret").c_str(), 0600);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // following chmod or parse.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(folder_.file(name)) << text;
  }
  bool parse(const std::string& text, MqttSettings& out, std::string& error) {
    return parseMqttSettings(json(text), folder_.path(), out, error);
  }
  mqtt_test::ScratchFolder folder_{"mqtt-settings"};
};

TEST_F(MqttSettingsTest, AbsentMemberLeavesPublishingOff) {
  MqttSettings out;
  std::string error;
  // A null value stands for a configuration without the member and is accepted, whereas an empty
  // object is refused for its missing host.
  ASSERT_TRUE(parseMqttSettings(Json::Value(), folder_.path(), out, error));
  EXPECT_FALSE(out.enabled);
}

TEST_F(MqttSettingsTest, DefaultsAndPathsRelativeToTheSiteFolder) {
  MqttSettings out;
  std::string error;
  ASSERT_TRUE(parse(R"({"host": "broker"})", out, error)) << error;
  EXPECT_TRUE(out.enabled);
  EXPECT_EQ(out.port, 1883);
  EXPECT_EQ(out.qos, 1);
  EXPECT_EQ(out.topicPrefix, "smd");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.clientId.rfind("smd-host-", 0), 0u) << out.clientId;
  EXPECT_FALSE(out.tls.enabled);
  // The outbox sits beside the history database with "-outbox" added to its stem; with no history
  // path it falls back to a fixed name in the folder given last.
  EXPECT_EQ(smd::runtime::outboxPathFor(out, "/var/lib/smd/history.db", "/tmp"),
            "/var/lib/smd/history-outbox.db");
  EXPECT_EQ(smd::runtime::outboxPathFor(out, "", "/work"), "/work/smd-host-outbox.db");

  // Parses into the same object again. No port is given in either text, so the change from 1883 to
  // 8883 comes from the "tls" member alone.
  ASSERT_TRUE(parse(R"({"host": "broker", "tls": {"ca": "ca.pem", "cert": "unit.pem",
                        "key": "unit.key"}, "username": "u", "passwordFile": "secret",
                        "outbox": {"path": "box.db", "limit": 5}, "homeAssistant": true})",
                    out, error))
      << error;
  EXPECT_EQ(out.port, 8883);
  EXPECT_TRUE(out.tls.verify);
  EXPECT_EQ(out.tls.caFile, folder_.file("ca.pem"));
  EXPECT_EQ(out.passwordFile, folder_.file("secret"));
  EXPECT_EQ(out.outboxPath, folder_.file("box.db"));
  EXPECT_EQ(out.outboxLimit, 5u);
  EXPECT_TRUE(out.homeAssistant);
  std::string password;
  ASSERT_TRUE(smd::runtime::readMqttPassword(out, password, error)) << error;
  EXPECT_EQ(password, "s3cret");
}

TEST_F(MqttSettingsTest, BadMembersAreNamedInOneLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each row holds one mistake. A near miss such as "prot" gets a suggestion, while "minimum" is
  // too far from any known name and gets the list instead. The boolean qos row makes sure that
  // true isn't taken as 1. An empty "tls" fails because verification is on by default and needs a
  // CA. Rows that name files use those from SetUp, so that a missing file can't be reported first.
  const Case cases[] = {
      {R"([])", "mqtt: must be an object"},
      {R"({})", "mqtt.host: must name the broker"},
      {R"({"host": "b", "prot": 1883})", "mqtt.prot: unknown member, did you mean \"port\"?"},
      {R"({"host": "b", "tls": {"ca": "ca.pem", "verfy": false}})",
       "mqtt.tls.verfy: unknown member, did you mean \"verify\"?"},
      {R"({"host": "b", "reconnectMs": {"minimum": 5}})",
       "mqtt.reconnectMs.minimum: unknown member (known: min, max)"},
      {R"({"host": "b", "port": 0})", "mqtt.port: must be a whole number in 1 … 65535"},
      {R"({"host": "b", "qos": 3})", "mqtt.qos: must be a whole number in 0 … 2"},
      {R"({"host": "b", "qos": true})", "mqtt.qos: must be a whole number in 0 … 2"},
      {R"({"host": "b", "keepAlive": 1})", "mqtt.keepAlive: must be a whole number in 5 … 65535"},
      {R"({"host": "b", "topicPrefix": "a/#"})",
       "mqtt.topicPrefix: must be a topic without '+', '#' or outer '/'"},
      {R"({"host": "b", "topicPrefix": "/a"})",
       "mqtt.topicPrefix: must be a topic without '+', '#' or outer '/'"},
      {R"({"host": "b", "clientId": "a/b"})",
       "mqtt.clientId: must not hold '/', '+' or '#' (it is part of a topic)"},
      {R"({"host": "b", "tls": {}})",
       "mqtt.tls.ca: is needed to verify the broker (the CA certificate file)"},
      {R"({"host": "b", "tls": {"ca": "ca.pem", "cert": "unit.pem"}})",
       "mqtt.tls.key: a client certificate needs both \"cert\" and \"key\""},
      {R"({"host": "b", "passwordFile": "secret"})",
       "mqtt.passwordFile: needs \"username\" as well"},
      {R"({"host": "b", "outbox": {"limit": 0}})",
       "mqtt.outbox.limit: must be a whole number in 1 … 100000000"},
      {R"({"host": "b", "reconnectMs": {"min": 500, "max": 100}})",
       "mqtt.reconnectMs.max: must not be below \"min\""},
      {R"({"host": "b", "homeAssistant": {"units": {"v": 1}}})",
       "mqtt.homeAssistant.units.v: must be a unit such as \"V\""},
      {R"({"host": "b", "records": "yes"})", "mqtt.records: must be true or false"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so an error left by the row before can't satisfy the comparison.
    MqttSettings out;
    std::string error;
    EXPECT_FALSE(parse(c.text, out, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST_F(MqttSettingsTest, MissingFilesAndAPasswordFileOthersMayReadAreRefused) {
  MqttSettings out;
  std::string error;
  EXPECT_FALSE(parse(R"({"host": "b", "tls": {"ca": "nowhere.pem"}})", out, error));
  EXPECT_EQ(error, "mqtt.tls.ca: cannot read '" + folder_.file("nowhere.pem") +
                       "': No such file or directory");
  // Read permission for the group alone, for others alone, and for both; each must be enough to
  // refuse the file.
  for (const mode_t mode : {0640, 0604, 0644}) {
    ::chmod(folder_.file("secret").c_str(), mode);
    EXPECT_FALSE(parse(R"({"host": "b", "username": "u", "passwordFile": "secret"})", out, error))
        << std::oct << mode;
    EXPECT_EQ(error, "mqtt.passwordFile: '" + folder_.file("secret") +
                         "' may be read by group or others (chmod 600 it)");
    // The message may name the path but must not give away the password.
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
  }
  ::chmod(folder_.file("secret").c_str(), 0400);
  // 0400 passes too, so the rule concerns the rights of group and others and not the exact mode
  // 0600.
  EXPECT_TRUE(parse(R"({"host": "b", "username": "u", "passwordFile": "secret"})", out, error))
      << error;
  write("empty", "");
  ::chmod(folder_.file("empty").c_str(), 0600);
  // Parsing accepts an empty password file; the lack of a password shows only when
  // readMqttPassword reads it.
  ASSERT_TRUE(parse(R"({"host": "b", "username": "u", "passwordFile": "empty"})", out, error));
  std::string password;
  EXPECT_FALSE(smd::runtime::readMqttPassword(out, password, error));
  EXPECT_EQ(error, "mqtt.passwordFile: '" + folder_.file("empty") + "' holds no password");
}

}  // namespace
