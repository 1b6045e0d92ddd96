// smd-host as a systemd service (Type=notify): start-up, progress and
// shutdown told to the service manager, and a watchdog that is fed only
// while every line's polling thread keeps coming back between rounds.
// Outside a notify service (no NOTIFY_SOCKET) nothing is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace smd::runtime {
class PortPoller;
}

namespace smdhost {

// Whether each polling thread still reaches its task queue. A probe (a task
// that only counts) goes to each line; a line whose probe has waited longer
// than `stallAfter` is stalled: its thread is stuck in a round, a plug-in
// call or a system call. A line answers its probe between rounds, so
// `stallAfter` must exceed the longest round a healthy line takes.
class LineWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  struct Line {
    std::string name;
    std::function<void(Task)> post;  // runs the task on the line's thread
    std::function<bool()> finished;  // a line that ended answers nothing
  };

  LineWatch(Clock::duration stallAfter, Clock::duration probeEvery);

  void add(Line line);

  // Sends the next probe to each line whose last one was answered at least
  // `probeEvery` ago. The name of the first stalled line, or "".
  std::string check(Clock::time_point now);

  // How long the named line's probe has waited, at `now`.
  Clock::duration waiting(const std::string& name, Clock::time_point now) const;

 private:
  struct Watched {
    Line line;
    std::shared_ptr<std::atomic<std::uint64_t>> answered;
    std::uint64_t sent = 0;
    Clock::time_point sentAt{};
  };

  Clock::duration stallAfter_;
  Clock::duration probeEvery_;
  std::vector<Watched> lines_;
};

// The longest a healthy line stays away from its task queue: a round of up
// to kMaxExchangesPerRound exchanges, each up to the pause plus the
// response timeout, then the drain after an abandoned round and the
// longest back-off before a lost line is opened again.
constexpr int kMaxExchangesPerRound = 64;
LineWatch::Clock::duration longestRound(std::chrono::milliseconds responseTimeout,
                                        std::chrono::milliseconds pause);

// The messages to the service manager (sd_notify from libsystemd).
class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads NOTIFY_SOCKET and the watchdog interval systemd set.
  ServiceNotifier();

  bool enabled() const { return enabled_; }
  std::chrono::microseconds watchdogInterval() const { return watchdog_; }

  void ready(const std::string& status);
  void status(const std::string& status);
  void reloading(const std::string& status);
  void stopping(const std::string& status);
  // WATCHDOG=1 when `healthy`, at most every half watchdog interval.
  void feed(bool healthy, Clock::time_point now);

 private:
  void send(const std::string& message);

  bool enabled_ = false;
  std::chrono::microseconds watchdog_{0};
  Clock::time_point lastFeed_{};
  bool fed_ = false;
};

// What the supervising loop of smd-host tells the service manager: READY=1
// once the lines poll, STATUS= with the rounds so far, WATCHDOG=1 while no
// line is stalled, RELOADING=1 around a reload and STOPPING=1 at the end.
class ServiceMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  // `report` tells a stalled line once, as the host's own event.
  using Report = std::function<void(const std::string& text)>;

  ServiceMonitor(Clock::duration stallAfter, Report report);

  void watch(std::vector<std::unique_ptr<smd::runtime::PortPoller>>& pollers);
  void started(const std::string& status);
  // From the supervising loop, every few hundred milliseconds.
  void tick(Clock::time_point now);
  void reloading();
  void reloaded();
  void stopping(const std::string& status);

  const ServiceNotifier& notifier() const { return notifier_; }

 private:
  std::string progress() const;

  ServiceNotifier notifier_;
  LineWatch watch_;
  Report report_;
  std::vector<smd::runtime::PortPoller*> pollers_;
  std::string base_;  // what started() told: the devices and lines
  std::string stalled_;
  std::string lastStatus_;
  Clock::time_point lastStatusAt_{};
};

}  // namespace smdhost
