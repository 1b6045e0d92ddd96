// What a running host shows on request, as `upsc` does for a UPS: per
// device its state, when its last round completed, its named values with
// units, its active alarms and threshold alarms; plus sections that other
// parts of the host publish (a broker connection, say), each a JSON object
// under its own name.
//
// The host keeps it in a StatusBoard, which writes it as one JSON file (one
// line, no indentation), replaced in one rename, so that a reader finds the
// old or the new status and never half of one. A board with a write
// interval writes a device's new state or alarms at the next writeIfDue()
// and other changes (values, counts) at most once per interval; one
// without writes every change at once. The members, on several lines here:
//
//   {"host": {"pid": 812, "started": 1766050000, "written": 1766050123,
//             "config": "/etc/smd-host/site.json", "stopped": 0},
//    "devices": [{"dataId": 1001, "type": "q816_305c2", "port": "/dev/ttyUSB0",
//                 "state": "ok", "lastGoodRound": 1766050121, "lastRound": 1766050121,
//                 "completed": 24, "abandoned": 1, "failuresInRow": 0, "lastFailure": "",
//                 "values": [{"key": "dcVoltage", "name": "直流电压", "unit": "V",
//                             "value": 53.5}],
//                 "alarms": [{"kind": "alarm", "id": "0418301003", "name": "门禁告警",
//                             "level": 2, "text": "门禁告警", "since": 1766050101}]}],
//    "sections": {"mqtt": {"connected": true, "outbox": 0}}}
//
// Times are seconds since 1970; the reader works out the ages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

namespace smd::runtime {

struct StatusValue {
  std::string key;   // member of the device's signal object
  std::string name;  // as people call it; the key when none is configured
  std::string unit;  // may be empty
  double value = 0.0;
};

struct StatusAlarm {
  std::string kind;  // "alarm": the device's verdict; "threshold": the host's own rule
  std::string id;    // the alarm id; for a threshold the signal id it judges
  std::string name;
  int level = 0;
  std::string text;  // the device's own text, byte for byte; for a threshold the host's
  bool hasValue = false;
  double value = 0.0;
  std::string unit;
  std::int64_t since = 0;  // raised at, seconds since 1970
};

struct DeviceStatus {
  std::uint32_t dataId = 0;
  std::string type;
  std::string port;
  std::string state = "unknown";   // ok, stale, lost, restored; unknown before any round ends
  std::int64_t lastGoodRound = 0;  // 0: none yet
  std::int64_t lastRound = 0;      // the last round that ended, completed or abandoned
  std::uint64_t completed = 0;
  std::uint64_t abandoned = 0;
  unsigned failuresInRow = 0;
  std::string lastFailure;  // why the last abandoned round was abandoned
  std::vector<StatusValue> values;
  std::vector<StatusAlarm> alarms;
};

struct HostStatus {
  long pid = 0;
  std::int64_t started = 0;
  std::int64_t written = 0;
  std::int64_t stopped = 0;  // 0 while the host runs
  std::string config;
  std::vector<DeviceStatus> devices;
  std::map<std::string, Json::Value> sections;
};

Json::Value statusJson(const HostStatus& status);
// The status file's text: statusJson's members on one line, and a newline.
std::string statusFileText(const HostStatus& status);
// False with `error` naming the member at fault.
bool parseStatus(const Json::Value& json, HostStatus& status, std::string& error);

// The readable form, ages worked out against `now`:
//
//   smd-host pid 812, started 2026-12-18 09:40:00, status written 3 s ago
//   device 1001 (q816_305c2 on /dev/ttyUSB0): ok, last good round 2 s ago, 24 completed, 1
//   abandoned
//     dcVoltage      直流电压     53.5 V
//     alarm     门禁告警 [0418301003] level 2 since 09:41:41 (22 s)
//   mqtt: connected true, outbox 0
//
// `running` false (the pid is gone) says so in the heading.
std::string statusText(const HostStatus& status, std::int64_t now, bool running = true);

// "3 s", "4 min 5 s", "2 h 3 min", "3 d 4 h".
std::string ageText(std::int64_t seconds);

// Holds the status of a running host and writes it to its file. Safe from
// any thread; what is written is always the whole status.
class StatusBoard {
 public:
  // `path` empty: kept in memory only. `interval` zero: every change is
  // written at once, by the thread that makes it. Above zero: changes are
  // only noted, and writeIfDue() (the host's supervising thread calls it a
  // few times a second) writes them; a device whose state or alarms changed
  // at once, other changes once `interval` has passed since the last write.
  // So a round costs its polling thread no file write, and the file is
  // written no more often with 64 devices than with one.
  explicit StatusBoard(std::string path,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(0));

  void setHost(long pid, std::int64_t started, const std::string& config);
  void addDevice(const DeviceStatus& device);
  // Changes the device's entry under the lock, then writes the file (see
  // the interval above).
  // True when the change is one to write at once (a state or the alarms).
  bool updateDevice(std::uint32_t dataId, const std::function<void(DeviceStatus&)>& change);
  // Puts (or replaces) a section of another part of the host, then writes
  // (as a change of state: at the next writeIfDue()).
  void setSection(const std::string& name, const Json::Value& section);
  // Marks the host stopped and writes a last time, at once.
  void markStopped(std::int64_t when);
  // Writes what changed since the last write, when it is due; true when it
  // wrote (lastError() tells whether that worked).
  bool writeIfDue();

  HostStatus snapshot() const;
  const std::string& path() const { return path_; }
  // The error of the last write that failed, empty after one that worked.
  std::string lastError() const;

  // Writes the status now; false with lastError() set.
  bool write();

 private:
  bool writeLocked();

  std::string path_;
  // The temporary file beside it, named by the process at the first write
  // (a system call less at every write after it).
  std::string temporary_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  HostStatus status_;
  std::string lastError_;
  bool changed_ = false;  // something not yet written
  bool urgent_ = false;   // a state, alarm or section not yet written
  std::chrono::steady_clock::time_point lastWrite_{};
};

// Reads a status file; false with `error` naming the file.
bool readStatusFile(const std::string& path, HostStatus& status, std::string& error);

}  // namespace smd::runtime
