// smd-host, the program, as a site runs it: against the simulator on a
// pseudo-terminal (in this process, unpaced), the simulator held after the
// last response of each round until the test has read the host's status
// file. So the status is read back round by round while the device raises
// and clears alarms, and a log rotation and a reload happen at a known
// point of the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/host_status.h"
#include "tests/tools/sim_test_line.h"
#include "tools/sim/scenario.h"
#include "tools/sim/simulator.h"
#include "tools/smd_host/status_command.h"

namespace {

using namespace std::chrono_literals;
using smd::runtime::DeviceStatus;
using smd::runtime::HostStatus;

// A file that cannot be opened gives an empty text, the same as an empty file, so a check that
// must tell the two apart needs more than this.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line that does not parse is dropped without a word, since no error text is asked for. The
// events tests therefore compare the whole list of kinds, where a lost line shows as a gap.
std::vector<Json::Value> jsonLines(const std::string& text) {
  std::vector<Json::Value> out;
  std::istringstream lines(text);
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(lines, line);) {
    Json::Value value;
    std::istringstream in(line);
    if (Json::parseFromStream(builder, in, &value, nullptr)) out.push_back(value);
  }
  return out;
}

// Round 1 quiet; round 2 the door opens; round 3 the DC voltage falls
// below the host's lower limit of 48 V as well; round 4 both clear.
constexpr const char* kScenario = R"({"name": "status", "rounds": [
  {}, {"alarms": {"门禁告警": 1}}, {"alarms": {"门禁告警": 1}}, {"alarms": {"门禁告警": 0}}],
  "analog": [{"region": "dcAnalog", "offset": 0, "type": "f32le",
              "values": [53.5, 53.4, 47.5, 53.5]}]})";

// SetUp writes this as the ini file. The names and the id 0418301003 come back in the status
// tests, so a change here must be matched there.
constexpr const char* kRuleFile =
    "[AI]\ndcVoltage = 0406105001,直流电压\n[ALARM]\n门禁告警 = 0418301003\n";

// The simulator, held after each round's last response until release().
class HeldSimulator {
 public:
  // The line, the options and the scenario are complete before the thread starts, because serve()
  // uses them from its first moment.
  explicit HeldSimulator(const std::string& link, const std::vector<std::string>& faults = {})
      : line_(link) {
    q816sim::Options options;
    options.paced = false;
    options.onJournal = [this](const q816sim::JournalEntry& entry) {
      // Step 28 is the last of a round; entries of other steps pass without waiting.
      if (entry.step != 28) return;
      std::unique_lock<std::mutex> lock(mutex_);
      // Publishing the round comes before the wait: waitForRound() is woken by it, and wait_for
      // gives up the mutex while it sleeps, so the test can get in and call release().
      ended_ = entry.round;
      changed_.notify_all();
      // The comparison is "at least", so releasing a later round also frees the earlier ones: held
      // in round 2, release(4) lets rounds 2, 3 and 4 run through. The 30 s limit lets the
      // simulator go on if no release comes; it is longer than the 20 s of waitForRound(), which
      // gives up first.
      changed_.wait_for(lock, 30s, [&] { return released_ >= entry.round || stopping_; });
    };
    q816sim::Scenario scenario = q816sim::parseScenario(kScenario, "status.json");
    for (const std::string& fault : faults)
      scenario.faults.push_back(q816sim::parseFaultRule(fault));
    simulator_ = std::make_unique<q816sim::Simulator>(std::move(scenario), options);
    thread_ = std::thread([this] { simulator_->serve(line_); });
  }
  // The flag is set before stop() and join(), since the simulator's thread may be sitting in the
  // journal callback; without it the join could last until the callback's 30 s are over.
  ~HeldSimulator() {
    {
      // The lock ends with this inner block. The callback must take the mutex again to return, so
      // holding it across the join would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    simulator_->stop();
    thread_.join();
  }
  const std::string& path() const { return line_.path(); }
  // Waits until round `round` has sent its last response.
  bool waitForRound(std::uint64_t round) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A round that has already ended returns true at once; false means that 20 s went by without
    // it.
    return changed_.wait_for(lock, 20s, [&] { return ended_ >= round; });
  }
  void release(std::uint64_t round) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The number is set, not raised: a smaller one given later would hold rounds that had been
    // freed before.
    released_ = round;
    changed_.notify_all();
  }

 private:
  q816sim::PtyLine line_;
  std::unique_ptr<q816sim::Simulator> simulator_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // This and the next two fields are shared by the test and the simulator's thread and are touched
  // under mutex_. The tests count rounds from 1, so 0 stands for no round yet.
  std::uint64_t ended_ = 0;
  std::uint64_t released_ = 0;
  bool stopping_ = false;
};

class SmdHostStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"ttyQ816", "ttyQ816.lock", "site.json", "events.log", "events.log.1", "status.json",
          "plugin.log", "history.db", "history.db-wal", "history.db-shm", "out", "err",
          "out.status", "ini/q816_305c2.ini", "ini"}) {
      paths_.push_back(dir_.file(name));
    }
    ini_ = dir_.file("ini");
    ::mkdir(ini_.c_str(), 0700);
    // The folder has to exist by now, as an ofstream creates none. The temporary stream closes at
    // the end of the statement, so the file is complete before a host can read it.
    std::ofstream(file("ini/q816_305c2.ini")) << kRuleFile;
    // The simulator comes before the site file, which has to name the path of its line.
    simulator_ = std::make_unique<HeldSimulator>(file("ttyQ816"));
    writeSite(simulator_->path());
  }
  void TearDown() override {
    // Still positive only if a test ended before finish(). The sign matters: kill() with -1 would
    // signal every process the user may signal. The host is freed, killed and reaped, so that no
    // process outlives the test, and then the simulator goes.
    if (host_ > 0) {
      simulator_->release(1000);
      ::kill(host_, SIGKILL);
      int status = 0;
      ::waitpid(host_, &status, 0);
    }
    simulator_.reset();
  }

  std::string file(const std::string& name) { return dir_.file(name); }

  void writeSite(const std::string& port) {
    // The stream truncates the old file, so a second call replaces the site. With the lower limit
    // at 48, the scenario's 47.5 in round 3 raises the threshold alarm, and 53.5 in round 4 lies
    // well past the limit and the hysteresis of 1.
    std::ofstream(file("site.json")) << R"({"plugins": [")" << Q816_PLUGIN_PATH
                                     << R"("], "devices": [{"dataId": 1001, "type": "q816_305c2",
      "port": ")" << port << R"(", "pollInterval": 0,
      "config": {"appSetting": {"b_mode": "1"}},
      "signals": {"dcVoltage": {"offset": 109, "type": "f32le", "unit": "V"}},
      "thresholds": {"0406105011": {"lower": 48, "hysteresis": 1, "level": 1}}}]})";
  }

  // smd-host in the folder, standard output and error to files.
  // `journal`: the events go to standard error, which JOURNAL_STREAM names
  // as the journal's stream.
  void start(std::vector<std::string> extra, bool journal = false) {
    // Four rounds match the scenario's four; the host then ends by itself, which finish() relies
    // on.
    std::vector<std::string> args = {
        SMD_HOST_PATH, file("site.json"), "--rounds",         "4",        "--timeout",
        "20000",       "--history",       file("history.db"), "--status", file("status.json")};
    if (!journal) args.insert(args.end(), {"--json", "--events", file("events.log")});
    args.insert(args.end(), extra.begin(), extra.end());
    // The emulator command is split at blanks and put in front, so that it becomes the program and
    // smd-host its argument. With no words in it, smd-host itself stays first.
    std::istringstream emulator(SMD_HOST_EMULATOR);
    std::vector<std::string> words;
    for (std::string word; emulator >> word;) words.push_back(word);
    args.insert(args.begin(), words.begin(), words.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on. execvp
    // needs the null pointer at the end.
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // The paths are made before the fork, as the simulator's thread is already running and the
    // child should not have to allocate for them.
    const std::string out = file("out");
    const std::string err = file("err");
    host_ = ::fork();
    if (host_ == 0) {
      const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit leaves out the exit handlers and the stdio buffers the child inherited from the test
      // program. 98 tells that the redirection failed, 99 further down that the program could not
      // be run; finish() returns either one to the test.
      if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) _exit(98);
      struct stat info {};
      // JOURNAL_STREAM has the form device:inode, which a program compares with its own standard
      // error. The fstat must follow the dup2, so that the numbers are those of the err file.
      // Otherwise the variable is removed, because the test itself may run under systemd and pass
      // its own value on.
      if (journal && ::fstat(2, &info) == 0) {
        char stream[64];
        std::snprintf(stream, sizeof stream, "%llu:%llu",
                      static_cast<unsigned long long>(info.st_dev),
                      static_cast<unsigned long long>(info.st_ino));
        ::setenv("JOURNAL_STREAM", stream, 1);
      } else {
        ::unsetenv("JOURNAL_STREAM");
      }
      ::execvp(argv[0], argv.data());
      _exit(99);
    }
    ASSERT_GT(host_, 0);
  }

  int finish() {
    int status = 0;
    ::waitpid(host_, &status, 0);
    // Once reaped, the process id may be given to another process, so TearDown must not find it
    // here.
    host_ = -1;
    // A host ended by a signal has no exit code and gives -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The status once it tells `completed` rounds; the test fails otherwise.
  DeviceStatus statusAfter(std::uint64_t completed) {
    HostStatus status;
    // The host writes its status some time after the device's last response, so the file is
    // polled: 2000 tries 10 ms apart, about 20 s. A file not there yet or not readable counts as
    // one more try.
    for (int tries = 0; tries < 2000; ++tries) {
      std::string error;
      if (smd::runtime::readStatusFile(file("status.json"), status, error) &&
          status.devices.size() == 1 && status.devices[0].completed >= completed) {
        // The loop also ends on a higher count, which then fails here with the real number instead
        // of after the whole wait. While the simulator holds the round, no later one can complete.
        EXPECT_EQ(status.devices[0].completed, completed);
        return status.devices[0];
      }
      std::this_thread::sleep_for(10ms);
    }
    // A fatal assertion cannot stand in a function that returns a value, so the failure is
    // recorded and an empty status returned.
    ADD_FAILURE() << "no status of round " << completed << ":\n" << slurp(file("err"));
    return {};
  }

  // `smd-host status` itself: its exit code and output.
  int statusCommand(const std::vector<std::string>& args, std::string& out) {
    // The shell splits the emulator's words, which are therefore not quoted. The arguments stand
    // in single quotes and must not contain one.
    std::string command = std::string(SMD_HOST_EMULATOR) + " " + SMD_HOST_PATH + " status";
    for (const std::string& arg : args) command += " '" + arg + "'";
    // The output goes to a file of its own, since a running host has its standard output in "out".
    command += " > '" + file("out") + ".status' 2>&1";
    const int status = std::system(command.c_str());
    out = slurp(file("out") + ".status");
    ::unlink((file("out") + ".status").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  simtest::TempDir dir_;
  std::vector<std::string> paths_;
  std::string ini_;
  std::unique_ptr<HeldSimulator> simulator_;
  pid_t host_ = -1;
};

TEST_F(SmdHostStatusTest, TheStatusFollowsTheRoundsAsAlarmsRiseAndClear) {
  start({});
  // What one round must show: the voltage as shortNumber writes it, and the standing alarms in the
  // order of the status.
  struct Expected {
    const char* dcVoltage;
    std::vector<std::string> alarms;  // kind id
  };
  const Expected rounds[] = {
      {"53.5", {}},
      {"53.4", {"alarm 0418301003"}},
      {"47.5", {"alarm 0418301003", "threshold 0406105011"}},
      {"53.5", {}},
  };
  for (std::uint64_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The order is wait, read, release. Until the release the device does not go on to the next
    // round, so the status stays that of this round during the checks.
    ASSERT_TRUE(simulator_->waitForRound(round));
    const DeviceStatus device = statusAfter(round);
    const Expected& want = rounds[round - 1];
    EXPECT_EQ(device.state, "ok");
    EXPECT_EQ(device.port, simulator_->path());
    EXPECT_GT(device.lastGoodRound, 0);
    EXPECT_EQ(device.abandoned, 0u);
    ASSERT_EQ(device.values.size(), 1u);
    EXPECT_EQ(device.values[0].key, "dcVoltage");
    EXPECT_EQ(device.values[0].name, "直流电压");  // from the rule file
    EXPECT_EQ(device.values[0].unit, "V");
    // Compared as text, since a 32-bit 53.4 is about 53.4000015 as a double. 47.5 is exact in
    // both, so the alarm's value further down is compared as a number.
    EXPECT_EQ(smd::runtime::shortNumber(device.values[0].value), want.dcVoltage);
    std::vector<std::string> alarms;
    for (const auto& alarm : device.alarms) alarms.push_back(alarm.kind + " " + alarm.id);
    EXPECT_EQ(alarms, want.alarms);
    for (const auto& alarm : device.alarms) {
      EXPECT_GT(alarm.since, 0);
      if (alarm.kind == "alarm") {
        EXPECT_EQ(alarm.name, "门禁告警");
        EXPECT_EQ(alarm.text, "门禁告警");
        EXPECT_FALSE(alarm.hasValue);
      } else {
        EXPECT_EQ(alarm.name, "直流电压");
        EXPECT_EQ(alarm.text, "below lower limit 48");
        EXPECT_EQ(alarm.value, 47.5);
        EXPECT_EQ(alarm.unit, "V");
      }
    }
    // Round 3 is the one with both alarms standing. The host waits for the held device meanwhile,
    // so it must count as running and the command must exit with 0.
    if (round == 3) {
      // Asked while the host runs: the text and the JSON.
      std::string out;
      EXPECT_EQ(statusCommand({file("status.json")}, out), 0) << out;
      // Pieces and not the whole text, as the times and the path of the line differ from run to
      // run.
      for (const char* part :
           {"device 1001 (q816_305c2 on ", "): ok, last good round ", "3 completed, 0 abandoned",
            "  dcVoltage  直流电压  47.5 V\n", "  alarm     门禁告警 [0418301003] level 2 since ",
            "  threshold 直流电压 [0406105011] level 1 value 47.5 V below lower limit 48 since "}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << " in\n" << out;
      }
      EXPECT_EQ(statusCommand({"--json", file("status.json")}, out), 0) << out;
      Json::Value json;
      std::istringstream in(out);
      ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &json, nullptr)) << out;
      EXPECT_TRUE(json["host"]["running"].asBool());
      EXPECT_TRUE(json["devices"][0]["lastGoodRoundAge"].isIntegral());
      EXPECT_EQ(json["devices"][0]["alarms"].size(), 2u);
    }
    simulator_->release(round);
  }
  EXPECT_EQ(finish(), 0) << slurp(file("err"));

  HostStatus last;
  std::string error;
  ASSERT_TRUE(smd::runtime::readStatusFile(file("status.json"), last, error)) << error;
  EXPECT_NE(last.stopped, 0);
  std::string out;
  // For a stopped host the command still prints the status but exits with 1. This needs finish()
  // first.
  EXPECT_EQ(statusCommand({file("status.json")}, out), 1);
  EXPECT_NE(out.find(", stopped "), std::string::npos) << out;

  // The quiet default: states and alarms, no analog, batch or history lines.
  std::vector<std::string> kinds;
  for (const Json::Value& event : jsonLines(slurp(file("events.log")))) {
    kinds.push_back(event["event"].asString());
  }
  // The state is told once, though four rounds are good. The first alarm and threshold are the
  // raises of rounds 2 and 3, the second pair the clears of round 4.
  const std::vector<std::string> expected = {"start", "state",     "alarm", "threshold",
                                             "alarm", "threshold", "stop"};
  EXPECT_EQ(kinds, expected);
}

// SIGHUP in round 2: the events file, moved away as logrotate does, is
// opened anew; the reload names the port change it cannot apply; the
// plug-ins' lines go to their own file and the host writes nothing on
// standard output.
TEST_F(SmdHostStatusTest, ASighupReopensTheLogsAndTellsWhatItDidNotApply) {
  // "-v" brings the history lines, which the quiet default leaves out and which are counted below.
  start({"--plugin-log", file("plugin.log"), "-v"});
  ASSERT_TRUE(simulator_->waitForRound(1));
  simulator_->release(1);
  ASSERT_TRUE(simulator_->waitForRound(2));
  // An open file follows its rename: the host goes on writing to events.log.1 until it opens the
  // old name again.
  ASSERT_EQ(::rename(file("events.log").c_str(), file("events.log.1").c_str()), 0);
  // The new port is written before the signal, so that the reload finds it.
  writeSite("/dev/ttyUSB7");
  ASSERT_EQ(::kill(host_, SIGHUP), 0);
  // The file's return shows that the host has acted on the signal. Only then are the rounds freed,
  // so that rounds 3 and 4 fall into the new file. If it never returns, the checks on `after`
  // fail.
  for (int tries = 0; tries < 2000 && ::access(file("events.log").c_str(), F_OK) != 0; ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  simulator_->release(4);
  EXPECT_EQ(finish(), 0) << slurp(file("err"));

  const auto before = jsonLines(slurp(file("events.log.1")));
  const auto after = jsonLines(slurp(file("events.log")));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front()["event"].asString(), "start");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["event"].asString(), "stop");
  std::vector<std::string> reloads;
  std::size_t historyAfter = 0;
  for (const Json::Value& event : after) {
    if (event["event"] == "reload") reloads.push_back(event["notApplied"].asString());
    if (event["event"] == "history") ++historyAfter;
  }
  // The reload is told after the reopening, so its line belongs in the new file alone.
  for (const Json::Value& event : before) EXPECT_NE(event["event"].asString(), "reload");
  ASSERT_FALSE(reloads.empty());
  EXPECT_EQ(reloads[0], "device 1001: port " + simulator_->path() +
                            " -> /dev/ttyUSB7 not applied: needs a restart");
  EXPECT_GE(historyAfter, 2u);  // rounds 3 and 4 at least

  EXPECT_EQ(slurp(file("out")), "");
  const std::string plugin = slurp(file("plugin.log"));
  EXPECT_NE(plugin.find("InitSetting 1001 b_mode_:1"), std::string::npos) << plugin;
  EXPECT_NE(plugin.find("rvSize is "), std::string::npos);
}

TEST(SmdHostStatusCommandTest, AMissingOrBrokenFileIsNamed) {
  simtest::TempDir dir;
  const std::string missing = dir.file("none.json");
  const std::string broken = dir.file("broken.json");
  // Valid JSON of the wrong shape: the file parses, and the message must name the member.
  std::ofstream(broken) << "{\"host\": 3}";
  const std::pair<std::string, std::string> cases[] = {
      {missing, "smd-host: status file '" + missing + "': No such file or directory"},
      {broken, "smd-host: status file '" + broken + "': host: must be an object"},
  };
  for (const auto& [path, message] : cases) {
    const std::string out = dir.file("out");
    const std::string command = std::string(SMD_HOST_EMULATOR) + " " + SMD_HOST_PATH + " status '" +
                                path + "' > '" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // rfind from position 0 tests for a prefix, so more text may follow the message.
    EXPECT_EQ(slurp(out).rfind(message, 0), 0u) << slurp(out);
    ::unlink(out.c_str());
  }
}

// Under systemd each event line on standard error carries its priority for
// the journal: the quiet default's lines of a run that raises and clears.
TEST_F(SmdHostStatusTest, EventsToTheJournalCarryTheirPriorities) {
  // Without --json and --events the lines are plain text on standard error, which start() sends to
  // the err file.
  start({}, true);
  for (std::uint64_t round = 1; round <= 4; ++round) {
    ASSERT_TRUE(simulator_->waitForRound(round));
    simulator_->release(round);
  }
  EXPECT_EQ(finish(), 0) << slurp(file("err"));
  // "<N>2026-12-18 09:46:20 1001 kind …": the prefix and the kind.
  std::vector<std::string> told;
  std::istringstream lines(slurp(file("err")));
  for (std::string line; std::getline(lines, line);) {
    // The prefix has no blank after it and so sticks to the date: "<4>2026-12-18" is the first
    // word, and the kind is the fourth.
    std::istringstream words(line);
    std::string day, time, id, kind;
    words >> day >> time >> id >> kind;
    told.push_back(line.substr(0, 3) + " " + kind);
  }
  // The numbers are syslog priorities: 4, warning, for an alarm or threshold raised, and 5,
  // notice, for its clearing and the other lines.
  const std::vector<std::string> expected = {"<5> start",     "<5> state", "<4> alarm",
                                             "<4> threshold", "<5> alarm", "<5> threshold",
                                             "<5> stop"};
  EXPECT_EQ(told, expected) << slurp(file("err"));
}

TEST(SmdHostJournalTest, AStartUpErrorIsAnErrorInTheJournal) {
  // No fixture and no simulator: the host stops at the missing site file, before a device matters.
  simtest::TempDir dir;
  const std::string err = dir.file("err");
  std::istringstream emulator(SMD_HOST_EMULATOR);
  std::vector<std::string> args;
  for (std::string word; emulator >> word;) args.push_back(word);
  args.push_back(SMD_HOST_PATH);
  args.push_back(dir.file("none.json"));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    struct stat info {};
    if (fd < 0 || ::dup2(fd, 2) < 0 || ::fstat(2, &info) != 0) _exit(98);
    char stream[64];
    std::snprintf(stream, sizeof stream, "%llu:%llu", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    ::setenv("JOURNAL_STREAM", stream, 1);
    ::execvp(argv[0], argv.data());
    _exit(99);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 2 is the exit code for a bad command line or configuration; a failed run gives 1.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(slurp(err).rfind("<3>smd-host: cannot read site configuration '", 0), 0u) << slurp(err);
}

// Where the status is kept: the configuration's "status", else the folder
// systemd made for the unit, else beside the history, else the fallback.
TEST(StatusPathTest, TheConfigurationThenTheUnitsFolderThenBesideTheHistory) {
  struct Case {
    const char* status;
    const char* history;
    const char* runtimeDirectory;  // null: not set
    const char* expected;
  };
  // Each row takes away the source that won before it. In the third, RUNTIME_DIRECTORY lists two
  // folders, separated by a colon as systemd does, and the first is taken. The fourth uses the
  // history's folder, where the file name gets the "smd-host-" prefix.
  const Case cases[] = {
      {"/srv/s.json", "/var/lib/h.db", "/run/smd-host", "/srv/s.json"},
      {"", "/var/lib/smd-host/h.db", "/run/smd-host", "/run/smd-host/status.json"},
      {"", "/var/lib/smd-host/h.db", "/run/a:/run/b", "/run/a/status.json"},
      {"", "/var/lib/smd-host/h.db", nullptr, "/var/lib/smd-host/smd-host-status.json"},
      {"", "", nullptr, "/home/op/smd-host-status.json"},
  };
  const char* before = std::getenv("RUNTIME_DIRECTORY");
  // A copy, as the setenv calls below may invalidate the text that getenv pointed to. Afterwards
  // `before` only tells whether the variable was set.
  const std::string saved = before != nullptr ? before : "";
  for (const Case& c : cases) {
    smdhost::SiteConfig site;
    site.status = c.status;
    site.history = c.history;
    if (c.runtimeDirectory != nullptr) {
      ::setenv("RUNTIME_DIRECTORY", c.runtimeDirectory, 1);
    } else {
      ::unsetenv("RUNTIME_DIRECTORY");
    }
    EXPECT_EQ(smdhost::statusPathFor(site, "/home/op"), c.expected) << c.expected;
  }
  if (before != nullptr) {
    ::setenv("RUNTIME_DIRECTORY", saved.c_str(), 1);
  } else {
    ::unsetenv("RUNTIME_DIRECTORY");
  }
}

// The host knows each step's region from the device's poll table: a short
// and a long answer are told by step and region, and the rounds complete.
TEST_F(SmdHostStatusTest, AShortOrLongAnswerIsToldByStepAndRegion) {
  // The old simulator must be gone before the new one takes the same link; the assignment alone
  // would build the new one first. The site file is not written again, so the new line must have
  // the old one's path.
  simulator_.reset();
  simulator_ = std::make_unique<HeldSimulator>(file("ttyQ816"),
                                               std::vector<std::string>{"short@13#2", "long@28#3"});
  start({});
  for (std::uint64_t round = 1; round <= 4; ++round) {
    ASSERT_TRUE(simulator_->waitForRound(round));
    simulator_->release(round);
  }
  // Wrong lengths are warnings: the host still completes its rounds and exits with 0.
  EXPECT_EQ(finish(), 0) << slurp(file("err"));
  std::vector<std::string> warnings;
  for (const Json::Value& event : jsonLines(slurp(file("events.log")))) {
    if (event["event"] != "warning") continue;
    warnings.push_back(event["step"].asString() + " " + event["region"].asString() + " " +
                       event["bytes"].asString() + "/" + event["expected"].asString());
  }
  // Step, region, and bytes received against expected: the short answer has half of its 52 bytes,
  // the long one 8 more than its 128.
  const std::vector<std::string> expected = {"13 dcAnalog 26/52", "28 envParam 136/128"};
  EXPECT_EQ(warnings, expected);
}

}  // namespace
