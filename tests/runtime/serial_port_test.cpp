// The serial port over a pseudo-terminal: the test holds the master side,
// the port opens the slave as it would open /dev/ttyUSB0.
#include "smdhost/runtime/serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using smd::runtime::Backoff;
using smd::runtime::SerialPort;
using ReadStatus = smd::runtime::SerialPort::ReadStatus;

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      slave_ = ptsname(master_);
    }
  }
  ~Pty() { closeMaster(); }

  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void write(const std::string& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the port sent, waiting a little for it to arrive.
  std::string read(std::size_t expected) const {
    std::string got;
    while (got.size() < expected) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 2000) <= 0) break;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pty_.slave().empty()) << "no pseudo-terminal"; }

  SerialPort::Settings settings(int baud = 9600, bool exclusive = false) const {
    SerialPort::Settings s;
    s.path = pty_.slave();
    s.baud = baud;
    s.exclusive = exclusive;
    return s;
  }

  std::string readAll(SerialPort& port, std::size_t expected) {
    std::string got;
    while (got.size() < expected) {
      std::uint8_t buffer[64];
      const auto result = port.read(buffer, sizeof buffer, 2000ms);
      if (result.status != ReadStatus::kData) break;
      got.append(reinterpret_cast<const char*>(buffer), result.count);
    }
    return got;
  }

  Pty pty_;
};

TEST_F(SerialPortTest, Configures8N1WholeFramesAtTheLineSpeed) {
  struct Case {
    int baud;
    speed_t speed;
  };
  for (const Case c :
       {Case{1200, B1200}, Case{9600, B9600}, Case{19200, B19200}, Case{115200, B115200}}) {
    SerialPort port(settings(c.baud));
    ASSERT_TRUE(port.open()) << port.lastError();
    termios tio{};
    const int probe = ::open(pty_.slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(::tcgetattr(probe, &tio), 0);
    ::close(probe);
    EXPECT_EQ(cfgetispeed(&tio), c.speed) << c.baud;
    EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.baud;
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // Lines end at CR: a read takes a whole frame. No echo, no signals, no
    // editing, no translation.
    EXPECT_NE(tio.c_lflag & ICANON, 0u);
    EXPECT_EQ(tio.c_cc[VEOL], 0x0D);
    EXPECT_EQ(tio.c_lflag & (ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    for (const int special : {VINTR, VQUIT, VERASE, VKILL, VEOF, VWERASE, VLNEXT, VREPRINT}) {
      EXPECT_EQ(tio.c_cc[special], _POSIX_VDISABLE) << "special character " << special;
    }
  }
}

TEST_F(SerialPortTest, RefusesALineSpeedItCannotSet) {
  SerialPort port(settings(12345));
  EXPECT_FALSE(port.open());
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.lastError(), "serial port '" + pty_.slave() + "': unsupported line speed 12345");
}

TEST_F(SerialPortTest, OpenFailuresNameThePathAndTheReason) {
  SerialPort missing(SerialPort::Settings{"/dev/smd-no-such-port", 9600, false});
  EXPECT_FALSE(missing.open());
  EXPECT_EQ(missing.lastError(),
            "serial port '/dev/smd-no-such-port': cannot open: No such file or directory");

  char file[] = "/tmp/smd-serial-plain-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  SerialPort plain(SerialPort::Settings{file, 9600, false});
  EXPECT_FALSE(plain.open());
  EXPECT_EQ(
      plain.lastError().rfind(std::string("serial port '") + file + "': not a serial line", 0), 0u)
      << plain.lastError();
  ::unlink(file);
}

// Frames are binary-clean on the line: every byte comes through as it was
// sent, the line editing and signal characters (^C, ^D, DEL, ^U, ^W, ^V,
// XON, XOFF, NUL …) among them, and nothing is added on the way out. A read
// ends at CR or LF.
TEST_F(SerialPortTest, BytesPassUnchangedBothWays) {
  SerialPort port(settings());
  ASSERT_TRUE(port.open()) << port.lastError();
  std::string line = "~22014A00";
  for (int byte = 0; byte < 256; ++byte) {
    if (byte != '\r' && byte != '\n') line += static_cast<char>(byte);
  }
  line += '\r';
  pty_.write(line);
  EXPECT_EQ(readAll(port, line.size()), line);

  pty_.write("~2201\n4A00\r");
  EXPECT_EQ(readAll(port, 6), "~2201\n");
  EXPECT_EQ(readAll(port, 5), "4A00\r");

  const std::string command = "~22014041E00201FD3A\r";
  ASSERT_TRUE(port.writeAll(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
  EXPECT_EQ(pty_.read(command.size()), command);
}

TEST_F(SerialPortTest, AReadWithNothingToReadTimesOut) {
  SerialPort port(settings());
  ASSERT_TRUE(port.open());
  std::uint8_t buffer[16];
  const auto result = port.read(buffer, sizeof buffer, 10ms);
  EXPECT_EQ(result.status, ReadStatus::kTimeout);
  EXPECT_EQ(result.count, 0u);
  EXPECT_TRUE(port.isOpen());
}

TEST_F(SerialPortTest, DiscardDropsWhatArrivedBefore) {
  SerialPort port(settings());
  ASSERT_TRUE(port.open());
  pty_.write("late answer\r");
  // Let the bytes reach the slave's input queue before it is flushed.
  pollfd pfd{-1, POLLIN, 0};
  {
    const int probe = ::open(pty_.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    pfd.fd = probe;
    ::poll(&pfd, 1, 2000);
    ::close(probe);
  }
  port.discardInput();
  pty_.write("fresh\r");
  EXPECT_EQ(readAll(port, 6), "fresh\r");
}

TEST_F(SerialPortTest, AHangUpIsReportedAsGoneAndClosesThePort) {
  SerialPort port(settings());
  ASSERT_TRUE(port.open());
  pty_.closeMaster();
  std::uint8_t buffer[16];
  const auto result = port.read(buffer, sizeof buffer, 2000ms);
  EXPECT_EQ(result.status, ReadStatus::kGone);
  EXPECT_TRUE(port.gone());
  EXPECT_FALSE(port.isOpen());
  EXPECT_FALSE(port.lastError().empty());
  // Reads and writes on the closed port fail at once, as gone.
  EXPECT_EQ(port.read(buffer, sizeof buffer, 10ms).status, ReadStatus::kGone);
  EXPECT_FALSE(port.writeAll(buffer, 1));
}

// A frame under way is not there yet: the read waits for its CR and then
// takes it whole; bytes after the CR wait for the next one. A hang-up ends
// a wait for the rest.
TEST_F(SerialPortTest, AReadTakesAFrameOnceItsEndIsIn) {
  SerialPort port(settings());
  ASSERT_TRUE(port.open());
  std::uint8_t buffer[64];
  pty_.write("~2201");
  auto result = port.read(buffer, sizeof buffer, 20ms);
  EXPECT_EQ(result.status, ReadStatus::kTimeout) << "half a frame is not read";
  pty_.write("4A00\r~22");
  result = port.read(buffer, sizeof buffer, 2000ms);
  ASSERT_EQ(result.status, ReadStatus::kData);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), result.count), "~22014A00\r");
  result = port.read(buffer, sizeof buffer, 20ms);
  EXPECT_EQ(result.status, ReadStatus::kTimeout) << "the next frame is under way";
  pty_.closeMaster();
  result = port.read(buffer, sizeof buffer, 2000ms);
  EXPECT_EQ(result.status, ReadStatus::kGone);
  EXPECT_TRUE(port.gone());
  EXPECT_FALSE(port.isOpen());
}

// A stop's event ends a wait that would otherwise last an hour; the port
// stays open.
TEST_F(SerialPortTest, AWakeEventEndsTheWaitAsATimeout) {
  SerialPort port(settings());
  ASSERT_TRUE(port.open());
  const int wake = ::eventfd(1, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  std::uint8_t buffer[16];
  const auto result = port.read(buffer, sizeof buffer, std::chrono::hours(1), wake);
  ::close(wake);
  EXPECT_EQ(result.status, ReadStatus::kTimeout);
  EXPECT_TRUE(port.isOpen());
}

TEST_F(SerialPortTest, AnExclusivePortKeepsASecondUserOut) {
  SerialPort first(settings(9600, true));
  ASSERT_TRUE(first.open()) << first.lastError();
  SerialPort second(settings(9600, true));
  EXPECT_FALSE(second.open());
  EXPECT_EQ(second.lastError(), "serial port '" + pty_.slave() + "': in use by another process");
  first.close();
  EXPECT_TRUE(second.open()) << second.lastError();
}

TEST(BackoffTest, DoublesUpToTheCapAndStartsAgainAfterSuccess) {
  Backoff backoff(250ms, 8000ms);
  const auto t0 = Backoff::Clock::time_point{} + 1h;
  EXPECT_TRUE(backoff.due(t0));
  std::vector<long long> waits;
  auto now = t0;
  for (int i = 0; i < 7; ++i) {
    backoff.failed(now);
    waits.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(backoff.nextAttempt() - now).count());
    EXPECT_FALSE(backoff.due(backoff.nextAttempt() - 1ms));
    EXPECT_TRUE(backoff.due(backoff.nextAttempt()));
    now = backoff.nextAttempt();
  }
  EXPECT_EQ(waits, (std::vector<long long>{250, 500, 1000, 2000, 4000, 8000, 8000}));
  backoff.succeeded();
  EXPECT_TRUE(backoff.due(now));
  backoff.failed(now);
  EXPECT_EQ(backoff.nextAttempt() - now, 250ms);
}

// A port whose device is missing is retried no sooner than the back-off
// allows, and opens once the device is there and the wait is over.
TEST_F(SerialPortTest, EnsureOpenFollowsTheBackoff) {
  char folder[] = "/tmp/smd-serial-link-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string link = std::string(folder) + "/ttyLINK";
  SerialPort port(SerialPort::Settings{link, 9600, false});
  const auto t0 = Backoff::Clock::time_point{} + 1h;
  EXPECT_FALSE(port.ensureOpen(t0));
  ASSERT_EQ(::symlink(pty_.slave().c_str(), link.c_str()), 0);
  EXPECT_FALSE(port.ensureOpen(t0 + 249ms));  // not due yet, although the device is back
  EXPECT_FALSE(port.isOpen());
  EXPECT_TRUE(port.ensureOpen(t0 + 250ms)) << port.lastError();
  EXPECT_TRUE(port.ensureOpen(t0 + 251ms));  // open: nothing to do
  port.close();
  ::unlink(link.c_str());
  ::rmdir(folder);
}

}  // namespace
