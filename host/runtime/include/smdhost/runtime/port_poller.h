// One serial line and the devices on it, polled in turn on one thread.
//
// A round of a device: RefreshStatus sends the first command; the bytes that
// come back go to process() until it answers 0 (the round is complete) or -1
// (a bad frame or a non-zero RTN), or until no response came within the
// response timeout of the latest command (exchangeTimedOut). An abandoned
// round is tried again at the device's next poll; before that, whatever the
// line still sends within one response timeout is dropped, so that a late
// answer cannot pass for the next round's. Everything that touches a
// device, tasks posted from other threads included, runs on this thread,
// between rounds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "smdhost/framework/pmbus_protocol.h"
#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/line_health.h"
#include "smdhost/runtime/reference_controller.h"
#include "smdhost/runtime/serial_port.h"

namespace smd::runtime {

class PortPoller {
 public:
  struct Options {
    std::chrono::milliseconds responseTimeout{1000};
    unsigned lostAfter = 3;     // failed rounds in a row until a device counts as lost
    std::uint64_t rounds = 0;   // rounds per device before the poller ends; 0: no limit
    unsigned failureBurst = 3;  // failure messages before they are rate-limited
    std::chrono::milliseconds failureInterval{60000};
  };

  struct DeviceStats {
    std::uint32_t dataId = 0;
    std::uint64_t attempted = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    DeviceState state = DeviceState::kUnknown;
    std::string stateEvent;          // the last state told: ok, stale, lost, restored
    std::int64_t lastCompleted = 0;  // wall clock seconds; 0: none yet
    std::int64_t lastRound = 0;      // the last round that ended either way
    unsigned failuresInRow = 0;
    std::string lastFailure;  // why the last abandoned round was abandoned
    // Unfinished frames the line cut short with a new '~' (dropped as noise).
    std::uint64_t cutFrames = 0;
  };

  // Called on the polling thread after each round, completed or abandoned,
  // once its events are out (the status view follows the rounds so).
  using RoundEnded = std::function<void(ReferenceController& controller, const DeviceStats& stats)>;

  PortPoller(SerialPort::Settings line, Options options, EventLog& events);
  ~PortPoller();
  PortPoller(const PortPoller&) = delete;
  PortPoller& operator=(const PortPoller&) = delete;

  // Before start(). The device must be a PMBusProtocol; false otherwise.
  bool add(std::shared_ptr<SMDVDevice> device, std::shared_ptr<ReferenceController> controller,
           std::chrono::milliseconds interval);

  void start();  // runs run() on the poller's own thread
  void run();    // polls until stop or the round limit
  void requestStop();
  void join();
  bool finished() const;

  // Before start().
  void onRoundEnded(RoundEnded callback) { roundEnded_ = std::move(callback); }
  // Before start(): called on the polling thread once finished() is true.
  void onFinished(std::function<void()> callback) { onFinished_ = std::move(callback); }

  // Runs `task` on the polling thread before the next round.
  void post(std::function<void()> task);

  std::vector<DeviceStats> stats() const;
  const std::string& path() const { return port_.settings().path; }

 private:
  struct Entry {
    std::shared_ptr<SMDVDevice> device;
    PMBusProtocol* protocol = nullptr;
    std::shared_ptr<ReferenceController> controller;
    std::chrono::milliseconds interval{0};
    std::chrono::steady_clock::time_point due{};
    DeviceHealth health{3};
    RateLimiter limiter{3, std::chrono::milliseconds(60000)};
    DeviceStats stats;
    std::size_t index = 0;     // in published_
    std::uint64_t strays = 0;  // the device's stray responses, as last told
  };
  enum class Outcome { kCompleted, kFailed, kStopped };

  Outcome pollOnce(Entry& entry, std::string& reason);
  void drainLine();
  SerialPort::ReadResult readLine(std::uint8_t* buffer, std::size_t capacity,
                                  std::chrono::milliseconds timeout);
  enum class Woken { kDue, kTasks, kStop };
  Woken awaitRound(std::chrono::steady_clock::time_point due);
  void finishRound(Entry& entry, Outcome outcome, const std::string& reason);
  void runTasks();
  bool allDone() const;
  bool stopping() const;
  void emit(const Entry* entry, const char* kind, const std::string& text, Json::Value fields);

  SerialPort port_;
  Options options_;
  EventLog& events_;
  std::vector<Entry> entries_;
  RoundEnded roundEnded_;
  std::function<void()> onFinished_;
  std::thread thread_;
  // Readable once a stop is asked for: ends the poller's timed waits.
  int stopFd_ = -1;
  // Readable once a task is posted while the poller waits for the next
  // round: ends that wait, which is then one system call as well.
  int taskFd_ = -1;

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  // The poller is in the wait for its next round: a task posted then sets
  // taskFd_ (tasks posted during a round wait for its end, without a call).
  bool awaitingRound_ = false;
  // Set under the mutex, so that a wait on wake_ cannot miss it; read
  // without it, as the read loop asks at every wake-up.
  std::atomic<bool> stop_{false};
  bool finished_ = false;
  std::vector<DeviceStats> published_;
};

}  // namespace smd::runtime
