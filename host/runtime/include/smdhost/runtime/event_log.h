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

class EventLog {
 public:
  enum class Format { kText, kJson };

  // Writes to `out`, which must outlive the log.
  EventLog(std::ostream& out, Format format);

  // From now on writes to a file, created or truncated. False with `error`
  // set when it cannot be opened; the output is then unchanged.
  bool redirectToFile(const std::string& path, std::string& error);

  // Text:  2026-03-07 09:04:05 1001 alarm raised 门禁告警 [0406101001] level 2
  // JSON:  {"time":1709802245,"event":"alarm","dataId":1001,"state":"raised",...}
  // Safe from any thread; every line is flushed at once.
  void emit(const Event& event);

  Format format() const { return format_; }

  // Also hands every event, with its time, to `listener` (for instance the
  // MQTT publisher), on the emitting thread. Set it before any thread emits.
  using Listener = std::function<void(const Event&, std::time_t)>;
  void setListener(Listener listener) { listener_ = std::move(listener); }

 private:
  std::unique_ptr<std::ofstream> file_;
  std::ostream* out_;
  Format format_;
  std::mutex mutex_;
  Listener listener_;
};

// "%g" of a value, for readable lines.
std::string shortNumber(double value);

}  // namespace smd::runtime
