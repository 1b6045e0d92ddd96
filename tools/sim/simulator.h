// q816-sim: a Q816-305C2 controller on a serial line. It answers the
// eighteen commands of a poll round from a scenario, paced at the line speed
// so that a round takes its real time, and injects named faults on request.
// It runs as its own program on a tty, or inside another (smd-host
// --simulate, the end-to-end tests) on a pseudo-terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tools/sim/scenario.h"

namespace smd::framework::frame {
struct Frame;
}

namespace q816sim {

struct JournalEntry;

struct Options {
  int baud = 9600;                            // pacing: 10 bit times per byte (8N1)
  bool paced = true;                          // false: answer at once (soak tests)
  std::uint64_t seed = 1;                     // fault rates draw from this seed: runs repeat
  std::chrono::milliseconds lateDelay{1500};  // the "late" fault's delay
  int splitPieces = 3;                        // the "split" fault's writes …
  std::chrono::milliseconds splitPause{20};   // … and the pause between them
  std::size_t longExtra = 8;                  // surplus bytes of the "long" fault
  std::uint64_t rounds = 0;                   // serve() stops after this many rounds; 0: never
  bool keepJournal = true;                    // false: journal() stays empty (a long run)
  // Called on the serving thread with each entry as it is made.
  std::function<void(const JournalEntry&)> onJournal;
};

// One response as the simulator actually sent it (or chose not to send).
struct JournalEntry {
  std::uint64_t round = 0;  // counts rounds started by the 0x40/0x41 command
  int step = 0;             // 11 … 28, 0 for a command outside the round
  std::uint8_t group = 0;
  std::uint8_t command = 0;
  Fault fault = Fault::kNone;
  bool sent = false;                  // false for a lost response or a hang-up
  std::vector<std::uint8_t> payload;  // INFO bytes as sent; empty when not sent
  std::string wire;                   // the bytes written, SOI to EOI
};

// One JSON object on one line (no line end): {"round":1,"step":11,
// "group":64,"command":65,"fault":"none","sent":true,"payload":"0405…",
// "wire":"~2201…\r"}.
std::string journalLine(const JournalEntry& entry);

struct Stats {
  std::uint64_t rounds = 0;       // rounds started
  std::uint64_t commands = 0;     // frames for our address
  std::uint64_t responses = 0;    // frames written in full
  std::uint64_t faults = 0;       // responses a fault rule chose
  std::uint64_t badCommands = 0;  // frames that did not decode
  std::uint64_t hangups = 0;
};

class PtyLine;

class Simulator {
 public:
  Simulator(Scenario scenario, Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Serves one line on `fd` (a tty or a pty master, put in non-blocking
  // mode) until stop(), an error (lastError()), Options::rounds, or a
  // hang-up fault. Returns true on hang-up, so that the caller can reopen
  // the line. Served again after a hang-up, it stays silent until the next
  // round starts, which is all a line that cannot hang up can show of it.
  bool serve(int fd);
  // Serves the pty until stop(), an error or Options::rounds, renewing it
  // behind the same path after each hang-up fault.
  void serve(PtyLine& line);
  // Safe from another thread and from a signal handler.
  void stop();

  std::vector<JournalEntry> journal() const;
  // Waits until the journal holds at least `entries` entries; false on timeout.
  bool waitForJournal(std::size_t entries, std::chrono::milliseconds timeout) const;
  Stats stats() const;
  // Why the last serve() ended on an error; empty if it did not.
  std::string lastError() const;
  const Scenario& scenario() const { return scenario_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kServed, kHangup, kFailed };

  Outcome answer(int fd, const smd::framework::frame::Frame& command, Clock::time_point arrivedBy);
  Outcome reply(int fd, JournalEntry entry, std::uint8_t rtn, Fault fault,
                Clock::time_point arrivedBy);
  Fault chooseFault(int step);
  bool write(int fd, const std::string& bytes, Clock::time_point startAt, std::string& written);
  bool writeNow(int fd, const char* bytes, std::size_t count, std::string& written);
  bool waitUntil(Clock::time_point deadline) const;  // false once stopped
  Clock::duration wireTime(std::size_t bytes) const;
  void record(JournalEntry entry);
  void fail(const std::string& why);

  Scenario scenario_;
  Options options_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};  // stop() writes a byte, so waits end at once
  // Owned by the serving thread.
  std::mt19937_64 random_;
  std::uint64_t round_ = 0;
  bool silentRound_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable journalGrew_;
  std::vector<JournalEntry> journal_;
  std::size_t journalCount_ = 0;
  Stats stats_;
  std::string lastError_;
};

// A pseudo-terminal whose slave side is reached through a fixed path (a
// symbolic link), so that after a hang-up a new pair can stand behind the
// same name, as a USB adapter that comes back does. The line keeps a slave
// descriptor of its own, so that a host closing and reopening the path is
// no hang-up for the master, and sets the slave raw before anyone opens it.
class PtyLine {
 public:
  // Creates the pair and the link at `linkPath` (replacing a stale link,
  // never a file). Throws std::runtime_error naming the path, also when a
  // live line holds the link: each line holds `linkPath`.lock (its pid
  // inside) while it lives, and removes the link on leaving only while the
  // link still points at its own pair.
  explicit PtyLine(std::string linkPath);
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  int master() const { return master_.load(); }
  const std::string& path() const { return linkPath_; }
  // The slave device the link points to, /dev/pts/N. A hang-up renews it on
  // the serving thread while others may ask, so it is handed out as a copy.
  std::string slavePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slavePath_;
  }
  // Opens a new pair, points the link at it, then closes the old one: a
  // host that sees the hang-up finds the new line behind the path at once.
  void hangUpAndRenew();
  // Waits until the slave side has read everything written to the master;
  // false on timeout. For a clean exit after the last response.
  bool waitUntilRead(std::chrono::milliseconds timeout) const;

 private:
  void open();
  void releaseLock();

  std::string linkPath_;
  int lock_ = -1;
  mutable std::mutex mutex_;
  std::string slavePath_;
  std::atomic<int> master_{-1};
  int slave_ = -1;
};

}  // namespace q816sim
