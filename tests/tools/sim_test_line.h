// The host's end of a simulated line, for the simulator's tests: opens the
// pty behind its link (or takes any descriptor), writes commands, reads
// frames with a bounded wait. Plus the tests' own copy of the poll steps.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "smdhost/framework/frame_codec.h"

namespace simtest {

// The eighteen steps as the controller documents them: group, command, the
// info byte (-1: none), the region's record offset and size.
struct StepRow {
  int step;
  std::uint8_t group;
  std::uint8_t command;
  int info;
  std::uint16_t offset;
  std::uint16_t size;
};

constexpr StepRow kSteps[18] = {
    {11, 0x40, 0x41, 0x01, 4, 47}, {12, 0x41, 0x41, -1, 51, 58},    {13, 0x42, 0x41, 0x01, 109, 52},
    {14, 0x43, 0x41, -1, 161, 19}, {15, 0xE1, 0x41, -1, 180, 46},   {16, 0x40, 0x43, 0x01, 226, 5},
    {17, 0x41, 0x43, -1, 231, 22}, {18, 0x42, 0x43, -1, 253, 6},    {19, 0x40, 0x44, 0x01, 259, 16},
    {20, 0x41, 0x44, -1, 275, 14}, {21, 0x42, 0x44, 0x01, 289, 11}, {22, 0xE2, 0x44, 0xFF, 300, 11},
    {23, 0x43, 0x44, -1, 311, 5},  {24, 0xE1, 0x44, -1, 316, 6},    {25, 0x40, 0x46, -1, 322, 41},
    {26, 0x41, 0x46, -1, 363, 20}, {27, 0x42, 0x46, -1, 383, 93},   {28, 0xE1, 0x46, -1, 476, 128},
};

inline const StepRow& row(int step) { return kSteps[step - 11]; }

inline std::string command(const StepRow& step, std::uint8_t adr = 1, std::uint8_t ver = 0x22) {
  smd::framework::frame::Frame frame;
  frame.ver = ver;
  frame.adr = adr;
  frame.cid1 = step.group;
  frame.cid2 = step.command;
  if (step.info >= 0) frame.info.push_back(static_cast<std::uint8_t>(step.info));
  return smd::framework::frame::encode(frame);
}

// The bytes a region holds before a scenario changes it: the low byte of
// each record offset, and zero in the six alarm-status regions.
inline std::vector<std::uint8_t> filled(const StepRow& step) {
  std::vector<std::uint8_t> bytes(step.size, 0);
  if (step.command == 0x44) return bytes;
  for (std::size_t i = 0; i < step.size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((step.offset + i) & 0xFF);
  }
  return bytes;
}

struct Received {
  smd::framework::frame::DecodeResult result;
  std::string raw;
};

class HostEnd {
 public:
  // Opens a tty path (the pty's link) raw.
  explicit HostEnd(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios mode{};
    ::tcgetattr(fd_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(fd_, TCSANOW, &mode);
  }
  // Takes over a descriptor of any kind (a socket, say).
  explicit HostEnd(int fd) : fd_(fd) {}
  ~HostEnd() { ::close(fd_); }
  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;

  int fd() const { return fd_; }

  void send(const std::string& bytes) {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("short write");
    }
  }

  // The next frame, good or bad; false after `timeout` without one, or when
  // the line ends (closed() tells which).
  bool next(Received& out, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      ++reads_;
      bytes_ += static_cast<std::size_t>(n);
      decoder_.feed(buffer, static_cast<std::size_t>(n),
                    [this](const smd::framework::frame::DecodeResult& r, const std::string& raw) {
                      frames_.push_back({r, raw});
                    });
    }
    out = frames_.front();
    frames_.erase(frames_.begin());
    return true;
  }

  // Sends the step's command and returns the first frame that comes back.
  Received exchange(int step, std::uint8_t adr = 1) {
    send(command(row(step), adr));
    Received reply;
    if (!next(reply)) throw std::runtime_error("no reply to step " + std::to_string(step));
    return reply;
  }

  bool closed() const { return closed_; }
  std::size_t bytesRead() const { return bytes_; }
  std::size_t reads() const { return reads_; }

 private:
  int fd_ = -1;
  smd::framework::frame::StreamDecoder decoder_;
  std::vector<Received> frames_;
  bool closed_ = false;
  std::size_t bytes_ = 0;
  std::size_t reads_ = 0;
};

// A folder of its own under $TMPDIR (or /tmp), removed with what is in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/q816-sim-test.XXXXXX";
    if (::mkdtemp(&path_[0]) == nullptr) throw std::runtime_error("mkdtemp");
  }
  ~TempDir() {
    // remove(3): a file, a link or an empty folder.
    for (const std::string& name : names_) std::remove((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  // A path in the folder, removed with it.
  std::string file(const std::string& name) {
    names_.push_back(name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
  std::vector<std::string> names_;
};

}  // namespace simtest
