/*
 * Drives a serial line through POSIX calls: opens, locks and configures it for whole-frame reads,
 * then moves bytes with bounded waits. Callers that want retries go through `ensureOpen()`, which
 * spaces failed attempts with a `Backoff`. Failures on an open descriptor end in `fail()` or
 * `lineGone()`, which record `lastError_` and close the port, so after an error the line has to be
 * opened again before it can carry data. `lineGone()` also sets `gone_`, which stays set until the
 * next `open()`.
 */
#include "smdhost/runtime/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "smdhost/framework/frame_codec.h"

namespace smd::runtime {

namespace {

// Errors that mean the device behind the path is no longer there.
bool meansGone(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == ENOENT || error == EPIPE;
}

// Converts a wait for `poll()`, which takes an int and treats a negative value as "wait forever".
// Negative input therefore becomes 0, and anything above 1 << 30 ms is cut to that, so the cast
// cannot overflow.
int pollMillis(std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::chrono::milliseconds::rep>(0, timeout.count());
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, 1 << 30));
}

}  // namespace

// Looks the rate up in a table because termios takes `B...` constants, not plain numbers. `speed`
// is written only on a match; 14400, for example, returns false and leaves it as it was.
bool baudConstant(int baud, unsigned int& speed) {
  struct Row {
    int baud;
    speed_t speed;
  };
  static constexpr Row kRows[] = {
      {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
      {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
  };
  for (const Row& row : kRows) {
    if (row.baud == baud) {
      speed = static_cast<unsigned int>(row.speed);
      return true;
    }
  }
  return false;
}

// The cap is raised to `first` when it is given smaller, so doubling can never shorten the delay.
Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
    : first_(first), cap_(std::max(first, cap)), delay_(first) {}

void Backoff::failed(Clock::time_point now) {
  // The current delay is used before it is doubled. With 250 ms and a cap of 8000 ms, successive
  // failures wait 250, 500, 1000, 2000, 4000, 8000 and then 8000 ms each time.
  next_ = now + delay_;
  delay_ = std::min(delay_ * 2, cap_);
}

void Backoff::succeeded() {
  delay_ = first_;
  next_ = Clock::time_point{};
}

SerialPort::SerialPort(Settings settings)
    : settings_(std::move(settings)),
      backoff_(std::chrono::milliseconds(250), std::chrono::milliseconds(8000)) {}

SerialPort::~SerialPort() { close(); }

// Returns false in every case so that a bool method can record the error, close the port and leave
// in one statement. An `error` of 0 means there is no system error text to append.
bool SerialPort::fail(const std::string& what, int error) {
  lastError_ = "serial port '" + settings_.path + "': " + what;
  if (error != 0) {
    lastError_ += ": ";
    lastError_ += std::strerror(error);
  }
  close();
  return false;
}

void SerialPort::lineGone(const std::string& what, int error) {
  fail(what, error);
  // Set after `fail()`, which closes the port but does not itself tell a lost device from other
  // errors.
  gone_ = true;
}

bool SerialPort::open() {
  // Reopening starts from a closed port, so an earlier descriptor and its lock are released before
  // the path is opened again.
  close();
  gone_ = false;
  speed_t speed = B9600;
  unsigned int constant = 0;
  if (!baudConstant(settings_.baud, constant)) {
    return fail("unsupported line speed " + std::to_string(settings_.baud), 0);
  }
  speed = static_cast<speed_t>(constant);
  // `O_NONBLOCK` keeps the open from waiting for a carrier and lets reads and writes return
  // `EAGAIN`, which the loops below rely on. `O_NOCTTY` stops the line from becoming the process's
  // controlling terminal.
  fd_ = ::open(settings_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    return fail("cannot open", errno);
  }
  if (settings_.exclusive) {
    // The lock is advisory and stops only programs that also use `flock()`; `TIOCEXCL` below makes
    // the kernel refuse further opens by unprivileged processes.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      return fail(error == EWOULDBLOCK ? "in use by another process" : "cannot lock",
                  error == EWOULDBLOCK ? 0 : error);
    }
    // Set before the `ioctl`, so that if it fails, the `close()` inside `fail()` still releases
    // the lock.
    locked_ = true;
    if (::ioctl(fd_, TIOCEXCL) != 0) {
      return fail("cannot set exclusive mode", errno);
    }
  }
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    return fail("not a serial line", errno);
  }
  ::cfmakeraw(&tio);
  // Selects 8 data bits, no parity, one stop bit and no flow control. `CLOCAL` ignores the modem
  // control lines and `CREAD` enables the receiver.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Whole frames: the line discipline holds what comes in until a frame's
  // CR (or a LF) is in, and only then is the line readable. One wait and
  // one read so take a whole answer, however its bytes trickle in. Nothing
  // is translated or echoed and every other special character is off (a
  // NUL among the bytes is never one): the bytes pass unchanged.
  tio.c_lflag |= ICANON;
  // `ICANON` has to be set after `cfmakeraw()`, which clears it.
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ISIG | IEXTEN);
  for (const int special : {VINTR, VQUIT, VERASE, VKILL, VEOF, VSTART, VSTOP, VSUSP, VEOL2,
                            VWERASE, VLNEXT, VREPRINT, VDISCARD}) {
    tio.c_cc[special] = _POSIX_VDISABLE;
  }
  tio.c_cc[VEOL] = framework::frame::kEoi;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd_, TCSANOW, &tio) != 0) {
    return fail("cannot configure", errno);
  }
  ::tcflush(fd_, TCIOFLUSH);
  lastError_.clear();
  return true;
}

// Does nothing on a closed port, so error paths and the destructor can call it freely. The
// exclusive flag belongs to the terminal rather than to this descriptor, so it is cleared while
// the descriptor is still valid.
void SerialPort::close() {
  if (fd_ < 0) {
    return;
  }
  if (locked_) {
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    locked_ = false;
  }
  ::close(fd_);
  fd_ = -1;
}

bool SerialPort::ensureOpen(Backoff::Clock::time_point now) {
  if (isOpen()) {
    return true;
  }
  if (!backoff_.due(now)) {
    return false;
  }
  if (open()) {
    backoff_.succeeded();
    return true;
  }
  // Counts the delay from the caller's `now`, taken before the attempt, so time spent in `open()`
  // is part of the wait.
  backoff_.failed(now);
  return false;
}

// Waits for one line and returns at most `capacity` bytes of it; the rest of a longer line stays
// queued for the next call. `capacity` must be above 0, since a zero-byte read is taken as a
// hang-up. A timeout leaves the port open, while `kError` and `kGone` leave it closed.
SerialPort::ReadResult SerialPort::read(std::uint8_t* buffer, std::size_t capacity,
                                        std::chrono::milliseconds timeout, int wakeFd) {
  ReadResult result;
  if (fd_ < 0) {
    result.status = ReadStatus::kGone;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each pass so that interruptions do not extend the total wait. Once time is up
    // it stays at zero, which still polls once. With 1.5 s left, `wait` becomes 1 s and
    // 500,000,000 ns.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(nanoseconds / 1'000'000'000),
                        static_cast<long>(nanoseconds % 1'000'000'000)};
    // `wakeFd` is only watched, never read: until the caller drains it, later waits end at once
    // too. If both descriptors are ready, the serial data is taken first.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::ppoll(fds, wakeFd >= 0 ? 2 : 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll failed", errno);
      result.status = ReadStatus::kError;
      return result;
    }
    const short events = fds[0].revents;
    if (ready == 0 || events == 0) {
      return result;  // kTimeout: the time is up, or `wakeFd` ended the wait
    }
    if ((events & POLLNVAL) != 0) {
      fail("descriptor no longer valid", 0);
      result.status = ReadStatus::kError;
      return result;
    }
    // Input is checked before hang-up, so data that arrived before the line dropped is still
    // delivered.
    if ((events & POLLIN) == 0) {
      lineGone("line hung up", 0);
      result.status = ReadStatus::kGone;
      return result;
    }
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got > 0) {
      result.status = ReadStatus::kData;
      result.count = static_cast<std::size_t>(got);
      return result;
    }
    if (got == 0) {
      // Readable yet nothing to read: end of file, the other side is gone.
      lineGone("line hung up", 0);
      result.status = ReadStatus::kGone;
      return result;
    }
    const int error = errno;
    if (error == EINTR || error == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return result;
      }
      continue;
    }
    result.status = readFailed(error);
    return result;
  }
}

SerialPort::ReadStatus SerialPort::readFailed(int error) {
  if (meansGone(error)) {
    lineGone("read failed", error);
    return ReadStatus::kGone;
  }
  fail("read failed", error);
  return ReadStatus::kError;
}

// Returns true only when all `count` bytes have been accepted by the driver, which may be before
// they leave the wire. On a timeout or error part of the data may already be out, and the port is
// closed.
bool SerialPort::writeAll(const std::uint8_t* data, std::size_t count,
                          std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    lastError_ = "serial port '" + settings_.path + "': not open";
    gone_ = true;
    return false;
  }
  // The clock is read only once the line makes the write wait: most
  // writes go through at once. The timeout runs from that first wait.
  std::chrono::steady_clock::time_point deadline{};
  bool waited = false;
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(fd_, data + done, count - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    // A write of 0 bytes is handled like a full output queue, so the loop waits instead of
    // spinning.
    const int error = put < 0 ? errno : EAGAIN;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN) {
      if (!waited) {
        waited = true;
        // Set once and not renewed by progress: with 100 ms, all later waits in this call share
        // those 100 ms.
        deadline = std::chrono::steady_clock::now() + timeout;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // `left` is truncated to whole milliseconds, so a remainder below 1 ms already counts as
      // timed out.
      if (left.count() <= 0) {
        fail("write timed out", 0);
        return false;
      }
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, pollMillis(left)) < 0 && errno != EINTR) {
        fail("poll failed", errno);
        return false;
      }
      // When the line is also writable, the next `write()` runs and reports the precise error
      // itself.
      if ((pfd.revents & (POLLHUP | POLLERR)) != 0 && (pfd.revents & POLLOUT) == 0) {
        lineGone("line hung up", 0);
        return false;
      }
      continue;
    }
    if (meansGone(error)) {
      lineGone("write failed", error);
    } else {
      fail("write failed", error);
    }
    return false;
  }
  return true;
}

// Drops received bytes not yet read, including an unfinished line, so a stale answer is not taken
// for the next one.
void SerialPort::discardInput() {
  if (fd_ >= 0) {
    ::tcflush(fd_, TCIFLUSH);
  }
}

}  // namespace smd::runtime
