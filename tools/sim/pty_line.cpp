#include <fcntl.h>
#include <sys/file.h>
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

[[noreturn]] void failWith(const std::string& link, const std::string& what, Pair* pair = nullptr) {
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

// The pid a lock file holds, or 0.
long lockHolder(int fd) {
  char text[24] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  return got > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// Takes LINK.lock for as long as the returned descriptor is open: a second
// simulator on the same link finds it held and is refused. The lock is
// taken on the file the path names when the lock is granted, not on one a
// leaving owner has just removed.
int takeLinkLock(const std::string& link) {
  const std::string path = link + ".lock";
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) failWith(link, "creating its lock file");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const long holder = lockHolder(fd);
      ::close(fd);
      if (error == EWOULDBLOCK) {
        throw std::runtime_error("pty " + link + ": held by a running simulator" +
                                 (holder > 0 ? " (pid " + std::to_string(holder) + ")" : "") +
                                 "; stop it first or choose another link");
      }
      errno = error;
      failWith(link, "locking " + path);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The pid only serves the refusal's message; the lock holds anyway.
      }
      return fd;
    }
    ::close(fd);  // removed by its last owner meanwhile: try the new one
  }
  errno = EAGAIN;
  failWith(link, "locking " + path);
}

}  // namespace

PtyLine::PtyLine(std::string linkPath) : linkPath_(std::move(linkPath)) {
  struct stat info {};
  if (::lstat(linkPath_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
    throw std::runtime_error("pty " + linkPath_ + ": exists and is not a symbolic link");
  }
  lock_ = takeLinkLock(linkPath_);
  try {
    open();
  } catch (...) {
    releaseLock();
    throw;
  }
}

void PtyLine::releaseLock() {
  if (lock_ < 0) return;
  ::unlink((linkPath_ + ".lock").c_str());
  ::close(lock_);
  lock_ = -1;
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
  releaseLock();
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
