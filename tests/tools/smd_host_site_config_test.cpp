// smd-host's site configuration: what a good file gives, and the member a
// bad one is refused for.
#include "tools/smd_host/site_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using smdhost::parseSiteConfig;
using smdhost::SiteConfig;

TEST(SiteConfigTest, AGoodFileGivesPathsDevicesAndSettings) {
  const std::string text = R"({
    // comments are allowed
    "plugins": ["../lib/q816_305c2.so", "/opt/other.so"],
    "workdir": "site",
    "history": "/var/lib/smd/history.db",
    "responseTimeoutMs": 1500, "pauseMs": 20, "lostAfter": 5,
    "devices": [
      {"dataId": 4294967295, "type": "q816_305c2", "port": "/dev/ttyUSB0", "address": 7,
       "pollInterval": 2.5, "baud": 19200,
       "config": {"appSetting": {"b_mode": "5"}, "address": 1},
       "signals": {"dcVoltage": {"offset": 109, "type": "f32le"}}},
      {"dataId": 0, "type": "q816_305c2", "port": "/dev/ttyUSB0"}
    ]
  })";
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(parseSiteConfig(text, "site.json", "/etc/smd", site, error)) << error;
  EXPECT_EQ(site.plugins,
            (std::vector<std::string>{"/etc/smd/../lib/q816_305c2.so", "/opt/other.so"}));
  EXPECT_EQ(site.workdir, "/etc/smd/site");
  EXPECT_EQ(site.history, "/var/lib/smd/history.db");
  EXPECT_EQ(site.responseTimeout.count(), 1500);
  EXPECT_EQ(site.pause.count(), 20);
  EXPECT_EQ(site.lostAfter, 5u);
  ASSERT_EQ(site.devices.size(), 2u);
  const auto& first = site.devices[0];
  EXPECT_EQ(first.dataId, 4294967295u);
  EXPECT_EQ(first.baud, 19200);
  EXPECT_EQ(first.pollInterval.count(), 2500);
  EXPECT_EQ(first.config["address"].asInt(), 7);  // the device's "address" wins
  EXPECT_EQ(first.config["appSetting"]["b_mode"].asString(), "5");
  ASSERT_EQ(first.host.signals.size(), 1u);
  EXPECT_EQ(first.host.signals[0].offset, 109u);
  const auto& second = site.devices[1];
  EXPECT_EQ(second.baud, 0);  // the device's own line speed
  EXPECT_EQ(second.pollInterval.count(), 5000);
  EXPECT_TRUE(second.config.isObject());
  EXPECT_FALSE(second.config.isMember("address"));
}

TEST(SiteConfigTest, TheWorkdirDefaultsToTheFilesFolder) {
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(parseSiteConfig(R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x"}]})",
                              "site.json", "/etc/smd", site, error))
      << error;
  EXPECT_EQ(site.workdir, "/etc/smd");
  EXPECT_TRUE(site.plugins.empty());
  EXPECT_TRUE(site.history.empty());
}

TEST(SiteConfigTest, ABadMemberIsNamed) {
  const std::string device = R"({"dataId": 1, "type": "t", "port": "/dev/x"})";
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"devices": []})", "devices: must be a list of at least one device"},
      {R"({"plugins": "x.so", "devices": [)" + device + "]}", "plugins: must be a list of paths"},
      {R"({"plugins": [""], "devices": [)" + device + "]}", "plugins[0]: must be a path"},
      {R"({"workdir": 3, "devices": [)" + device + "]}", "workdir: must be a path"},
      {R"({"responseTimeoutMs": 0, "devices": [)" + device + "]}",
       "responseTimeoutMs: must be a number of milliseconds"},
      {R"({"lostAfter": 0, "devices": [)" + device + "]}",
       "lostAfter: must be a whole number of rounds, at least 1"},
      {R"({"devices": [{"dataId": -1, "type": "t", "port": "/dev/x"}]})",
       "devices[0].dataId: must be an integer in 0 … 4294967295"},
      {R"({"devices": [{"dataId": 1, "port": "/dev/x"}]})",
       "devices[0].type: must be the device type, a text"},
      {R"({"devices": [{"dataId": 1, "type": "t"}]})",
       "devices[0].port: must be the path of a serial port"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "address": 256}]})",
       "devices[0].address: must be an integer in 0 … 255"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "pollInterval": "5"}]})",
       "devices[0].pollInterval: must be a number of seconds"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x", "config": []}]})",
       "devices[0].config: must be an object"},
      {R"({"devices": [{"dataId": 1, "type": "t", "port": "/dev/x",
           "signals": {"k": {"offset": 1, "type": "u24"}}}]})",
       "devices[0].signals.k.type: must be one of u8, u16le, s16le, u32le, f32le"},
      {R"({"devices": [)" + device + "," + device + "]}",
       "devices[1].dataId: data id 1 is used twice"},
  };
  for (const Case& c : cases) {
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(parseSiteConfig(c.json, "site.json", "/etc/smd", site, error)) << c.json;
    EXPECT_EQ(error, "site configuration 'site.json': " + c.error) << c.json;
  }
}

TEST(SiteConfigTest, ARepeatedMemberIsNotValidJson) {
  SiteConfig site;
  std::string error;
  EXPECT_FALSE(parseSiteConfig(R"({"devices": [], "devices": []})", "site.json", "/", site, error));
  EXPECT_EQ(error.rfind("site configuration 'site.json' is not valid JSON: ", 0), 0u) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

}  // namespace
