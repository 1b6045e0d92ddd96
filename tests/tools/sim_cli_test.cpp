// The q816-sim program: one line naming the input for every bad one, and a
// run on a pty that stops after its rounds and leaves a journal.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/sim_test_line.h"

// POSIX leaves this declaration to the program. It has to stand outside the anonymous namespace,
// or it would name a different variable with internal linkage.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// q816-sim as a child process, its stdout and stderr on pipes.
class Child {
 public:
  // Starts the program at once and throws when it cannot. `args` holds the arguments without the
  // program name and is taken by value because the command line is built up in it.
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), Q816_SIM_PATH);
    // A cross-built program runs under the emulator the tests run under.
    std::istringstream emulator(Q816_SIM_EMULATOR);
    std::vector<std::string> words;
    for (std::string word; emulator >> word;) words.push_back(word);
    // Inserted after the program path but in front of it, giving emulator words, program,
    // arguments. With an empty emulator setting there are no words and the program itself is
    // argv[0].
    args.insert(args.begin(), words.begin(), words.end());
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the write ends become stdout and stderr; the read ends are closed there, as
    // they belong to the test.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not be changed between here and
    // the spawn.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Returns the error number itself, 0 on success, and looks through PATH when argv[0] has no
    // slash.
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + args[0]);
    }
    // Next the parent gives up its copies of the write ends. While it held them, the pipes would
    // never reach their end and finish() would run into its timeout.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // finish() sets pid_ to -1 once it has reaped the child, so no signal goes to a process id
    // that may since belong to another process. A child that timed out is still running and is
    // killed and reaped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The first line on stdout, within `timeout`.
  std::string firstLine(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stdout_.find('\n') == std::string::npos && Clock::now() < deadline) {
      // Waits in slices of 100 ms, so the deadline is looked at again even when nothing arrives.
      if (!readSome(out_, stdout_, 100)) break;
    }
    // Without a newline, find gives npos and substr returns all that has come so far, possibly
    // nothing.
    return stdout_.substr(0, stdout_.find('\n'));
  }

  // Reads both pipes to their end, then the exit status; -1 on timeout.
  int finish(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    bool outOpen = true;
    bool errOpen = true;
    // Takes turns between the pipes. Reading one to its end first could hang: a child blocked on
    // the other, full pipe would never exit.
    while ((outOpen || errOpen) && Clock::now() < deadline) {
      if (outOpen) outOpen = readSome(out_, stdout_, 50);
      if (errOpen) errOpen = readSome(err_, stderr_, 50);
    }
    // pid_ is left set on purpose of cleanup: the destructor then stops the child.
    if (outOpen || errOpen) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A death by signal is reported the way shells do it, so SIGKILL (9) gives 137 and cannot be
    // mistaken for an ordinary small exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // False once the pipe has ended.
  static bool readSome(int fd, std::string& into, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    // A timeout means nothing has come yet, not that the pipe has ended, so the caller keeps it
    // open. A hang-up wakes poll as well, and the read below then returns 0.
    if (::poll(&p, 1, waitMs) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
};

bool exists(const std::string& path) {
  // lstat looks at the link itself, so a link left behind counts as existing even when the pty it
  // points to is gone.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(SimCli, EveryBadInputGetsOneLineNamingItAndStatusTwo) {
  simtest::TempDir dir;
  const std::string link = dir.file("ttyQ816");
  const std::string badJson = dir.file("bad.json");
  std::ofstream(badJson)
      << "{\n  \"name\": \"x\",\n  \"rounds\": [{\"alarms\": {\"门禁\": 1}}]\n}\n";
  const std::string folder = dir.file("folder");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));

  // `line` needs only to be contained in the message. The case with --baud 1234 on /dev/null
  // expects the complaint about the speed, so that check comes before the one for a terminal.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "q816-sim: give --port PATH or --pty LINK"},
      {{"--pty", link, "--scenario", "/nonexistent/x.json"},
       "q816-sim: scenario /nonexistent/x.json: No such file or directory"},
      {{"--pty", link, "--scenario", badJson},
       "q816-sim: scenario " + badJson + ": line 3: unknown alarm \"门禁\""},
      {{"--pty", link, "--fault", "lost@29"},
       "q816-sim: --fault: fault \"lost@29\": step must be 11 … 28"},
      {{"--pty", link, "--baud", "abc"}, "--baud"},
      {{"--pty", link, "--baud", "0"}, "q816-sim: --baud 0: must be above 0"},
      {{"--pty", link, "--bogus"}, "--bogus"},
      {{"--port", "/dev/null"}, "q816-sim: port /dev/null: not a terminal"},
      {{"--port", "/nonexistent/tty"},
       "q816-sim: port /nonexistent/tty: No such file or directory"},
      {{"--port", "/dev/null", "--baud", "1234"}, "q816-sim: --baud 1234: a serial port runs at"},
      {{"--port", "/dev/null", "--pty", link}, "excludes"},
      {{"--pty", folder}, "q816-sim: pty " + folder + ": exists and is not a symbolic link"},
      {{"--pty", link, "--journal", "/nonexistent/j.jsonl"},
       "q816-sim: journal /nonexistent/j.jsonl: No such file or directory"},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    const int status = child.finish(std::chrono::seconds(20));
    const std::string& err = child.err();
    EXPECT_EQ(2, status) << c.line;  // a bad command line or input
    EXPECT_EQ(0u, err.rfind("q816-sim: ", 0)) << err;
    EXPECT_NE(std::string::npos, err.find(c.line)) << err;
    // Without this, an empty text would pass the next check: size() - 1 wraps to npos, which is
    // also what find returns.
    ASSERT_FALSE(err.empty());
    // The first newline being the last byte means exactly one line, properly ended.
    EXPECT_EQ(err.size() - 1, err.find('\n')) << "more than one line: " << err;
    EXPECT_EQ("", child.out()) << c.line;
    // Several cases name a usable link and fail on another input; they must not leave the link
    // behind.
    EXPECT_FALSE(exists(link)) << c.line;
  }
}

TEST(SimCli, ServesAPtyForItsRoundsAndWritesTheJournal) {
  simtest::TempDir dir;
  const std::string link = dir.file("ttyQ816");
  const std::string journal = dir.file("journal.jsonl");
  Child child({"--pty", link, "--no-pacing", "--rounds", "1", "--journal", journal, "--fault",
               "lost@13", "--scenario",
               std::string(Q816_SOURCE_DIR) + "/examples/scenarios/door-smoke.json"});
  // Also serves as the signal to go on: the line names the link, so the host end below can open
  // it.
  const std::string first = child.firstLine(std::chrono::seconds(20));
  ASSERT_EQ(0u, first.rfind(link + " -> /dev/pts/", 0)) << first << child.err();

  {
    simtest::HostEnd host(link);
    for (const simtest::StepRow& step : simtest::kSteps) {
      // The fault swallows the reply to step 13, so an exchange would wait for an answer that does
      // not come.
      if (step.step == 13) {
        host.send(simtest::command(step));
        continue;
      }
      const simtest::Received r = host.exchange(step.step);
      ASSERT_TRUE(r.result.ok()) << "step " << step.step;
      // The first reply after the silence. Its CID1 shows that it answers step 14 and is not a
      // late reply to 13.
      if (step.step == 14) {
        EXPECT_EQ(0x43, r.result.frame.cid1);
      }
    }
  }
  EXPECT_EQ(0, child.finish(std::chrono::seconds(20))) << child.err();
  // Steps 11 to 28 make 18 commands; the lost reply leaves 17 responses.
  EXPECT_NE(std::string::npos, child.err().find("1 rounds, 18 commands, 17 responses, 1 faults"))
      << child.err();
  EXPECT_FALSE(exists(link));

  std::ifstream in(journal);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The lost reply has a line too. Line n belongs to step 11 + n, so lines[2] is step 13 and
  // lines[17] is step 28.
  ASSERT_EQ(18u, lines.size());
  EXPECT_NE(std::string::npos, lines[2].find("\"fault\":\"lost\"")) << lines[2];
  EXPECT_NE(std::string::npos, lines[2].find("\"sent\":false")) << lines[2];
  EXPECT_NE(std::string::npos, lines[17].find("\"step\":28")) << lines[17];
}

}  // namespace
