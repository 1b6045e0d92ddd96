// The pty link of a running simulator belongs to it: a second simulator on
// the same link is refused and names the holder, and a simulator leaves
// behind no link that another one has taken over, and no lock file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/tools/sim_test_line.h"
#include "tools/sim/simulator.h"

namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string target(const std::string& link) {
  char text[256];
  const ssize_t length = ::readlink(link.c_str(), text, sizeof text - 1);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

TEST(SimPtyLinkTest, ALiveLinkIsRefusedAndFreedWhenItsOwnerLeaves) {
  simtest::TempDir dir;
  const std::string link = dir.file("ttyQ816");
  dir.file("ttyQ816.lock");
  auto first = std::make_unique<q816sim::PtyLine>(link);
  const std::string firstLine = first->slavePath();
  try {
    q816sim::PtyLine second(link);
    FAIL() << "a second line took over " << link;
  } catch (const std::runtime_error& refused) {
    EXPECT_EQ(std::string(refused.what()), "pty " + link + ": held by a running simulator (pid " +
                                               std::to_string(::getpid()) +
                                               "); stop it first or choose another link");
  }
  // The refusal left the live line alone: the link still leads to it.
  EXPECT_EQ(target(link), firstLine);
  { simtest::HostEnd host(link); }

  first.reset();
  EXPECT_FALSE(exists(link));
  EXPECT_FALSE(exists(link + ".lock"));
  q816sim::PtyLine again(link);
  EXPECT_EQ(target(link), again.slavePath());
}

TEST(SimPtyLinkTest, ALinkPointedElsewhereIsNotRemoved) {
  simtest::TempDir dir;
  const std::string link = dir.file("ttyQ816");
  dir.file("ttyQ816.lock");
  {
    q816sim::PtyLine line(link);
    // Someone else's line now stands behind the path.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  }
  EXPECT_EQ(target(link), "/dev/null");
  EXPECT_FALSE(exists(link + ".lock"));
}

// A lock file that no live line holds (its simulator was killed) does not
// stand in the way, nor does the stale link.
TEST(SimPtyLinkTest, AStaleLockAndLinkAreTakenOver) {
  simtest::TempDir dir;
  const std::string link = dir.file("ttyQ816");
  dir.file("ttyQ816.lock");
  {
    std::FILE* stale = std::fopen((link + ".lock").c_str(), "w");
    ASSERT_NE(stale, nullptr);
    std::fputs("999999\n", stale);
    std::fclose(stale);
  }
  ASSERT_EQ(::symlink("/dev/pts/999", link.c_str()), 0);
  q816sim::PtyLine line(link);
  EXPECT_EQ(target(link), line.slavePath());
}

}  // namespace
