/*
 * Watches the polling threads and tells the service manager how the host fares. On each tick
 * ServiceMonitor has LineWatch probe the lines, feeds the watchdog through ServiceNotifier if none
 * is stalled, and then sends a status text if it changed. The probes' answer counters are the only
 * state shared with the polling threads here, and they are atomic; the rest is used without a lock
 * and belongs to the supervising thread. Lines are registered through watch() before ticks can
 * cover them.
 */
#include "tools/smd_host/service_notify.h"

#include <cstdlib>
#include <utility>

#include <systemd/sd-daemon.h>

#include "smdhost/runtime/port_poller.h"

namespace smdhost {

namespace {

// A lost line is opened again no faster than its back-off, at most this far
// apart (the serial port's cap).
constexpr std::chrono::seconds kLongestBackoff{8};
// STATUS= is sent when the rounds changed, at most this often.
constexpr std::chrono::seconds kStatusEvery{1};

long long secondsOf(LineWatch::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

LineWatch::LineWatch(Clock::duration stallAfter, Clock::duration probeEvery)
    : stallAfter_(stallAfter), probeEvery_(probeEvery) {}

void LineWatch::add(Line line) {
  Watched watched;
  watched.line = std::move(line);
  // Shared with the probe tasks, because a task may still sit in a line's queue when this entry
  // has moved within the vector or is gone.
  watched.answered = std::make_shared<std::atomic<std::uint64_t>>(0);
  lines_.push_back(std::move(watched));
}

std::string LineWatch::check(Clock::time_point now) {
  std::string stalled;
  for (Watched& watched : lines_) {
    // A line that has ended would never answer, and without this skip it would count as stalled
    // and stop the watchdog feed for good.
    if (watched.line.finished && watched.line.finished()) continue;
    // At most one probe per line is under way, so equal counters mean that it was answered. A
    // stuck line therefore collects no further tasks in its queue.
    const bool answered = watched.answered->load() == watched.sent;
    if (answered) {
      // The first probe goes out at once, whatever the clock reads; later ones wait for the
      // interval, measured from the last sending.
      if (watched.sent == 0 || now - watched.sentAt >= probeEvery_) {
        ++watched.sent;
        watched.sentAt = now;
        watched.line.post([count = watched.answered] { count->fetch_add(1); });
      }
    } else if (now - watched.sentAt > stallAfter_ && stalled.empty()) {
      // Only the first stalled line is kept, but the loop goes on so that the lines after it still
      // get their probes.
      stalled = watched.line.name;
    }
  }
  return stalled;
}

LineWatch::Clock::duration LineWatch::waiting(const std::string& name,
                                              Clock::time_point now) const {
  for (const Watched& watched : lines_) {
    if (watched.line.name == name && watched.answered->load() != watched.sent) {
      return now - watched.sentAt;
    }
  }
  // Zero stands both for a line whose probe was answered and for a name that is not watched.
  return Clock::duration::zero();
}

LineWatch::Clock::duration longestRound(std::chrono::milliseconds responseTimeout,
                                        std::chrono::milliseconds pause) {
  // With a response timeout of 1000 ms and no pause this gives 64 * 1 s + 1 s + 8 s = 73 s.
  return kMaxExchangesPerRound * (responseTimeout + pause) + responseTimeout + kLongestBackoff;
}

ServiceNotifier::ServiceNotifier() {
  enabled_ = std::getenv("NOTIFY_SOCKET") != nullptr;
  std::uint64_t usec = 0;
  // The result is positive only if the manager set a watchdog for this very process; otherwise the
  // interval stays zero and feed() sends nothing.
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0) {
    watchdog_ = std::chrono::microseconds(usec);
  }
}

void ServiceNotifier::send(const std::string& message) {
  if (enabled_) sd_notify(0, message.c_str());
}

void ServiceNotifier::ready(const std::string& status) {
  send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::status(const std::string& status) { send("STATUS=" + status); }

void ServiceNotifier::reloading(const std::string& status) {
  send("RELOADING=1\nSTATUS=" + status);
}

void ServiceNotifier::stopping(const std::string& status) {
  send("STOPPING=1\nSTATUS=" + status);
}

void ServiceNotifier::feed(bool healthy, Clock::time_point now) {
  if (!enabled_ || watchdog_.count() == 0 || !healthy) return;
  // Feeding at half the interval leaves room for a late tick: with 30 s, a message goes out once
  // 15 s have passed. fed_ lets the first one through regardless of the time.
  if (fed_ && now - lastFeed_ < watchdog_ / 2) return;
  fed_ = true;
  lastFeed_ = now;
  send("WATCHDOG=1");
}

ServiceMonitor::ServiceMonitor(Clock::duration stallAfter, Report report)
    : watch_(stallAfter, std::chrono::seconds(1)), report_(std::move(report)) {}

// Keeps plain pointers to the pollers, also inside the callbacks, so the pollers have to outlive
// their use by this monitor. The vector itself may go, since the pointers lead to the objects and
// not to its elements.
void ServiceMonitor::watch(std::vector<std::unique_ptr<smd::runtime::PortPoller>>& pollers) {
  for (auto& poller : pollers) {
    smd::runtime::PortPoller* line = poller.get();
    pollers_.push_back(line);
    watch_.add({line->path(), [line](LineWatch::Task task) { line->post(std::move(task)); },
                [line] { return line->finished(); }});
  }
}

std::string ServiceMonitor::progress() const {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  for (const auto* poller : pollers_) {
    for (const auto& stats : poller->stats()) {
      completed += stats.completed;
      failed += stats.failed;
    }
  }
  return base_ + "; " + std::to_string(completed) + " rounds completed, " +
         std::to_string(failed) + " abandoned";
}

void ServiceMonitor::started(const std::string& status) {
  base_ = status;
  lastStatus_ = status;
  notifier_.ready(status);
}

void ServiceMonitor::tick(Clock::time_point now) {
  const std::string stalled = watch_.check(now);
  notifier_.feed(stalled.empty(), now);
  // Acts on a change only, so a lasting stall is reported once; a different line becoming the
  // first stalled one is reported anew.
  if (stalled != stalled_) {
    stalled_ = stalled;
    if (!stalled.empty()) {
      const std::string text = "line " + stalled + ": its polling thread has not come back for " +
                               std::to_string(secondsOf(watch_.waiting(stalled, now))) +
                               " s; the watchdog is no longer fed";
      if (report_) report_(text);
      notifier_.status(text);
      lastStatus_ = text;
      lastStatusAt_ = now;
    }
  }
  // While a line is stalled its message stays up as the status. After recovery the progress text
  // differs from it and replaces it, at the earliest one second after the last status time.
  if (!stalled_.empty() || now - lastStatusAt_ < kStatusEvery) return;
  std::string status = progress();
  if (status != lastStatus_) {
    notifier_.status(status);
    lastStatus_ = std::move(status);
  }
  lastStatusAt_ = now;
}

void ServiceMonitor::reloading() { notifier_.reloading("reloading the site configuration"); }

void ServiceMonitor::reloaded() {
  // Remembered as already sent, so the next tick does not repeat it. READY=1 is what ends the
  // reloading state for the service manager.
  lastStatus_ = progress();
  notifier_.ready(lastStatus_);
}

void ServiceMonitor::stopping(const std::string& status) { notifier_.stopping(status); }

}  // namespace smdhost
