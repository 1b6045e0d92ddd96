/*
 * Polls the devices on one serial line from a single thread, one round at a time, and publishes
 * counts and health after each round. Devices are added first and start() then launches the loop,
 * which runs posted tasks, picks the device due soonest, waits for it, drives its command and
 * response exchange and books the outcome. The mutex guards the task queue, the published
 * statistics and the finished flag, while the entries belong to the loop and have no lock. Other
 * threads reach the loop through post() and requestStop(), which wake it by condition variable or
 * eventfd.
 */
#include "smdhost/runtime/port_poller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "smdhost/framework/clock.h"

namespace smd::runtime {

namespace {

using Clock = std::chrono::steady_clock;
// How soon a stop is noticed by a read when there is no stop event to wait
// on as well.
constexpr std::chrono::milliseconds kReadSlice{100};
}  // namespace

// Either eventfd may come back as -1. The class still works then: awaitRound() falls back to the
// condition variable, and readLine() to short slices when stopFd_ is the one missing.
PortPoller::PortPoller(SerialPort::Settings line, Options options, EventLog& events)
    : port_(std::move(line)),
      options_(options),
      events_(events),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      taskFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The thread must be gone before the descriptors are closed, since it may still be waiting on
// them.
PortPoller::~PortPoller() {
  requestStop();
  join();
  if (stopFd_ >= 0) ::close(stopFd_);
  if (taskFd_ >= 0) ::close(taskFd_);
}

// Call this before start(): the loop walks entries_ without a lock and holds a pointer into it,
// which a growing vector would invalidate. A device that is no PMBusProtocol, or one without a
// controller, is refused with nothing changed. The entry's index is also its place in published_,
// so both lists must grow together.
bool PortPoller::add(std::shared_ptr<SMDVDevice> device,
                     std::shared_ptr<ReferenceController> controller,
                     std::chrono::milliseconds interval) {
  auto* protocol = dynamic_cast<PMBusProtocol*>(device.get());
  if (protocol == nullptr || !controller) {
    return false;
  }
  Entry entry;
  entry.device = std::move(device);
  // A plain pointer into the same object as entry.device, valid because the entry's shared pointer
  // keeps that object alive.
  entry.protocol = protocol;
  entry.controller = std::move(controller);
  entry.controller->attachPort(&port_);
  entry.interval = interval;
  entry.health = DeviceHealth(options_.lostAfter);
  entry.limiter = RateLimiter(options_.failureBurst, options_.failureInterval);
  entry.stats.dataId = entry.device->DataId();
  entry.index = entries_.size();
  entries_.push_back(std::move(entry));
  std::lock_guard<std::mutex> lock(mutex_);
  published_.push_back(entries_.back().stats);
  return true;
}

void PortPoller::start() {
  thread_ = std::thread([this] { run(); });
}

// The flag changes under the mutex, so a waiter on wake_ cannot miss it between testing its
// condition and falling asleep. The event is not read back by this class, so later waits on
// stopFd_ end at once too.
void PortPoller::requestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  wake_.notify_all();
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(stopFd_, &one, sizeof one);
  }
}

void PortPoller::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool PortPoller::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool PortPoller::stopping() const { return stop_.load(std::memory_order_acquire); }

void PortPoller::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_all();
  // The event is needed only while the loop sleeps in ppoll. At other times awaitRound() finds the
  // task in tasks_ before it sleeps, because it tests the queue and sets awaitingRound_ under this
  // same lock.
  if (awaitingRound_ && taskFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(taskFd_, &one, sizeof one);
  }
}

std::vector<PortPoller::DeviceStats> PortPoller::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

// Without an entry the event concerns no single device: its dataId is 0 and aboutDevice is false.
void PortPoller::emit(const Entry* entry, const char* kind, const std::string& text,
                      Json::Value fields) {
  Event event;
  event.kind = kind;
  event.dataId = entry != nullptr ? entry->device->DataId() : 0;
  event.aboutDevice = entry != nullptr;
  event.text = text;
  event.fields = std::move(fields);
  events_.emit(event);
}

// The lock covers only taking a task out, so a running task may itself call post(); what it adds
// is run in this same call. A task that throws a std::exception becomes a failure event and the
// rest still run.
void PortPoller::runTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) {
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& error) {
      Json::Value fields;
      fields["error"] = error.what();
      emit(nullptr, "failure", std::string("request failed: ") + error.what(), fields);
    }
  }
}

// Zero rounds means polling without end, unless there are no entries. In both branches an empty
// list counts as done, so run() finds at least one candidate whenever this returns false.
bool PortPoller::allDone() const {
  if (options_.rounds == 0) {
    return entries_.empty();
  }
  return std::all_of(entries_.begin(), entries_.end(), [this](const Entry& entry) {
    return entry.stats.attempted >= options_.rounds;
  });
}

void PortPoller::run() {
  // A round that is due starts when it is due, and a response timeout ends
  // when it is up: without this the kernel may end each wait up to 50 us
  // late (its default timer slack).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (true) {
    runTasks();
    if (stopping() || allDone()) {
      break;
    }
    Entry* next = nullptr;
    for (Entry& entry : entries_) {
      if (options_.rounds != 0 && entry.stats.attempted >= options_.rounds) continue;
      // The strict comparison lets the device added first win when two are due at the same moment.
      if (next == nullptr || entry.due < next->due) next = &entry;
    }
    const Woken woken = awaitRound(next->due);
    if (woken == Woken::kStop) break;
    // After tasks or an early wake-up the choice starts over, with the queue emptied first.
    if (woken == Woken::kTasks || Clock::now() < next->due) {
      continue;
    }
    // Counted from the actual start, so missed rounds are not made up. With one device and a 1000
    // ms interval, a round begun at 0 that takes 1300 ms is followed by one at about 1300, and the
    // next is due at about 2300.
    next->due = Clock::now() + next->interval;
    std::string reason;
    // Stays at failed if the plug-in throws, so the exception is booked as a failed round.
    Outcome outcome = Outcome::kFailed;
    try {
      outcome = pollOnce(*next, reason);
    } catch (const std::exception& error) {
      reason = std::string("plug-in error: ") + error.what();
    }
    // A round cut off by a stop is left out of the counts.
    if (outcome == Outcome::kStopped) {
      break;
    }
    finishRound(*next, outcome, reason);
    // A late answer to the failed round could otherwise run into the next device's exchange on the
    // shared line.
    if (outcome == Outcome::kFailed && port_.isOpen()) {
      drainLine();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    wake_.notify_all();
  }
  // Called with the mutex released, so the callback may use finished() or stats().
  if (onFinished_) onFinished_();
}

// Runs one exchange to its end: the device sends its first command in RefreshStatus(), and each
// process() call may send the next one through the controller. The reason is filled in when the
// round fails.
PortPoller::Outcome PortPoller::pollOnce(Entry& entry, std::string& reason) {
  if (!port_.isOpen()) {
    {
      // A line that went away is tried again no faster than its back-off.
      std::unique_lock<std::mutex> lock(mutex_);
      // Only a stop ends this wait early; a posted task stays queued until the round is over.
      wake_.wait_until(lock, port_.backoff().nextAttempt(), [this] { return stop_.load(); });
      if (stop_) return Outcome::kStopped;
    }
    if (!port_.ensureOpen(Clock::now())) {
      reason = port_.lastError();
      return Outcome::kFailed;
    }
  }
  ReferenceController& controller = *entry.controller;
  PMBusProtocol& device = *entry.protocol;
  port_.discardInput();
  controller.beginRound();
  const std::uint64_t before = controller.commandsSent();
  device.RefreshStatus();
  std::uint64_t sent = controller.commandsSent();
  auto deadline = Clock::now() + options_.responseTimeout;
  std::uint8_t buffer[512];
  for (;;) {
    if (stopping()) {
      return Outcome::kStopped;
    }
    if (controller.sendFailed()) {
      reason = port_.lastError().empty() ? "command not sent" : port_.lastError();
      device.exchangeTimedOut();
      return Outcome::kFailed;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      device.exchangeTimedOut();
      reason = sent == before
                   ? std::string("the device sent no command")
                   : "no response to step " + std::to_string(device.pollStep()) + " within " +
                         std::to_string(options_.responseTimeout.count()) + " ms";
      return Outcome::kFailed;
    }
    // The line is readable once a whole frame is in (see SerialPort): one
    // wait, ended by the frame, the deadline or a stop, and one read.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // The remaining time was rounded up, so 0.4 ms left waits 1 ms instead of spinning with a zero
    // timeout.
    const SerialPort::ReadResult got = readLine(buffer, sizeof buffer, left);
    if (got.status == SerialPort::ReadStatus::kTimeout) {
      continue;
    }
    if (got.status != SerialPort::ReadStatus::kData) {
      reason = port_.lastError();
      device.exchangeTimedOut();
      return Outcome::kFailed;
    }
    // Must come before process(): that call may send the next command, and sending resets the
    // controller's frame buffer and can move the step its checks refer to.
    controller.received(*entry.device, buffer, got.count);
    // Zero ends the round, a negative result fails it, and a positive one means the exchange goes
    // on.
    const int result = device.process(buffer, static_cast<unsigned int>(got.count));
    if (result == 0) {
      return Outcome::kCompleted;
    }
    if (result < 0) {
      reason = controller.lastFailure().reason + " at step " +
               std::to_string(controller.lastFailure().step);
      return Outcome::kFailed;
    }
    // Only a new command renews the deadline. With a 500 ms timeout, an answer at 300 ms that
    // triggers the next command moves the limit to about 800 ms; bytes that trigger none leave it
    // at 500.
    if (controller.commandsSent() != sent) {
      sent = controller.commandsSent();
      deadline = Clock::now() + options_.responseTimeout;
    }
  }
}

// Waits until the next round is due, a task is posted or a stop is asked
// for, whichever comes first.
PortPoller::Woken PortPoller::awaitRound(Clock::time_point due) {
  if (stopFd_ < 0 || taskFd_ < 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, due, [this] { return stop_ || !tasks_.empty(); });
    if (stop_) return Woken::kStop;
    return tasks_.empty() ? Woken::kDue : Woken::kTasks;
  }
  for (;;) {
    if (stopping()) return Woken::kStop;
    Clock::duration left{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!tasks_.empty()) return Woken::kTasks;
      left = due - Clock::now();
      if (left <= Clock::duration::zero()) return Woken::kDue;
      awaitingRound_ = true;
    }
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Splits the wait as timespec wants it: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    const timespec timeout{static_cast<time_t>(nanoseconds / 1'000'000'000),
                           static_cast<long>(nanoseconds % 1'000'000'000)};
    pollfd events[2] = {{stopFd_, POLLIN, 0}, {taskFd_, POLLIN, 0}};
    const int ready = ::ppoll(events, 2, &timeout, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      awaitingRound_ = false;
    }
    if (ready > 0 && (events[1].revents & POLLIN) != 0) {
      // Taken back to unset; the tasks themselves are in tasks_.
      std::uint64_t posted = 0;
      // Reading sets the counter back to zero; left set, it would end each following ppoll at
      // once.
      [[maybe_unused]] const ssize_t got = ::read(taskFd_, &posted, sizeof posted);
    }
    // A stop, a task, the time or EINTR: the checks above tell which.
  }
}

// A read of the line that a stop ends at once; without a stop event, it
// waits in slices, after each of which the caller looks for a stop.
SerialPort::ReadResult PortPoller::readLine(std::uint8_t* buffer, std::size_t capacity,
                                            std::chrono::milliseconds timeout) {
  return stopFd_ >= 0 ? port_.read(buffer, capacity, timeout, stopFd_)
                      : port_.read(buffer, capacity, std::min(timeout, kReadSlice));
}

// Discards what arrives for up to one response timeout. Data and timeouts both keep the loop
// going; a stop, a closed port or a line error ends it.
void PortPoller::drainLine() {
  const auto until = Clock::now() + options_.responseTimeout;
  std::uint8_t buffer[512];
  while (!stopping() && port_.isOpen()) {
    const auto now = Clock::now();
    if (now >= until) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    const auto got = readLine(buffer, sizeof buffer, left);
    if (got.status == SerialPort::ReadStatus::kGone ||
        got.status == SerialPort::ReadStatus::kError) {
      break;
    }
  }
}

void PortPoller::finishRound(Entry& entry, Outcome outcome, const std::string& reason) {
  ++entry.stats.attempted;
  const std::uint64_t strays = entry.protocol->strayResponses();
  // The protocol's counter is a running total, so the difference is this round's share: going from
  // 3 to 5 reports 2.
  if (strays != entry.strays) {
    Json::Value strayFields;
    strayFields["dropped"] = static_cast<Json::UInt64>(strays - entry.strays);
    emit(&entry, "warning",
         "dropped " + std::to_string(strays - entry.strays) +
             " response(s) of another group than the command's (late answers)",
         strayFields);
    entry.strays = strays;
  }
  const std::uint64_t cut = entry.protocol->cutFrames();
  if (cut != entry.stats.cutFrames) {
    Json::Value cutFields;
    cutFields["cut"] = static_cast<Json::UInt64>(cut - entry.stats.cutFrames);
    emit(&entry, "warning",
         "dropped " + std::to_string(cut - entry.stats.cutFrames) +
             " unfinished frame(s) cut short by a new frame (line noise)",
         cutFields);
    entry.stats.cutFrames = cut;
  }
  std::string state;
  Json::Value fields;
  const auto now = static_cast<std::int64_t>(framework::wallNow());
  entry.stats.lastRound = now;
  if (outcome == Outcome::kCompleted) {
    ++entry.stats.completed;
    entry.stats.lastCompleted = now;
    // A success ends the series of failures, so the count of held-back messages is told here and
    // not left for a later failure to carry.
    const std::uint64_t held = entry.limiter.reset();
    if (held > 0) {
      Json::Value heldFields;
      heldFields["suppressed"] = static_cast<Json::UInt64>(held);
      emit(&entry, "failure", std::to_string(held) + " more failure messages were held back",
           heldFields);
    }
    state = entry.health.roundCompleted();
  } else {
    ++entry.stats.failed;
    entry.stats.lastFailure = reason;
    std::uint64_t suppressed = 0;
    if (entry.limiter.allow(Clock::now(), suppressed)) {
      fields["reason"] = reason;
      fields["suppressed"] = static_cast<Json::UInt64>(suppressed);
      std::string text = "round abandoned: " + reason;
      if (suppressed > 0) {
        text += " (" + std::to_string(suppressed) + " similar messages held back)";
      }
      emit(&entry, "failure", text, fields);
    }
    state = entry.health.roundFailed();
  }
  entry.stats.state = entry.health.state();
  entry.stats.failuresInRow = entry.health.failuresInRow();
  // An empty string means there is no state event to tell. Otherwise the history is asked to
  // commit soon, without waiting for its batch.
  if (!state.empty()) {
    entry.controller->commitHistorySoon();
    entry.stats.stateEvent = state;
    Json::Value stateFields;
    stateFields["state"] = state;
    stateFields["failuresInRow"] = entry.health.failuresInRow();
    std::string text = state;
    if (state == "lost") {
      text += " after " + std::to_string(entry.health.failuresInRow()) + " failed rounds in a row";
    }
    emit(&entry, "state", text, stateFields);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied whole under the lock, so stats() does not see a half-updated round.
    published_[entry.index] = entry.stats;
  }
  if (roundEnded_) roundEnded_(*entry.controller, entry.stats);
}

}  // namespace smd::runtime
