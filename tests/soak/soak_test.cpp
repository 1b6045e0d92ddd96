// The soak: smd-host, the real program, as a child process, polls the
// simulator for thousands of rounds on a pseudo-terminal without line
// pacing, with every named fault of the line at a rate and a hang-up in the
// middle. smd-host runs as its own process so that what is measured is the
// program a site runs, its memory apart from the test's; the simulator runs
// in this process (the same code as q816-sim), so that the test holds its
// journal of every response and can time the "late" fault to the host's
// response timeout.
//
// Environment: Q816_SOAK_ROUNDS (default 3000) and Q816_SOAK_TIMEOUT_MS
// (default 100), which the sanitizer and emulator builds set lower and
// higher (tests/soak/suite.cmake); Q816_SOAK_ABANDON_SHARE (default 0.01),
// the share of rounds each fault that abandons its round meets. The longer
// run:
//
//   Q816_SOAK_ROUNDS=10000 Q816_SOAK_ABANDON_SHARE=0.05 build/default/tests/soak_tests
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "smdhost/runtime/history_store.h"
#include "tests/e2e/alarm_rows.h"
#include "tests/e2e/record_model.h"
#include "tests/e2e/scenario_text.h"
#include "tests/e2e/scratch.h"
#include "tools/sim/scenario.h"
#include "tools/sim/simulator.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using q816sim::Fault;

// RSS of smd-host after the last round may exceed that after the first
// hundred by at most this much. SQLite's page cache fills as the file grows
// and is capped at 2000 KiB (its default cache_size of -2000); a round
// costs 611 bytes of file, so 3,000 rounds can fill it.
[[maybe_unused]] constexpr long kRssToleranceKiB = 2000 + 1024;
constexpr std::size_t kRssAfterRounds = 100;

long environmentNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

// Seven rounds of alarms, repeated: whole bytes 0x01, 0x80 and 0xFF; bytes
// of the alarm regions that no alarm reads (260, 316) set, which must raise
// nothing; and regions of other lengths than their own (step 14 longer,
// step 18 shorter).
std::string soakScenario() {
  const char* alarms[7] = {
      R"("alarms": {})",  // the cycle starts again from no alarm
      R"("alarms": {"交流停电": 1, "门禁告警": true})",
      R"("acAlarm": "00 7F 00 00 00 00 00 00 00 00 00 80 00 00 00 00",
         "alarms": {"直流电压告警": 1})",
      R"("envAlarm": "33 00 00 00 FF 00", "alarms": {"模块2故障": 1})",
      R"("alarms": {"交流停电": 0, "分路3熔丝告警": 1, "光伏模块1通信": 1})",
      R"("alarms": {"烟雾告警": 0, "直流电压告警": 0, "水浸告警": 1})",
      R"("acAlarm": "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "envAlarm": "00 00 00 00 00 01", "alarms": {"模块2故障": 0, "分路3熔丝告警": 0})",
  };
  std::string json = "{\"name\": \"soak\", \"rounds\": [";
  for (int round = 1; round <= 7; ++round) {
    std::set<std::string> skip;
    std::string own;
    if (round == 3) {
      skip.insert("pvAnalog");
      auto bytes = patternBytes(round, region(14), 19);
      bytes.insert(bytes.end(), {0xEE, 0xEE, 0xEE});
      own = R"(, "pvAnalog": ")" + hexText(bytes) + "\"";
    } else if (round == 5) {
      skip.insert("dcSwitch");
      own = R"(, "dcSwitch": ")" + hexText(patternBytes(round, region(18), 3)) + "\"";
    }
    json += std::string(round == 1 ? "" : ", ") + "{" + patternRegions(round, skip) + own + ", " +
            alarms[round - 1] + "}";
  }
  return json + "]}";
}

// One of each fault early on, so that every kind occurs however few the
// rounds; a hang-up in the middle; then each at a rate per round, drawn per
// response. A fault that costs the round also costs one or two response
// timeouts of waiting, so those come in 1 % of rounds, the others in 5 %.
std::vector<std::string> faultRules(long rounds) {
  std::vector<std::string> rules = {"hangup@15#" + std::to_string(rounds / 2),
                                    "lost@12#3",
                                    "bad-chksum@14#5",
                                    "bad-lchksum@17#7",
                                    "bad-rtn@20#9",
                                    "late@16#11",
                                    "hangup@25#13",
                                    "short@13#15",
                                    "long@27#17",
                                    "split@19#19"};
  const auto perResponse = [](double perRound) { return std::to_string(perRound / 18.0); };
  // Faults that cost their round: 1 % of the rounds each, or the share
  // Q816_SOAK_ABANDON_SHARE gives (the longer run: 0.05, as the others).
  const char* share = std::getenv("Q816_SOAK_ABANDON_SHARE");
  const double abandon = share != nullptr && *share != '\0' ? std::strtod(share, nullptr) : 0.01;
  for (const char* name : {"lost", "bad-chksum", "bad-lchksum", "bad-rtn", "late", "hangup"}) {
    rules.push_back(std::string(name) + ":" + perResponse(abandon));
  }
  for (const char* name : {"short", "long", "split"}) {
    rules.push_back(std::string(name) + ":" + perResponse(0.05));
  }
  return rules;
}

bool abandonsTheRound(Fault fault) {
  return fault == Fault::kLost || fault == Fault::kBadChksum || fault == Fault::kBadLchksum ||
         fault == Fault::kBadRtn || fault == Fault::kLate || fault == Fault::kHangup;
}

// A "VmRSS:" or "VmHWM:" figure of a process in KiB; -1 when it has none
// (gone, or a zombie).
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size(), field) == 0) {
      return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
  }
  return -1;
}

// A program named without a folder, looked up on PATH before the fork: the
// child may call nothing but async-signal-safe functions, and execvp is not.
std::string onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// smd-host as a child: standard output (the plug-in's diagnostics) and
// standard error to files; the events go to a FIFO the test reads.
pid_t startHost(std::vector<std::string> args, const std::string& folder) {
  std::istringstream emulator(SMD_HOST_EMULATOR);
  std::vector<std::string> words;
  for (std::string word; emulator >> word;) words.push_back(word);
  args.insert(args.begin(), SMD_HOST_PATH);
  args.insert(args.begin(), words.begin(), words.end());
  args[0] = onPath(args[0]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const std::string out = folder + "/stdout.txt";
  const std::string err = folder + "/stderr.txt";
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls until exec: the test has threads.
    if (::chdir(folder.c_str()) != 0) _exit(97);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) _exit(98);
    ::execv(argv[0], argv.data());
    _exit(99);
  }
  return child;
}

// The simulator serving a pty on a thread of its own until its last round;
// done() becomes readable then. Stopped and joined however the test ends.
class ServedLine {
 public:
  ServedLine(const std::string& link, q816sim::Scenario scenario, q816sim::Options options)
      : line_(link), simulator_(std::move(scenario), std::move(options)) {
    if (::pipe2(done_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    serving_ = std::thread([this] {
      simulator_.serve(line_);
      const char done = 1;
      (void)!::write(done_[1], &done, 1);
    });
  }
  ~ServedLine() {
    join();
    ::close(done_[0]);
    ::close(done_[1]);
  }
  // Waits for the serving thread; stops it first unless it is done.
  void join() {
    if (!serving_.joinable()) return;
    pollfd finished{done_[0], POLLIN, 0};
    if (::poll(&finished, 1, 0) != 1) simulator_.stop();
    serving_.join();
  }
  int done() const { return done_[0]; }
  const q816sim::PtyLine& line() const { return line_; }
  q816sim::Simulator& simulator() { return simulator_; }

 private:
  q816sim::PtyLine line_;
  q816sim::Simulator simulator_;
  int done_[2] = {-1, -1};
  std::thread serving_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SoakTest, ThousandsOfRoundsWithEveryLineFaultLoseNothing) {
  const long rounds = environmentNumber("Q816_SOAK_ROUNDS", 3000);
  const auto timeout = std::chrono::milliseconds(environmentNumber("Q816_SOAK_TIMEOUT_MS", 100));
  ASSERT_GE(rounds, 40) << "the fixed faults need 40 rounds";
  const auto started = Clock::now();

  ScratchDir dir;
  dir.write("ini/q816_305c2.ini", ruleFileText());
  q816sim::Scenario scenario = q816sim::parseScenario(soakScenario(), "soak scenario");
  for (const std::string& rule : faultRules(rounds)) {
    scenario.faults.push_back(q816sim::parseFaultRule(rule));
  }
  q816sim::Options options;
  options.paced = false;
  options.seed = 20261218;
  options.rounds = static_cast<std::uint64_t>(rounds);
  // Past the host's wait, and within the time it then drops what comes.
  options.lateDelay = timeout * 3 / 2;
  options.splitPause = 2ms;
  ServedLine served(dir.file("ttyQ816"), scenario, options);
  const q816sim::PtyLine& line = served.line();
  q816sim::Simulator& simulator = served.simulator();

  dir.write("site.json",
            R"({"plugins": [")" + std::string(Q816_PLUGIN_PATH) +
                R"("], "devices": [{"dataId": 1001, "type": "q816_305c2", "port": ")" +
                line.path() +
                R"(", "pollInterval": 0, "config": {"appSetting": {"b_mode": "1"}},)"
                // The rule file's one analog signal, as smd-host insists.
                R"( "signals": {"dcVoltage": {"offset": 109, "type": "f32le"}}}]})");
  const std::string fifo = dir.file("events");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int events = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(events, 0);
  const pid_t host = startHost(
      {dir.file("site.json"), "--workdir", dir.path(), "--history", dir.file("history.db"),
       "--events", fifo, "--json", "-v", "--timeout", std::to_string(timeout.count()), "--interval",
       "0"},
      dir.path());
  ASSERT_GT(host, 0);

  // Read the events as they come; measure the host's memory after the
  // hundredth row and after the last, then stop it as an operator would.
  std::vector<Json::Value> told;
  std::size_t rows = 0;
  long rssEarly = -1, rssLate = -1, peakLate = -1;
  bool simulatorDone = false, stopSent = false, gaveUp = false, exited = false;
  std::size_t expectedRows = 0;
  ModelRun model;
  std::vector<q816sim::JournalEntry> journal;
  int status = 0;
  std::string pending;
  const auto readEvents = [&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      Json::Value event;
      if (parseEvent(pending.substr(0, end), event)) {
        if (event["event"] == "history" && ++rows == kRssAfterRounds) {
          rssEarly = statusKiB(host, "VmRSS:");
        }
        told.push_back(event);
      }
      pending.erase(0, end + 1);
    }
  };
  const auto limit = started + 60s + rounds * 50ms;
  Clock::time_point catchUpLimit{};
  while (!exited) {
    if (!gaveUp &&
        (Clock::now() > limit || (simulatorDone && !stopSent && Clock::now() > catchUpLimit))) {
      gaveUp = true;
      ADD_FAILURE()
          << "stopped waiting: " << rows << " rows after "
          << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
          << " s; the model has " << expectedRows;
      ::kill(host, SIGKILL);
      stopSent = true;
    }
    pollfd fds[2] = {{events, POLLIN, 0}, {served.done(), POLLIN, 0}};
    ::poll(fds, simulatorDone ? 1 : 2, 100);
    readEvents();
    if (!simulatorDone && (fds[1].revents & POLLIN) != 0) {
      simulatorDone = true;
      served.join();
      journal = simulator.journal();
      model = playJournal(journal, 1001);
      expectedRows = model.rounds.size();
      catchUpLimit = Clock::now() + 10s + 20 * timeout;
    }
    if (simulatorDone && !stopSent && rows >= expectedRows) {
      rssLate = statusKiB(host, "VmRSS:");
      peakLate = statusKiB(host, "VmHWM:");
      ::kill(host, SIGTERM);
      stopSent = true;
    }
    const pid_t ended = ::waitpid(host, &status, WNOHANG);
    exited = ended == host || ended < 0;
  }
  readEvents();  // what came between the last read and the exit
  ::close(events);
  if (!simulatorDone) {
    served.join();
    journal = simulator.journal();
    model = playJournal(journal, 1001);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::duration<double>>(Clock::now() - started).count();

  // No crash, a clean stop, nothing said on standard error.
  ASSERT_TRUE(WIFEXITED(status)) << "smd-host ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << slurp(dir.file("stderr.txt"));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(dir.file("stderr.txt"));
  EXPECT_EQ(slurp(dir.file("stderr.txt")), "");
  ASSERT_TRUE(simulatorDone);
  EXPECT_EQ(simulator.lastError(), "");

  // Every round of the line either met a fault that costs it, or completed
  // and is one row holding exactly what the responses put there.
  std::map<std::uint64_t, Fault> spoiled;
  std::map<Fault, std::size_t> injected;
  for (const auto& entry : journal) {
    if (entry.fault == Fault::kNone) continue;
    ++injected[entry.fault];
    if (abandonsTheRound(entry.fault)) spoiled.emplace(entry.round, entry.fault);
  }
  std::size_t completedWithFault = 0;
  for (std::uint64_t round : model.lineRounds) completedWithFault += spoiled.count(round);
  EXPECT_EQ(completedWithFault, 0u) << "a round that met a fault was stored";
  EXPECT_EQ(model.rounds.size() + spoiled.size(), static_cast<std::size_t>(rounds))
      << "a round without a fault was not completed";

  std::string error;
  auto history = smd::runtime::HistoryStore::open(dir.file("history.db"), error);
  ASSERT_TRUE(history) << error;
  const auto stored = history->rows();
  ASSERT_EQ(stored.size(), model.rounds.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::string difference = recordDifference(model.rounds[i], stored[i].record);
    if (difference.empty() && stored[i].dataId == 1001 && stored[i].typeCode == 5156) continue;
    if (++wrong <= 5) {
      ADD_FAILURE() << "row " << i + 1 << " (line round " << model.lineRounds[i]
                    << "): " << difference;
    }
  }
  EXPECT_EQ(wrong, 0u);

  // The host's own account: rows told, rounds completed and abandoned.
  std::vector<AlarmChange> alarms;
  Json::Value stop;
  for (const Json::Value& event : told) {
    if (event["event"] == "alarm") {
      alarms.push_back({event["id"].asString(), event["state"].asString()});
    }
    if (event["event"] == "stop") stop = event;
  }
  EXPECT_EQ(rows, stored.size());
  EXPECT_EQ(stop["completed"].asUInt64(), stored.size());
  EXPECT_EQ(stop["historyRows"].asUInt64(), stored.size());
  // Rounds the host tried after the simulator's last, before SIGTERM came.
  EXPECT_GE(stop["abandoned"].asUInt64(), spoiled.size());
  EXPECT_LE(stop["abandoned"].asUInt64(), spoiled.size() + 3);

  // Raise and clear events, in order, as the stored records' alarm bytes
  // give them.
  const std::vector<AlarmChange> expectedAlarms = alarmChanges(model.rounds);
  EXPECT_GT(expectedAlarms.size(), static_cast<std::size_t>(rounds / 7));
  EXPECT_TRUE(alarms == expectedAlarms)
      << alarms.size() << " alarm events, " << expectedAlarms.size() << " expected";

  // Every fault was met; the hang-up in the middle, and the line came back.
  for (Fault fault : {Fault::kLost, Fault::kBadChksum, Fault::kBadLchksum, Fault::kBadRtn,
                      Fault::kShort, Fault::kLong, Fault::kLate, Fault::kSplit, Fault::kHangup}) {
    EXPECT_GT(injected[fault], 0u) << q816sim::faultName(fault);
  }
  const auto middle = static_cast<std::uint64_t>(rounds / 2);
  EXPECT_EQ(spoiled.count(middle), 1u);
  EXPECT_GT(simulator.stats().hangups, 1u);
  std::size_t completedAfterMiddle = 0;
  for (std::uint64_t round : model.lineRounds) completedAfterMiddle += round > middle ? 1 : 0;
  EXPECT_GT(completedAfterMiddle, static_cast<std::size_t>(rounds / 3));

  std::ostringstream faults;
  for (const auto& [fault, count] : injected)
    faults << " " << q816sim::faultName(fault) << " " << count;
  std::cout << "soak: " << rounds << " rounds in " << seconds << " s, response timeout "
            << timeout.count() << " ms; faults injected:" << faults.str() << "; " << spoiled.size()
            << " rounds abandoned, " << stored.size() << " rows; " << simulator.stats().hangups
            << " hang-ups; smd-host RSS " << rssEarly << " KiB after " << kRssAfterRounds
            << " rows, " << rssLate << " KiB after the last (peak " << peakLate << " KiB)"
            << std::endl;
#if Q816_SOAK_MEMORY
  ASSERT_GT(rssEarly, 0);
  ASSERT_GT(rssLate, 0);
  EXPECT_LE(rssLate, rssEarly + kRssToleranceKiB)
      << "smd-host grew from " << rssEarly << " KiB to " << rssLate << " KiB";
#else
  std::cout << "soak: memory not judged in this build: " Q816_SOAK_MEMORY_WHY << std::endl;
#endif
}

}  // namespace
}  // namespace e2e
