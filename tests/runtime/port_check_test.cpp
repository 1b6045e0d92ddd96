// The serial ports of a site checked at start: a character device that is a
// terminal, told apart with the port opened and, for a check that opens
// nothing, by what the system says the device is.
#include "smdhost/runtime/port_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using smd::runtime::portProblem;

class PortCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    terminal_ = ::ptsname(master_);
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
  }

  int master_ = -1;
  std::string terminal_;
};

TEST_F(PortCheckTest, OnlyATerminalIsAPortOpenedOrNot) {
  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {terminal_, ""},
      {"/dev/null", "not a terminal"},
      {"/tmp", "not a character device"},
      {"/nonexistent/ttyS0", "No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portProblem(c.path, true), c.problem) << c.path << ", opened";
    EXPECT_EQ(portProblem(c.path, false), c.problem) << c.path << ", not opened";
  }
}

// A port the user may not open names the group that owns it. The test
// needs a user that is not allowed: as root it checks as "nobody".
TEST_F(PortCheckTest, APortTheUserMayNotOpenNamesTheGroupToJoin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to check as another user";
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(9);
    const std::string text =
        portProblem(terminal_, true) + "\n" + portProblem(terminal_, false) + "\n";
    const ssize_t written = ::write(results[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 8);
  }
  ::close(results[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string hint = "Permission denied (the port belongs to group '";
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  for (const std::string& problem : {text.substr(0, newline), text.substr(newline + 1)}) {
    EXPECT_EQ(problem.rfind(hint, 0), 0u) << problem;
    EXPECT_NE(problem.find("': add the user to it, for instance with 'usermod -aG "),
              std::string::npos)
        << problem;
  }
}

}  // namespace
