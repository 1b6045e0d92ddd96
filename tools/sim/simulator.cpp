#include "tools/sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "device/poll_table.h"
#include "smdhost/framework/frame_codec.h"

namespace q816sim {
namespace {

constexpr std::uint8_t kVer = 0x22;
constexpr std::uint8_t kRtnNormal = 0x00;
constexpr std::uint8_t kRtnVerError = 0x01;
constexpr std::uint8_t kRtnCid2Invalid = 0x04;
constexpr std::uint8_t kRtnInvalidData = 0x06;
constexpr std::uint8_t kLongFiller = 0x5A;
constexpr std::size_t kMaxPayload = smd::framework::frame::kMaxLenid / 2;

//   0 1 2 3 4 5 6 7 8 9 10 11 12 13 …  n-5 … n-2  n-1
//   ~ VER ADR CID1 CID2 LENGTH      INFO  CHKSUM    CR
constexpr std::size_t kLchksumAt = 9;
constexpr std::size_t kChecksumChars = 4;

const q816::PollStep* stepFor(std::uint8_t group, std::uint8_t command) {
  for (const q816::PollStep& step : q816::kPollSteps) {
    if (static_cast<std::uint8_t>(step.group) == group &&
        static_cast<std::uint8_t>(step.command) == command) {
      return &step;
    }
  }
  return nullptr;
}

char hexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

unsigned hexValue(char c) {
  return static_cast<unsigned>(c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10);
}

void writeChecksum(std::string& wire, std::uint16_t sum) {
  const std::size_t at = wire.size() - 1 - kChecksumChars;
  for (std::size_t i = 0; i < kChecksumChars; ++i) {
    wire[at + i] = hexDigit(sum >> (4 * (kChecksumChars - 1 - i)));
  }
}

std::uint16_t correctChecksum(const std::string& wire) {
  return smd::framework::frame::checksum(wire.data() + 1, wire.data() + wire.size() - 1 - kChecksumChars);
}

// Turns a correct frame into the faulty one the rule asks for.
void spoil(std::string& wire, Fault fault) {
  if (fault == Fault::kBadChksum) {
    writeChecksum(wire, static_cast<std::uint16_t>(correctChecksum(wire) + 1));
  } else if (fault == Fault::kBadLchksum) {
    // Another LCHKSUM digit, and a CHKSUM that agrees with the changed text.
    wire[kLchksumAt] = hexDigit(hexValue(wire[kLchksumAt]) + 1);
    writeChecksum(wire, correctChecksum(wire));
  }
}

std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Simulator::Simulator(Scenario scenario, Options options)
    : scenario_(std::move(scenario)), options_(std::move(options)), random_(options_.seed) {
  if (scenario_.rounds.empty())
    throw std::invalid_argument("scenario " + scenario_.name + " has no round");
  if (options_.baud <= 0) throw std::invalid_argument("baud rate must be above 0");
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "simulator wake pipe");
  }
}

Simulator::~Simulator() {
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Simulator::stop() {
  // Only an atomic store and write(2): both may run in a signal handler.
  stop_.store(true);
  const char byte = 1;
  const ssize_t ignored = ::write(wake_[1], &byte, 1);
  static_cast<void>(ignored);
}

bool Simulator::serve(int fd) {
  // A paced line's bytes go out on the line's own clock: the kernel may
  // otherwise end each wait up to 50 us late (its default timer slack),
  // and every late chunk makes the controller look slower than it is.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_.clear();
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    fail(errorText("line"));
    return false;
  }
  smd::framework::frame::StreamDecoder decoder;
  Clock::time_point frameStart{};
  while (!stop_.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail(errorText("poll"));
      return false;
    }
    if (fds[1].revents != 0) break;
    std::uint8_t buffer[512];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      fail(errorText("read"));
      return false;
    }
    if (count == 0) {
      fail("the line was closed");
      return false;
    }

    // A command can be answered no earlier than its last byte would have
    // arrived at line speed: its first byte's arrival plus its wire time.
    // On a real line that moment has passed when the frame is complete; on
    // a pty, where the host's write arrives at once, it is still ahead.
    const Clock::time_point now = Clock::now();
    bool continued = decoder.pending() > 0;
    struct Command {
      smd::framework::frame::Frame frame;
      Clock::time_point arrivedBy;
    };
    std::vector<Command> commands;
    std::uint64_t bad = 0;
    decoder.feed(buffer, static_cast<std::size_t>(count),
                 [&](const smd::framework::frame::DecodeResult& result, const std::string& raw) {
                   const Clock::time_point start = continued ? frameStart : now;
                   continued = false;
                   if (result.ok()) {
                     commands.push_back({result.frame, start + wireTime(raw.size())});
                   } else {
                     ++bad;
                   }
                 });
    if (decoder.pending() > 0 && !continued) frameStart = now;
    if (bad != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      stats_.badCommands += bad;
    }
    for (const Command& command : commands) {
      const Outcome outcome = answer(fd, command.frame, command.arrivedBy);
      if (outcome == Outcome::kHangup) return true;
      if (outcome == Outcome::kFailed) return false;
      if (stop_.load()) break;
    }
  }
  return false;
}

void Simulator::serve(PtyLine& line) {
  while (serve(line.master())) {
    try {
      line.hangUpAndRenew();
    } catch (const std::exception& e) {
      fail(e.what());
      return;
    }
    // A new line, a host that starts over: nothing left to keep quiet about.
    silentRound_ = false;
  }
}

Simulator::Outcome Simulator::answer(int fd, const smd::framework::frame::Frame& command,
                                     Clock::time_point arrivedBy) {
  // Frames for another controller on the bus are not ours to answer.
  if (command.adr != scenario_.address) return Outcome::kServed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.commands;
  }
  JournalEntry entry;
  entry.group = command.cid1;
  entry.command = command.cid2;
  const q816::PollStep* step = stepFor(command.cid1, command.cid2);
  if (command.ver != kVer || step == nullptr) {
    entry.round = round_;
    return reply(fd, std::move(entry), command.ver != kVer ? kRtnVerError : kRtnCid2Invalid,
                 Fault::kNone, arrivedBy);
  }
  if (step->step == q816::kFirstStep) {
    if (options_.rounds != 0 && round_ >= options_.rounds) {
      stop_.store(true);
      return Outcome::kServed;
    }
    ++round_;
    silentRound_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.rounds = round_;
  }
  entry.round = round_;
  entry.step = step->step;
  const std::size_t index = static_cast<std::size_t>(step->step - q816::kFirstStep);
  // Commands before the first round start answer from the first round.
  const std::uint64_t cycleRound = (round_ == 0 ? 0 : round_ - 1) % scenario_.rounds.size();
  entry.payload = scenario_.rounds[static_cast<std::size_t>(cycleRound)][index];

  Outcome outcome = Outcome::kServed;
  if (silentRound_) {
    entry.fault = Fault::kHangup;
    entry.payload.clear();
    record(std::move(entry));
  } else {
    outcome = reply(fd, std::move(entry), kRtnNormal, chooseFault(step->step), arrivedBy);
  }
  if (step->step == q816::kLastStep && options_.rounds != 0 && round_ >= options_.rounds) {
    stop_.store(true);
  }
  return outcome;
}

Fault Simulator::chooseFault(int step) {
  for (const FaultRule& rule : scenario_.faults) {
    if (rule.step != 0 && rule.step != step) continue;
    if (rule.round != 0 && rule.round != round_) continue;
    if (rule.rate > 0.0 && rule.rate < 1.0) {
      // 53 random bits as a double in [0, 1): the same on every platform.
      const double draw = static_cast<double>(random_() >> 11) * (1.0 / 9007199254740992.0);
      if (draw >= rule.rate) continue;
    }
    return rule.fault;
  }
  return Fault::kNone;
}

Simulator::Outcome Simulator::reply(int fd, JournalEntry entry, std::uint8_t rtn, Fault fault,
                                    Clock::time_point arrivedBy) {
  entry.fault = fault;
  if (fault != Fault::kNone) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.faults;
    if (fault == Fault::kHangup) ++stats_.hangups;
  }
  if (fault == Fault::kLost || fault == Fault::kHangup) {
    entry.payload.clear();
    if (fault == Fault::kHangup) silentRound_ = true;
    record(std::move(entry));
    return fault == Fault::kHangup ? Outcome::kHangup : Outcome::kServed;
  }

  smd::framework::frame::Frame frame;
  frame.ver = kVer;
  frame.adr = scenario_.address;
  frame.cid1 = entry.group;
  frame.cid2 = rtn;
  if (rtn != kRtnNormal || fault == Fault::kBadRtn) {
    // A controller that refuses a command sends no INFO with its code.
    frame.cid2 = rtn != kRtnNormal ? rtn : kRtnInvalidData;
    entry.payload.clear();
  } else if (fault == Fault::kShort) {
    entry.payload.resize(entry.payload.size() / 2);
  } else if (fault == Fault::kLong) {
    const std::size_t room = kMaxPayload - std::min(entry.payload.size(), kMaxPayload);
    entry.payload.insert(entry.payload.end(), std::min(options_.longExtra, room), kLongFiller);
  }
  frame.info = entry.payload;
  std::string wire = smd::framework::frame::encode(frame);
  spoil(wire, fault);

  Clock::time_point startAt = options_.paced ? arrivedBy : Clock::now();
  if (fault == Fault::kLate) startAt = std::max(startAt, Clock::now()) + options_.lateDelay;

  bool ok = true;
  std::string written;
  if (fault == Fault::kSplit) {
    const std::size_t pieces = static_cast<std::size_t>(
        std::clamp<long long>(options_.splitPieces, 2, static_cast<long long>(wire.size())));
    for (std::size_t i = 0; i < pieces && ok; ++i) {
      const std::size_t begin = wire.size() * i / pieces;
      const std::size_t end = wire.size() * (i + 1) / pieces;
      ok = write(fd, wire.substr(begin, end - begin), startAt, written);
      startAt = Clock::now() + options_.splitPause;
    }
  } else {
    ok = write(fd, wire, startAt, written);
  }
  entry.sent = ok && written.size() == wire.size();
  if (!entry.sent) entry.payload.clear();
  entry.wire = std::move(written);
  if (entry.sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.responses;
  }
  record(std::move(entry));
  // Interrupted by stop() is no failure: serve() ends on stop_ next.
  return ok || stop_.load() ? Outcome::kServed : Outcome::kFailed;
}

Simulator::Clock::duration Simulator::wireTime(std::size_t bytes) const {
  // 8N1: a start bit, eight data bits, a stop bit.
  const std::int64_t nanoseconds =
      static_cast<std::int64_t>(bytes) * 10 * 1000000000LL / options_.baud;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

bool Simulator::write(int fd, const std::string& bytes, Clock::time_point startAt,
                      std::string& written) {
  if (!options_.paced) {
    if (!waitUntil(startAt)) return false;
    return writeNow(fd, bytes.data(), bytes.size(), written);
  }
  // A chunk goes out once its last byte would have left the line, so the
  // reader never holds a byte earlier than a real wire would deliver it.
  const std::size_t chunk = std::max(1, options_.baud / 1000);
  // The frame starts when it was due; a wait that ended a little late does
  // not push the rest of the frame back. One whose moment had passed before
  // the wait (a late reply) starts now.
  const Clock::time_point called = Clock::now();
  if (!waitUntil(startAt)) return false;
  const Clock::time_point begin = called < startAt ? startAt : Clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t count = std::min(chunk, bytes.size() - at);
    if (!waitUntil(begin + wireTime(at + count))) return false;
    if (!writeNow(fd, bytes.data() + at, count, written)) return false;
  }
  return true;
}

bool Simulator::writeNow(int fd, const char* bytes, std::size_t count, std::string& written) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n > 0) {
      written.append(bytes + done, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      fail(errorText("write"));
      return false;
    }
    // The reader is behind: wait for room, or for stop().
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      fail(errorText("poll"));
      return false;
    }
    if (fds[1].revents != 0) return false;
  }
  return true;
}

bool Simulator::waitUntil(Clock::time_point deadline) const {
  for (;;) {
    if (stop_.load()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return true;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000LL);
    timeout.tv_nsec = static_cast<long>(left.count() % 1000000000LL);
    pollfd wake{wake_[0], POLLIN, 0};
    if (::ppoll(&wake, 1, &timeout, nullptr) > 0) return false;
  }
}

void Simulator::record(JournalEntry entry) {
  if (options_.onJournal) options_.onJournal(entry);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++journalCount_;
    if (options_.keepJournal) journal_.push_back(std::move(entry));
  }
  // After the callback, so that a waiter finds it done as well.
  journalGrew_.notify_all();
}

void Simulator::fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastError_ = why;
}

std::vector<JournalEntry> Simulator::journal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}

bool Simulator::waitForJournal(std::size_t entries, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return journalGrew_.wait_for(lock, timeout, [&] { return journalCount_ >= entries; });
}

Stats Simulator::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

std::string Simulator::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

}  // namespace q816sim
