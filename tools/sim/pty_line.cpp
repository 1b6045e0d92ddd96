#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tools/sim/simulator.h"

namespace q816sim {
namespace {

struct Pair {
  int master = -1;
  int slave = -1;
  std::string slavePath;
};

void closePair(Pair& pair) {
  if (pair.master >= 0) ::close(pair.master);
  if (pair.slave >= 0) ::close(pair.slave);
  pair = Pair{};
}

[[noreturn]] void failWith(const std::string& link, const char* what, Pair* pair = nullptr) {
  const std::string message = "pty " + link + ": " + what + ": " + std::strerror(errno);
  if (pair != nullptr) closePair(*pair);
  throw std::runtime_error(message);
}

Pair openPair(const std::string& link) {
  Pair pair;
  pair.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pair.master < 0) failWith(link, "posix_openpt");
  char name[128];
  if (::grantpt(pair.master) != 0 || ::unlockpt(pair.master) != 0 ||
      ::ptsname_r(pair.master, name, sizeof name) != 0) {
    failWith(link, "unlocking the pair", &pair);
  }
  pair.slavePath = name;
  pair.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pair.slave < 0) failWith(link, "opening the slave", &pair);
  // Raw before any host opens it: no echo of our frames back to us, and the
  // CR that ends a frame stays a CR.
  termios mode{};
  if (::tcgetattr(pair.slave, &mode) != 0) failWith(link, "tcgetattr", &pair);
  ::cfmakeraw(&mode);
  mode.c_cflag |= CLOCAL | CREAD;
  if (::tcsetattr(pair.slave, TCSANOW, &mode) != 0) failWith(link, "tcsetattr", &pair);
  return pair;
}

// Points `link` at `target` in one step: a reader finds the old or the new
// line, never none.
void pointLink(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new." + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0) failWith(link, "creating the link");
  if (::rename(fresh.c_str(), link.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    errno = error;
    failWith(link, "placing the link");
  }
}

}  // namespace

PtyLine::PtyLine(std::string linkPath) : linkPath_(std::move(linkPath)) {
  struct stat info {};
  if (::lstat(linkPath_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
    throw std::runtime_error("pty " + linkPath_ + ": exists and is not a symbolic link");
  }
  open();
}

void PtyLine::open() {
  Pair pair = openPair(linkPath_);
  try {
    pointLink(linkPath_, pair.slavePath);
  } catch (...) {
    closePair(pair);
    throw;
  }
  master_ = pair.master;
  slave_ = pair.slave;
  std::lock_guard<std::mutex> lock(mutex_);
  slavePath_ = pair.slavePath;
}

PtyLine::~PtyLine() {
  char target[256];
  const ssize_t length = ::readlink(linkPath_.c_str(), target, sizeof target - 1);
  if (length > 0 && slavePath() == std::string(target, static_cast<std::size_t>(length))) {
    ::unlink(linkPath_.c_str());
  }
  ::close(master_);
  ::close(slave_);
}

void PtyLine::hangUpAndRenew() {
  const int oldMaster = master_;
  const int oldSlave = slave_;
  open();
  // Closing the last master descriptor hangs up every open slave.
  ::close(oldMaster);
  ::close(oldSlave);
}

bool PtyLine::waitUntilRead(std::chrono::milliseconds timeout) const {
  // The kernel moves bytes written to the master over to the slave a moment
  // later, on a worker of its own, and a hang-up drops what is still on its
  // way: so the slave must be seen empty a few times in a row, not once.
  constexpr int kEmptyChecks = 5;
  constexpr auto kInterval = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int empty = 0;
  while (empty < kEmptyChecks) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kInterval);
    int unread = 0;
    if (::ioctl(slave_, FIONREAD, &unread) != 0) return true;
    empty = unread == 0 ? empty + 1 : 0;
  }
  return true;
}

}  // namespace q816sim
