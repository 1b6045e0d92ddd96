// SIGHUP with each part of the new configuration broken in turn (the site
// file, a device's host settings, the device's rule file): the reload is
// refused whole, saying why, and the new host threshold it carried is not
// put in force. Once every part is good, the reload goes through and the
// threshold raises its alarm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace {

using namespace std::chrono_literals;

// One smd-host process runs in the background on a simulated line while the test rewrites its
// files, signals it and reads the outcome from its JSON event log. start() forks it, events()
// reads the whole log afresh at each look, and count() and await() turn that into conditions to
// check or wait for. The log keeps growing, so the test compares running totals. Files have to be
// in place before SIGHUP is sent, and the answer awaited before they are rewritten.
constexpr const char* kRuleFile =
    "[AI]\ndcVoltage = 0406105001,直流电压\n[ALARM]\n门禁告警 = 0418301003\n";

class SmdHostReload : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/smd-host-reload-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    ASSERT_EQ(::mkdir((folder_ + "/ini").c_str(), 0755), 0);
  }
  void TearDown() override {
    // A failed ASSERT leaves the host running, so it is ended before its folder goes. The test for
    // a positive id matters: kill() with -1 would signal every process the user may signal.
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      ::waitpid(host_, nullptr, 0);
    }
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }

  std::string file(const std::string& name) const { return folder_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
  }
  // The site with the DC voltage's upper limit at `upper` (the quiet
  // scenario's voltage is about 53.5 V); `thresholdValue` replaces the
  // whole limit text, to break it.
  std::string site(const std::string& upper) const {
    // `upper` is pasted in unquoted, so it can be a number or a quoted string. About 53.5 V lies
    // between 40 and 58 and raises nothing, but it is above 50.
    return R"({"plugins": [")" + std::string(Q816_PLUGIN_PATH) +
           R"("], "historyBatchMs": 0, "devices": [{"dataId": 1001, "type": "q816_305c2",)"
           R"( "port": "/dev/null", "baud": 230400, "config": {"appSetting": {"b_mode": "1"}},)"
           R"( "signals": {"dcVoltage": {"offset": 109, "type": "f32le"}},)"
           R"( "thresholds": {"0406105011": {"lower": 40, "upper": )" +
           upper + R"(, "level": 1}}}]})";
  }

  // Returns without waiting for the host to be ready. No --rounds is given, so it runs until it is
  // signalled.
  void start() {
    std::vector<std::string> args;
    std::istringstream emulator(SMD_HOST_EMULATOR);
    for (std::string word; emulator >> word;) args.push_back(word);
    args.insert(args.end(), {SMD_HOST_PATH, file("site.json"), "--simulate", "quiet", "--history",
                             file("history.db"), "--events", file("events.log"), "--json", "-v",
                             "--interval", "0"});
    host_ = ::fork();
    if (host_ == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(98);
    }
  }

  std::vector<Json::Value> events() const {
    std::vector<Json::Value> out;
    std::ifstream in(file("events.log"));
    for (std::string line; std::getline(in, line);) {
      Json::Value event;
      // The host may be in the middle of writing a line; that line fails to parse now and is
      // picked up at a later look.
      if (Json::Reader().parse(line, event)) out.push_back(event);
    }
    return out;
  }
  std::size_t count(const std::function<bool(const Json::Value&)>& match) const {
    std::size_t n = 0;
    for (const Json::Value& event : events()) n += match(event) ? 1 : 0;
    return n;
  }
  // Waits (a generous bound, for slow builds) until `match` holds `n` times.
  bool await(std::size_t n, const std::function<bool(const Json::Value&)>& match) const {
    // 3000 tries of 20 ms make at least 60 s before giving up.
    for (int tries = 0; tries < 3000; ++tries) {
      if (count(match) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static bool isRow(const Json::Value& e) { return e["event"] == "history" && e.isMember("row"); }
  static bool isRefused(const Json::Value& e) {
    return e["event"] == "reload" && e.isMember("error");
  }
  static bool isApplied(const Json::Value& e) {
    // An event without "taken" reads as 0 and does not match.
    return e["event"] == "reload" && e["taken"].asInt() == 1;
  }
  static bool isRaised(const Json::Value& e) {
    return e["event"] == "threshold" && e["state"] == "raised";
  }

  std::string folder_;
  pid_t host_ = -1;
};

TEST_F(SmdHostReload, ABrokenPartRefusesTheWholeReloadAndAGoodOneAppliesIt) {
  write("ini/q816_305c2.ini", kRuleFile);
  write("site.json", site("58"));
  start();
  // Waits for a working host, since SIGHUP ends a process that has not yet set a handler for it.
  ASSERT_TRUE(await(1, isRow)) << "no round stored";

  struct Broken {
    const char* part;
    std::string site;
    std::string ruleFile;
    const char* said;  // in the refusal
  };
  // In the last entry the site file is good and carries the limit of 50, so only the rule file
  // stands between that limit and being in force.
  const Broken broken[] = {
      {"the site file", site("50").substr(0, 40), kRuleFile, "not valid JSON"},
      {"a device's host settings", site("\"fifty\""), kRuleFile, "upper"},
      {"the rule file", site("50"), "[AI]\nthis line has no equals sign\n", "configuration refused"},
  };
  std::size_t refused = 0;
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.part);
    write("ini/q816_305c2.ini", b.ruleFile);
    write("site.json", b.site);
    const std::size_t rows = count(isRow);
    ASSERT_EQ(::kill(host_, SIGHUP), 0);
    // Earlier refusals stay in the log, so the passes wait for 1, 2 and 3 of them.
    ASSERT_TRUE(await(++refused, isRefused)) << "no refusal";
    std::string said;
    for (const Json::Value& e : events()) {
      // Each match overwrites the one before, which leaves the newest refusal's text.
      if (isRefused(e)) said = e["error"].asString();
    }
    EXPECT_NE(said.find(b.said), std::string::npos) << said;
    // The further rows also give a wrongly adopted limit time to raise its alarm before the checks
    // below look for one.
    ASSERT_TRUE(await(rows + 2, isRow)) << "rounds stopped after the refusal";
    EXPECT_EQ(count(isApplied), 0u) << "a device took part of a refused reload";
    EXPECT_EQ(count(isRaised), 0u) << "the refused reload's threshold is in force";
  }

  write("ini/q816_305c2.ini", kRuleFile);
  write("site.json", site("50"));
  ASSERT_EQ(::kill(host_, SIGHUP), 0);
  ASSERT_TRUE(await(1, isApplied)) << "the good reload was not applied";
  EXPECT_TRUE(await(1, isRaised)) << "the reloaded threshold raised nothing";
  EXPECT_EQ(count(isRefused), refused);

  ::kill(host_, SIGTERM);
  int status = 0;
  ::waitpid(host_, &status, 0);
  // The process has been reaped and its id may be used again, so TearDown must not signal it.
  host_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
