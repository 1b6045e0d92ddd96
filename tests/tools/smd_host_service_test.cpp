// smd-host as a notify service: what reaches the service manager's socket
// (READY=1, STATUS=, WATCHDOG=1, STOPPING=1), and the watch that stops the
// watchdog pings when a line's polling thread no longer comes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/smd_host/service_notify.h"

namespace {

using smdhost::LineWatch;
using std::chrono::seconds;

// A line whose polling thread the test plays: probes wait in `queue` until
// the test runs them (the thread came back between rounds) or never does
// (the thread is stuck).
struct FakeLine {
  std::deque<LineWatch::Task> queue;
  bool finished = false;
  void runAll() {
    while (!queue.empty()) {
      queue.front()();
      queue.pop_front();
    }
  }
};

LineWatch::Line lineOf(const std::string& name, FakeLine& fake) {
  return {name, [&fake](LineWatch::Task task) { fake.queue.push_back(std::move(task)); },
          [&fake] { return fake.finished; }};
}

TEST(LineWatchTest, AStuckLineStallsOnceItsProbeWaitedLongerThanTheLimit) {
  FakeLine healthy;
  FakeLine stuck;
  LineWatch watch(seconds(10), seconds(1));
  watch.add(lineOf("/dev/ttyS0", healthy));
  watch.add(lineOf("/dev/ttyS1", stuck));
  const auto t0 = LineWatch::Clock::time_point{} + seconds(100);

  EXPECT_EQ(watch.check(t0), "");
  ASSERT_EQ(healthy.queue.size(), 1u);
  ASSERT_EQ(stuck.queue.size(), 1u);
  // The healthy line answers each probe; the stuck one never does.
  for (int s = 1; s <= 10; ++s) {
    healthy.runAll();
    EXPECT_EQ(watch.check(t0 + seconds(s)), "") << "at " << s << " s";
  }
  EXPECT_EQ(stuck.queue.size(), 1u) << "no second probe while the first one waits";
  healthy.runAll();
  EXPECT_EQ(watch.check(t0 + seconds(11)), "/dev/ttyS1");
  EXPECT_EQ(watch.waiting("/dev/ttyS1", t0 + seconds(11)), seconds(11));
  EXPECT_EQ(watch.waiting("/dev/ttyS0", t0 + seconds(11)), seconds(0));

  // Back between rounds: the line is fine again and gets the next probe.
  stuck.runAll();
  EXPECT_EQ(watch.check(t0 + seconds(12)), "");
  EXPECT_EQ(stuck.queue.size(), 1u);
}

TEST(LineWatchTest, AHealthyLineIsProbedNoFasterThanAskedAndAFinishedOneNever) {
  FakeLine line;
  FakeLine ended;
  ended.finished = true;
  LineWatch watch(seconds(10), seconds(2));
  watch.add(lineOf("a", line));
  watch.add(lineOf("b", ended));
  const auto t0 = LineWatch::Clock::time_point{} + seconds(100);
  int probes = 0;
  for (int tenth = 0; tenth <= 60; ++tenth) {
    EXPECT_EQ(watch.check(t0 + std::chrono::milliseconds(100 * tenth)), "");
    probes += static_cast<int>(line.queue.size());
    line.runAll();
  }
  EXPECT_EQ(probes, 4) << "at 0, 2, 4 and 6 s";
  EXPECT_TRUE(ended.queue.empty());
  // A finished line that had a probe waiting never counts as stalled.
  EXPECT_EQ(watch.check(t0 + seconds(3600)), "");
}

TEST(LineWatchTest, TheLongestRoundCoversTheExchangesTheDrainAndTheBackoff) {
  using std::chrono::milliseconds;
  // 64 exchanges of pause + timeout, one more timeout, 8 s back-off.
  EXPECT_EQ(smdhost::longestRound(milliseconds(1000), milliseconds(0)), seconds(73));
  EXPECT_EQ(smdhost::longestRound(milliseconds(500), milliseconds(250)),
            milliseconds(64 * 750 + 500 + 8000));
}

// The service manager's end: a datagram socket in a scratch folder, named
// in NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    char folder[] = "/tmp/smd-host-notify-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    path_ = folder_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The messages that came within `wait` ms.
  void collect(int wait) {
    pollfd entry{fd_, POLLIN, 0};
    while (::poll(&entry, 1, wait) > 0) {
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      messages.emplace_back(buffer, static_cast<std::size_t>(got));
      wait = 0;
    }
  }

  std::vector<std::string> messages;

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

// Sets an environment variable for one test, and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(ServiceNotifierTest, FeedsTheWatchdogOnlyWhenHealthyAndAtHalfItsInterval) {
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());
  ScopedEnv notify("NOTIFY_SOCKET", socket.path());
  ScopedEnv usec("WATCHDOG_USEC", "2000000");
  ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()));
  smdhost::ServiceNotifier notifier;
  ASSERT_TRUE(notifier.enabled());
  EXPECT_EQ(notifier.watchdogInterval(), std::chrono::microseconds(2000000));

  const auto t0 = smdhost::ServiceNotifier::Clock::time_point{} + seconds(100);
  notifier.ready("polling 1 device(s) on 1 line(s)");
  notifier.feed(true, t0);                                     // sent
  notifier.feed(true, t0 + std::chrono::milliseconds(900));    // too soon
  notifier.feed(false, t0 + std::chrono::milliseconds(1500));  // a line stalled
  notifier.feed(false, t0 + seconds(3));                       // still stalled
  notifier.feed(true, t0 + std::chrono::milliseconds(3100));   // sent
  notifier.stopping("terminated");
  socket.collect(500);
  const std::vector<std::string> want = {"READY=1\nSTATUS=polling 1 device(s) on 1 line(s)",
                                         "WATCHDOG=1", "WATCHDOG=1",
                                         "STOPPING=1\nSTATUS=terminated"};
  EXPECT_EQ(socket.messages, want);
}

TEST(ServiceNotifierTest, OutsideANotifyServiceNothingIsSentAndNoWatchdogRuns) {
  ScopedEnv usec("WATCHDOG_USEC", "2000000");
  ::unsetenv("NOTIFY_SOCKET");
  smdhost::ServiceNotifier notifier;
  EXPECT_FALSE(notifier.enabled());
  EXPECT_EQ(notifier.watchdogInterval().count(), 0);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// smd-host as a child, as systemd starts it: NOTIFY_SOCKET and
// WATCHDOG_USEC set. The messages it sent, in order, and its exit status.
struct ServiceRun {
  int status = -1;
  std::string err;
  std::vector<std::string> messages;
};

ServiceRun runService(const std::vector<std::string>& hostArgs) {
  ServiceRun result;
  NotifySocket socket;
  if (!socket.ok()) return result;
  std::vector<std::string> args;
  std::istringstream emulator(SMD_HOST_EMULATOR);
  for (std::string word; emulator >> word;) args.push_back(word);
  args.push_back(SMD_HOST_PATH);
  args.insert(args.end(), hostArgs.begin(), hostArgs.end());
  char errPath[] = "/tmp/smd-host-notify-err-XXXXXX";
  const int err = ::mkstemp(errPath);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    ::unsetenv("WATCHDOG_PID");
    ::dup2(err, 2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(98);
  }
  // Read while it runs: a full socket queue would hold the child up.
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) socket.collect(50);
  socket.collect(0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = slurp(errPath);
  result.messages = socket.messages;
  ::close(err);
  ::unlink(errPath);
  return result;
}

const std::string kSite = std::string(Q816_SOURCE_DIR) + "/examples/site-mode1.json";

TEST(SmdHostServiceTest, TellsReadyProgressWatchdogAndStoppingInThatOrder) {
  const ServiceRun run = runService({kSite, "--plugin", Q816_PLUGIN_PATH, "--simulate", "quiet",
                                     "--rounds", "2", "--interval", "0", "--no-history",
                                     "--no-status"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_GE(run.messages.size(), 3u) << run.err;
  EXPECT_EQ(run.messages.front(), "READY=1\nSTATUS=polling 1 device(s) on 1 line(s)");
  EXPECT_EQ(run.messages.back(), "STOPPING=1\nSTATUS=rounds done");
  int feeds = 0;
  bool progress = false;
  for (std::size_t i = 1; i + 1 < run.messages.size(); ++i) {
    const std::string& message = run.messages[i];
    if (message == "WATCHDOG=1") {
      ++feeds;
    } else {
      EXPECT_EQ(message.rfind("STATUS=", 0), 0u) << message;
      progress = progress || message.find(" rounds completed, 0 abandoned") != std::string::npos;
    }
  }
  EXPECT_GE(feeds, 2) << "a 200 ms watchdog over more than a second of rounds";
  EXPECT_TRUE(progress) << "no STATUS= with the rounds";
}

TEST(SmdHostServiceTest, BadInputExitsTwoWithoutTellingReady) {
  const ServiceRun run = runService({"/nonexistent/site.json"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.messages.empty()) << run.messages.front();
}

}  // namespace
