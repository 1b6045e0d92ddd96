// A serial line as the reference host uses it: 8N1 at the device's line
// speed, bytes unchanged both ways, reads that take a whole frame and wait
// at most a given time, writes that send everything,
// and a reopen schedule for a line that went away (a USB adapter pulled, a
// pseudo-terminal whose other side hung up).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace smd::runtime {

// termios speed constant for a baud rate; false for a rate the port cannot
// be set to.
bool baudConstant(int baud, unsigned int& speed);

// Exponential back-off between reopen attempts, capped.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);

  // True when an attempt may be made at `now`.
  bool due(Clock::time_point now) const { return now >= next_; }
  // An attempt failed at `now`: the next one waits twice as long as the last
  // wait, at most `cap`.
  void failed(Clock::time_point now);
  void succeeded();
  std::chrono::milliseconds currentDelay() const { return delay_; }
  Clock::time_point nextAttempt() const { return next_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds delay_;
  Clock::time_point next_{};
};

class SerialPort {
 public:
  struct Settings {
    std::string path;
    int baud = 9600;
    // flock plus TIOCEXCL: no second process can use the line meanwhile.
    bool exclusive = false;
  };

  enum class ReadStatus {
    kData,     // `count` bytes were read
    kTimeout,  // nothing arrived in time
    kGone,     // the line went away (EIO, ENXIO, hang-up): reopen it
    kError,    // any other failure; see lastError()
  };
  struct ReadResult {
    ReadStatus status = ReadStatus::kTimeout;
    std::size_t count = 0;
  };

  explicit SerialPort(Settings settings);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens and configures the line. False with lastError() naming the path
  // and the reason; the port is then closed.
  bool open();
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Opens the line unless it is open, at most as often as the back-off
  // allows. True when the port is open afterwards.
  bool ensureOpen(Backoff::Clock::time_point now);
  Backoff& backoff() { return backoff_; }

  // Waits up to `timeout` for a whole frame (the bytes up to a CR or a LF)
  // and reads it, or what of it fits in `capacity`; what comes after its
  // end waits for the next read. A readable `wakeFd` (a stop event) ends
  // the wait at once, as a timeout.
  //
  // The kernel holds at most 4095 bytes of a line before its end: of a
  // longer run it keeps those and the last byte, so a frame longer than
  // that (LENID allows 4113 bytes) would not arrive whole. The longest
  // answer this controller sends is 274 bytes.
  ReadResult read(std::uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds timeout,
                  int wakeFd = -1);
  // Writes every byte, waiting up to `timeout` for the line to take them.
  // False on failure; `gone()` tells whether the line went away.
  bool writeAll(const std::uint8_t* data, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Drops bytes received and not yet read (late answers of an earlier exchange).
  void discardInput();

  // The last write or read found the line gone; the port has been closed.
  bool gone() const { return gone_; }
  const std::string& lastError() const { return lastError_; }
  const Settings& settings() const { return settings_; }

 private:
  bool fail(const std::string& what, int error);
  void lineGone(const std::string& what, int error);
  // A read that failed with `error`: the line is gone, or the port in error.
  ReadStatus readFailed(int error);

  Settings settings_;
  int fd_ = -1;
  bool locked_ = false;
  bool gone_ = false;
  std::string lastError_;
  Backoff backoff_;
};

}  // namespace smd::runtime
