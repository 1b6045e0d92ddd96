// What the reference host tells its user: alarms raised and cleared, analog
// reports, batches, history rows, device states, line failures and, with
// tracing on, every frame. One event per line, readable or as a JSON object.
// The output is the host's own: the plug-in's diagnostics go to standard
// output and never through here.
#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include <json/value.h>

namespace smd::runtime {

struct Event {
  std::string kind;                       // "alarm", "analog", "threshold", "batch", "history", ...
  std::uint32_t dataId = 0;               // the device it is about
  bool aboutDevice = true;                // false: about the host itself (no data id)
  std::string text;                       // the readable line after time, data id and kind
  Json::Value fields{Json::objectValue};  // the JSON line's own members
};

// How much a log tells. kQuiet: start and stop, device states, alarms and
// thresholds, failures, warnings, control requests and reloads; kVerbose
// adds analog reports, batches and history rows; kTrace adds every frame.
enum class Verbosity { kQuiet = 0, kVerbose = 1, kTrace = 2 };

// The verbosity from which an event of `kind` is told.
Verbosity verbosityOf(const std::string& kind);
// Its syslog priority (3 error … 7 debug), for the journal: failures are
// errors; warnings, raised alarms, stale and lost devices warnings; cleared
// alarms, states back to good, start, stop, reload and control notices;
// analog, batch and history info; traces debug.
int priorityOf(const Event& event);

class EventLog {
 public:
  enum class Format { kText, kJson };

  // Writes to `out`, which must outlive the log.
  EventLog(std::ostream& out, Format format, Verbosity verbosity = Verbosity::kTrace);

  // From now on appends to a file, created if need be. False with `error`
  // set when it cannot be opened; the output is then unchanged.
  bool redirectToFile(const std::string& path, std::string& error);
  // Opens the file again by its name (after a log rotation moved it); the
  // old one stays in use when that fails. True without a file.
  bool reopen(std::string& error);

  // Each line starts with "<N>", its syslog priority, which the journal
  // takes as the line's priority and strips.
  void setPriorityPrefixes(bool on) { prefixes_ = on; }

  // Text:  2026-03-07 09:04:05 1001 alarm raised 门禁告警 [0406101001] level 2
  // JSON:  {"time":1709802245,"event":"alarm","dataId":1001,"state":"raised",...}
  // Events above the log's verbosity are not written (the listener still
  // gets them). Safe from any thread;
  // every line is flushed at once.
  void emit(const Event& event);
  // Whether an event of `kind` would be written; whether anyone takes it.
  bool tells(const std::string& kind) const { return verbosityOf(kind) <= verbosity_; }
  bool wants(const std::string& kind) const { return tells(kind) || listener_ != nullptr; }

  Format format() const { return format_; }

  // Also hands every event, with its time, to `listener` (for instance the
  // MQTT publisher), on the emitting thread. Set it before any thread emits.
  using Listener = std::function<void(const Event&, std::time_t)>;
  void setListener(Listener listener) { listener_ = std::move(listener); }

 private:
  std::unique_ptr<std::ofstream> file_;
  std::string path_;
  std::ostream* out_;
  Format format_;
  Verbosity verbosity_;
  bool prefixes_ = false;
  std::mutex mutex_;
  Listener listener_;
};

// Numbers as people read them: the shortest text that reads back as the
// same value, so a float 229.8 is "229.8", not 229.800003.
std::string shortNumber(double value);
std::string shortNumber(float value);
// A float as the double its shortest text names (229.8f gives 229.8), for
// JSON members that must show no float noise.
double plainNumber(float value);

// Whether standard error is the systemd journal's stream (JOURNAL_STREAM
// names its device and inode).
bool standardErrorIsJournal();

}  // namespace smd::runtime
