/*
 * Relays bytes between one pseudo-terminal and several simulators, each behind its own socket
 * pair. The constructor makes the wake pipe, the pairs and the simulators; start() gives each
 * simulator a thread on its end of the pair and runs relay() on one more. relay() copies what the
 * line sends to every pair, and what a pair sends back to the line, without looking at frames.
 * stop() joins the simulators' threads first, then wakes and joins the relay.
 */
#include "bench/multidrop_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/sim/scenario.h"

namespace q816bench {
namespace {

// Writes everything; false when the other side is gone.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: if 400 of 611 bytes go, the next pass offers the last 211.
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

MultidropLine::MultidropLine(const std::string& linkPath,
                             const std::vector<std::uint8_t>& addresses,
                             const q816sim::Options& options)
    : line_(linkPath) {
  if (::pipe(wake_) != 0) {
    throw std::runtime_error(std::string("multidrop line: pipe: ") + std::strerror(errno));
  }
  for (const std::uint8_t address : addresses) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      throw std::runtime_error(std::string("multidrop line: socketpair: ") +
                               std::strerror(errno));
    }
    q816sim::Scenario scenario = q816sim::quietScenario();
    scenario.address = address;
    Drop drop;
    drop.hostEnd = pair[0];
    drop.simulatorEnd = pair[1];
    drop.simulator = std::make_unique<q816sim::Simulator>(scenario, options);
    drops_.push_back(std::move(drop));
  }
}

MultidropLine::~MultidropLine() {
  stop();
  for (Drop& drop : drops_) {
    ::close(drop.hostEnd);
    ::close(drop.simulatorEnd);
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void MultidropLine::start() {
  started_ = true;
  for (Drop& drop : drops_) {
    q816sim::Simulator* simulator = drop.simulator.get();
    const int fd = drop.simulatorEnd;
    // Pointer and descriptor are captured by value, so the thread holds no reference into drops_.
    drop.thread = std::thread([simulator, fd] { simulator->serve(fd); });
  }
  relay_ = std::thread([this] { relay(); });
}

void MultidropLine::stop() {
  // A second call, such as the destructor's after an explicit stop(), ends here.
  if (!started_) return;
  started_ = false;
  for (Drop& drop : drops_) drop.simulator->stop();
  for (Drop& drop : drops_) {
    if (drop.thread.joinable()) drop.thread.join();
  }
  const char byte = 1;
  // The relay polls without a timeout, so an idle one would never return to be joined without this
  // byte.
  const ssize_t ignored = ::write(wake_[1], &byte, 1);
  (void)ignored;
  if (relay_.joinable()) relay_.join();
}

std::uint64_t MultidropLine::responses() const {
  std::uint64_t total = 0;
  for (const Drop& drop : drops_) total += drop.simulator->stats().responses;
  return total;
}

void MultidropLine::relay() {
  // [0] the line, [1] the wake pipe, then one per simulator.
  std::vector<pollfd> fds;
  fds.push_back({line_.master(), POLLIN, 0});
  fds.push_back({wake_[0], POLLIN, 0});
  for (const Drop& drop : drops_) fds.push_back({drop.hostEnd, POLLIN, 0});
  std::uint8_t buffer[4096];
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the data: once woken, the relay leaves pending bytes unforwarded.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(line_.master(), buffer, sizeof buffer);
      if (n > 0) {
        for (const Drop& drop : drops_) {
          writeAll(drop.hostEnd, buffer, static_cast<std::size_t>(n));
        }
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        writeAll(line_.master(), buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // poll skips a negative descriptor and clears its revents; left in place, the end of file
        // would make every poll return at once.
        fds[i].fd = -1;  // that simulator has stopped
      }
    }
  }
}

}  // namespace q816bench
