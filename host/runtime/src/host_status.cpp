/*
 * Keeps a host's status in memory and moves it between a struct, JSON and lines for a terminal. On
 * the writing side, updates go to a mutex-guarded board; writeLocked turns its state into text
 * with statusFileText and renames the result into place. On the reading side, readStatusFile
 * parses that text and hands the tree to parseStatus, and statusText lays a status out for people.
 * statusJson builds the same members as a tree, so a member added or renamed has to change there,
 * in the text writer and in parseStatus alike.
 */
#include "smdhost/runtime/host_status.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include "smdhost/framework/clock.h"
#include "smdhost/runtime/event_log.h"

namespace smd::runtime {

namespace {

Json::Value valueJson(const StatusValue& value) {
  Json::Value out;
  out["key"] = value.key;
  out["name"] = value.name;
  out["unit"] = value.unit;
  out["value"] = value.value;
  return out;
}

Json::Value alarmJson(const StatusAlarm& alarm) {
  Json::Value out;
  out["kind"] = alarm.kind;
  out["id"] = alarm.id;
  out["name"] = alarm.name;
  out["level"] = alarm.level;
  out["text"] = alarm.text;
  // Without a reading, both members are left out rather than written as zero: parseStatus sets
  // hasValue from the presence of "value".
  if (alarm.hasValue) {
    out["value"] = alarm.value;
    out["unit"] = alarm.unit;
  }
  out["since"] = static_cast<Json::Int64>(alarm.since);
  return out;
}

Json::Value deviceJson(const DeviceStatus& device) {
  Json::Value out;
  out["dataId"] = static_cast<Json::UInt>(device.dataId);
  out["type"] = device.type;
  out["port"] = device.port;
  out["state"] = device.state;
  out["lastGoodRound"] = static_cast<Json::Int64>(device.lastGoodRound);
  out["lastRound"] = static_cast<Json::Int64>(device.lastRound);
  out["completed"] = static_cast<Json::UInt64>(device.completed);
  out["abandoned"] = static_cast<Json::UInt64>(device.abandoned);
  out["failuresInRow"] = device.failuresInRow;
  out["lastFailure"] = device.lastFailure;
  // Set to an array up front, so that a device without values gives [] and not null.
  out["values"] = Json::Value(Json::arrayValue);
  for (const StatusValue& value : device.values) out["values"].append(valueJson(value));
  out["alarms"] = Json::Value(Json::arrayValue);
  for (const StatusAlarm& alarm : device.alarms) out["alarms"].append(alarmJson(alarm));
  return out;
}

// Reads members of one object, remembering the first that is of the wrong
// kind, so that a parse names what is wrong.
class Members {
 public:
  // Keeps references to the object and to the error string, so both must outlive the reader.
  // Readers made with the same error string share it, and the first failure among them wins.
  Members(const Json::Value& object, std::string where, std::string& error)
      : object_(object), where_(std::move(where)), error_(error) {
    if (!object_.isObject()) fail("", "must be an object");
  }

  std::string text(const char* name) {
    const Json::Value& member = object_.isObject() ? object_[name] : Json::Value::null;
    // An absent member and an explicit null look the same here and give the default, so a file
    // lacking a member still parses.
    if (member.isNull()) return {};
    if (!member.isString()) fail(name, "must be a string");
    return member.isString() ? member.asString() : std::string();
  }
  double number(const char* name) {
    const Json::Value& member = object_.isObject() ? object_[name] : Json::Value::null;
    // putNumber writes a number that is not finite as null, so such a value comes back as 0.0.
    if (member.isNull()) return 0.0;
    if (!member.isNumeric()) {
      fail(name, "must be a number");
      return 0.0;
    }
    return member.asDouble();
  }
  std::int64_t integer(const char* name) {
    const Json::Value& member = object_.isObject() ? object_[name] : Json::Value::null;
    if (member.isNull()) return 0;
    if (!member.isInt64()) {
      fail(name, "must be a whole number");
      return 0;
    }
    return member.asInt64();
  }
  const Json::Value& array(const char* name) {
    const Json::Value& member = object_.isObject() ? object_[name] : Json::Value::null;
    if (!member.isNull() && !member.isArray()) fail(name, "must be an array");
    // The fallback is a member and not a local, because the caller gets a reference; it is valid
    // only as long as this reader lives.
    return member.isArray() ? member : empty_;
  }
  bool ok() const { return error_.empty(); }

 private:
  void fail(const char* name, const char* what) {
    if (!error_.empty()) return;
    // For example, where "devices[2].values[0]" and name "unit" give "devices[2].values[0].unit:
    // must be a string"; an empty name blames the object itself and adds no dot.
    error_ = where_ + (*name != '\0' ? std::string(".") + name : std::string()) + ": " + what;
  }

  const Json::Value& object_;
  std::string where_;
  std::string& error_;
  Json::Value empty_{Json::arrayValue};
};

std::string localStamp(std::int64_t when, const char* format) {
  const std::time_t time = static_cast<std::time_t>(when);
  std::tm local{};
  // The "?" is what gets shown when the time cannot be converted to local time.
  char text[32] = "?";
  if (localtime_r(&time, &local) != nullptr) std::strftime(text, sizeof text, format, &local);
  return text;
}

// Columns on a terminal: East Asian characters take two, UTF-8
// continuation bytes none.
std::size_t columns(const std::string& text) {
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0xF0) {
      shown += 2;
    } else if (c >= 0xE0 && i + 1 < text.size()) {
      // The first two bytes of a three-byte character are enough to tell its range, as the last
      // one adds only the low six bits. U+6E29 (E6 B8 A9) gives 0x6E00 and takes two columns; the
      // euro sign (E2 82 AC) gives 0x2080 and takes one.
      const unsigned point =
          ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6);
      shown += point >= 0x2E80 && point < 0xFF00 ? 2 : 1;
    } else {
      shown += 1;
    }
  }
  return shown;
}

std::string padded(const std::string& text, std::size_t width) {
  const std::size_t shown = columns(text);
  // Text that fills or exceeds the width still gets one space, so it cannot run into the next
  // column.
  return shown >= width ? text + " " : text + std::string(width - shown, ' ');
}

std::string sectionText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isBool()) return value.asBool() ? "true" : "false";
  // JsonCpp also counts a real without a fraction as integral, so 3.0 prints as 3. The unsigned
  // form is tried first, for values above the signed range; negative ones take the other branch.
  if (value.isIntegral())
    return value.isUInt64() ? std::to_string(value.asUInt64()) : std::to_string(value.asInt64());
  if (value.isDouble()) return shortNumber(value.asDouble());
  if (value.isNull()) return "-";
  // Arrays and objects nested in a section end up here and are written on one line, with no
  // indentation.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

Json::Value statusJson(const HostStatus& status) {
  Json::Value out;
  Json::Value& host = out["host"];
  host["pid"] = static_cast<Json::Int64>(status.pid);
  host["started"] = static_cast<Json::Int64>(status.started);
  host["written"] = static_cast<Json::Int64>(status.written);
  host["stopped"] = static_cast<Json::Int64>(status.stopped);
  host["config"] = status.config;
  out["devices"] = Json::Value(Json::arrayValue);
  for (const DeviceStatus& device : status.devices) out["devices"].append(deviceJson(device));
  out["sections"] = Json::Value(Json::objectValue);
  for (const auto& [name, section] : status.sections) out["sections"][name] = section;
  return out;
}

// Fills a local status and moves it out only at the end, so on failure the caller's status is
// untouched and error names the first bad member. A missing "host" is an error, while missing
// devices or sections are simply empty.
bool parseStatus(const Json::Value& json, HostStatus& status, std::string& error) {
  error.clear();
  HostStatus read;
  Members root(json, "status", error);
  // When json is not an object, root has already recorded that, and the second complaint made here
  // is dropped.
  Members host(json.isObject() ? json["host"] : Json::Value::null, "host", error);
  read.pid = static_cast<long>(host.integer("pid"));
  read.started = host.integer("started");
  read.written = host.integer("written");
  read.stopped = host.integer("stopped");
  read.config = host.text("config");
  const Json::Value& devices = root.array("devices");
  // Checking error in the loop condition stops at the first bad entry instead of reading on
  // through the rest.
  for (Json::ArrayIndex i = 0; i < devices.size() && error.empty(); ++i) {
    const std::string where = "devices[" + std::to_string(i) + "]";
    Members member(devices[i], where, error);
    DeviceStatus device;
    device.dataId = static_cast<std::uint32_t>(member.integer("dataId"));
    device.type = member.text("type");
    device.port = member.text("port");
    device.state = member.text("state");
    device.lastGoodRound = member.integer("lastGoodRound");
    device.lastRound = member.integer("lastRound");
    device.completed = static_cast<std::uint64_t>(member.integer("completed"));
    device.abandoned = static_cast<std::uint64_t>(member.integer("abandoned"));
    device.failuresInRow = static_cast<unsigned>(member.integer("failuresInRow"));
    device.lastFailure = member.text("lastFailure");
    const Json::Value& values = member.array("values");
    for (Json::ArrayIndex v = 0; v < values.size() && error.empty(); ++v) {
      Members item(values[v], where + ".values[" + std::to_string(v) + "]", error);
      StatusValue value;
      value.key = item.text("key");
      value.name = item.text("name");
      value.unit = item.text("unit");
      value.value = item.number("value");
      device.values.push_back(value);
    }
    const Json::Value& alarms = member.array("alarms");
    for (Json::ArrayIndex a = 0; a < alarms.size() && error.empty(); ++a) {
      Members item(alarms[a], where + ".alarms[" + std::to_string(a) + "]", error);
      StatusAlarm alarm;
      alarm.kind = item.text("kind");
      alarm.id = item.text("id");
      alarm.name = item.text("name");
      alarm.level = static_cast<int>(item.integer("level"));
      alarm.text = item.text("text");
      // Asks for presence, not for a number: a value written as null still counts as there, and
      // reads as 0.0.
      alarm.hasValue = alarms[a].isObject() && alarms[a].isMember("value");
      alarm.value = item.number("value");
      alarm.unit = item.text("unit");
      alarm.since = item.integer("since");
      device.alarms.push_back(alarm);
    }
    read.devices.push_back(std::move(device));
  }
  const Json::Value& sections = json.isObject() ? json["sections"] : Json::Value::null;
  if (error.empty() && !sections.isNull() && !sections.isObject()) {
    error = "sections: must be an object";
  }
  if (sections.isObject()) {
    for (const std::string& name : sections.getMemberNames()) read.sections[name] = sections[name];
  }
  if (!error.empty()) return false;
  status = std::move(read);
  return true;
}

// Shows the two largest units and cuts off the rest: 93784 seconds are 1563 minutes, 26 hours and
// 1 day, giving "1 d 2 h"; 3725 seconds give "1 h 2 min".
std::string ageText(std::int64_t seconds) {
  // A time slightly ahead of now, as after a clock adjustment, shows as "0 s" and not as a
  // negative age.
  if (seconds < 0) seconds = 0;
  const std::int64_t minutes = seconds / 60;
  const std::int64_t hours = minutes / 60;
  const std::int64_t days = hours / 24;
  if (days > 0) return std::to_string(days) + " d " + std::to_string(hours % 24) + " h";
  if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds) + " s";
}

// Times are in seconds, and now is passed in so that the ages in one text are measured from the
// same moment. A recorded stop takes precedence over running, which matters only while stopped is
// zero.
std::string statusText(const HostStatus& status, std::int64_t now, bool running) {
  std::ostringstream out;
  out << "smd-host pid " << status.pid << ", started "
      << localStamp(status.started, "%Y-%m-%d %H:%M:%S");
  if (status.stopped != 0) {
    out << ", stopped " << localStamp(status.stopped, "%Y-%m-%d %H:%M:%S") << " ("
        << ageText(now - status.stopped) << " ago)";
  } else if (!running) {
    out << ", not running (status written " << ageText(now - status.written) << " ago)";
  } else {
    out << ", status written " << ageText(now - status.written) << " ago";
  }
  out << '\n';
  for (const DeviceStatus& device : status.devices) {
    out << "device " << device.dataId << " (" << device.type << " on " << device.port
        << "): " << device.state;
    // Zero stands for no good round so far; taken as a time it would print an age of decades.
    if (device.lastGoodRound != 0) {
      out << ", last good round " << ageText(now - device.lastGoodRound) << " ago";
    } else {
      out << ", no good round yet";
    }
    out << ", " << device.completed << " completed, " << device.abandoned << " abandoned";
    if (device.failuresInRow > 0) {
      out << ", " << device.failuresInRow << " failed in a row: " << device.lastFailure;
    }
    out << '\n';
    // Widths are measured over the device's values before any is printed, with two columns of gap
    // added, so that the numbers line up.
    std::size_t keyWidth = 0;
    std::size_t nameWidth = 0;
    for (const StatusValue& value : device.values) {
      keyWidth = std::max(keyWidth, columns(value.key) + 2);
      // Only names that differ from their key count. If there are none, the width stays 0 and the
      // name column is dropped; otherwise rows whose name equals the key get blanks there.
      if (value.name != value.key) nameWidth = std::max(nameWidth, columns(value.name) + 2);
    }
    for (const StatusValue& value : device.values) {
      std::string line = "  " + padded(value.key, keyWidth);
      if (nameWidth > 0) line += padded(value.name != value.key ? value.name : "", nameWidth);
      line += shortNumber(value.value);
      if (!value.unit.empty()) line += " " + value.unit;
      out << line << '\n';
    }
    if (device.alarms.empty()) out << "  no active alarm\n";
    for (const StatusAlarm& alarm : device.alarms) {
      out << "  " << padded(alarm.kind, 10) << alarm.name << " [" << alarm.id << "] level "
          << alarm.level;
      if (alarm.hasValue) {
        out << " value " << shortNumber(alarm.value) << (alarm.unit.empty() ? "" : " ")
            << alarm.unit;
      }
      // A text that merely repeats the name is not printed twice.
      if (!alarm.text.empty() && alarm.text != alarm.name) out << " " << alarm.text;
      out << " since " << localStamp(alarm.since, "%H:%M:%S") << " (" << ageText(now - alarm.since)
          << ")\n";
    }
  }
  for (const auto& [name, section] : status.sections) {
    out << name << ":";
    if (section.isObject()) {
      // The first member follows the colon after a space and later ones follow a comma, as in
      // "name: a 1, b 2".
      const char* separator = " ";
      for (const std::string& member : section.getMemberNames()) {
        out << separator << member << " " << sectionText(section[member]);
        separator = ", ";
      }
    } else {
      out << " " << sectionText(section);
    }
    out << '\n';
  }
  return out.str();
}

StatusBoard::StatusBoard(std::string path, std::chrono::milliseconds interval)
    : path_(std::move(path)), interval_(interval) {}

// Stores the values without marking the board changed, so on its own this makes nothing due; they
// go out with whichever write comes next.
void StatusBoard::setHost(long pid, std::int64_t started, const std::string& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.pid = pid;
  status_.started = started;
  status_.config = config;
}

void StatusBoard::addDevice(const DeviceStatus& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.devices.push_back(device);
}

namespace {

// What a reader looks for first: the state and which alarms are raised.
// Values, counts and times move every round.
bool sameStateAndAlarms(const DeviceStatus& before, const DeviceStatus& after) {
  // Alarms are compared position by position, so the same alarms in another order count as a
  // change. Comparing since catches an alarm that was cleared and raised again between two
  // updates.
  if (before.state != after.state || before.alarms.size() != after.alarms.size()) return false;
  for (std::size_t i = 0; i < before.alarms.size(); ++i) {
    const StatusAlarm& a = before.alarms[i];
    const StatusAlarm& b = after.alarms[i];
    if (a.kind != b.kind || a.id != b.id || a.level != b.level || a.since != b.since) return false;
  }
  return true;
}

}  // namespace

bool StatusBoard::updateDevice(std::uint32_t dataId,
                               const std::function<void(DeviceStatus&)>& change) {
  // The callback runs with mutex_ held, so it must not call back into this board: the mutex is not
  // recursive and the call would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  bool urgent = false;
  for (DeviceStatus& device : status_.devices) {
    if (device.dataId != dataId) continue;
    // With a zero interval the write below happens regardless, so the comparison and its copies
    // are skipped, and the method returns false even if an alarm changed.
    if (interval_.count() == 0) {
      change(device);
      continue;
    }
    // Just the two members that sameStateAndAlarms looks at are copied, which spares copying the
    // values on each update.
    DeviceStatus before;
    before.state = device.state;
    before.alarms = device.alarms;
    change(device);
    urgent = urgent || !sameStateAndAlarms(before, device);
  }
  // Urgency adds up over updates and over devices until a write clears it, so a later quiet update
  // cannot cancel an earlier alarm.
  urgent_ = urgent_ || urgent;
  changed_ = true;
  if (interval_.count() == 0) writeLocked();
  return urgent;
}

// Sections skip the comparison that device updates get: each call makes the next writeIfDue write
// without waiting for the interval, even when the section is the same as before.
void StatusBoard::setSection(const std::string& name, const Json::Value& section) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.sections[name] = section;
  changed_ = true;
  urgent_ = true;
  if (interval_.count() == 0) writeLocked();
}

void StatusBoard::markStopped(std::int64_t when) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.stopped = when;
  // Written at once, whatever the interval, so the stop reaches the file without another
  // writeIfDue call.
  writeLocked();
}

// Meant to be called repeatedly: nothing changed means no write, an urgent change is written now,
// and other changes wait until the interval since the last write has passed. True says that a
// write was attempted; lastError tells how it went.
bool StatusBoard::writeIfDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!changed_) return false;
  if (!urgent_ && std::chrono::steady_clock::now() - lastWrite_ < interval_) return false;
  writeLocked();
  return true;
}

HostStatus StatusBoard::snapshot() const {
  // Returns a copy made under the lock, so the caller can go through it while updates continue.
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::string StatusBoard::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

bool StatusBoard::write() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeLocked();
}

namespace {

// Declared ahead because putString uses it before its definition.
void escape(std::string& out, char c);

// The status file's text, put together by hand: building it as a
// Json::Value tree and writing that out cost hundreds of thousands of
// instructions per device. The same members, read back by parseStatus; a
// section (another part's own object) goes through the JSON writer.
void putString(std::string& out, const std::string& text) {
  out.push_back('"');
  // Runs that need no escape (UTF-8 among them) go in whole.
  const auto plain = [](char c) {
    // The cast matters where char is signed: UTF-8 bytes would be negative there, compare below
    // 0x20 and be escaped one by one.
    return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  };
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = from;
    while (to < text.size() && plain(text[to])) ++to;
    out.append(text, from, to - from);
    if (to == text.size()) break;
    escape(out, text[to]);
    from = to + 1;
  }
  out.push_back('"');
}

// One character that JSON writes escaped: a quote, a backslash or a
// control character.
void escape(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
}

// Fifteen significant digits, as the JSON writer put them; a number that
// is not finite has no JSON form and is written as null.
void putNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // As printf's %.15g, without its cost.
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15).ptr;
  out.append(text, static_cast<std::size_t>(end - text));
  // Still a number with a fraction to a reader: 50.0, not 50.
  if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e'; }) == end) out += ".0";
}

// The name goes in unescaped, which holds for the plain literals passed here; section names come
// from outside and go through putString instead.
void putMember(std::string& out, const char* name) {
  out.push_back('"');
  out += name;
  out += "\":";
}

// Members written with their comma after them; closeBracket puts the
// bracket in place of the last one.
void textField(std::string& out, const char* name, const std::string& value) {
  putMember(out, name);
  putString(out, value);
  out += ',';
}

template <typename Integer>
void integerField(std::string& out, const char* name, Integer value) {
  putMember(out, name);
  out += std::to_string(value);
  out += ',';
}

void numberField(std::string& out, const char* name, double value) {
  putMember(out, name);
  putNumber(out, value);
  out += ',';
}

void closeBracket(std::string& out, char bracket) {
  // After a member, {"a":1, becomes {"a":1}; after a bare opening bracket there is no comma to
  // replace, so the bracket is appended and an empty list gives []. The text must not be empty,
  // since back() needs a character.
  if (out.back() == ',') {
    out.back() = bracket;
  } else {
    out += bracket;
  }
}

void putDevice(std::string& out, const DeviceStatus& device) {
  out += '{';
  integerField(out, "dataId", device.dataId);
  textField(out, "type", device.type);
  textField(out, "port", device.port);
  textField(out, "state", device.state);
  integerField(out, "lastGoodRound", device.lastGoodRound);
  integerField(out, "lastRound", device.lastRound);
  integerField(out, "completed", device.completed);
  integerField(out, "abandoned", device.abandoned);
  integerField(out, "failuresInRow", device.failuresInRow);
  textField(out, "lastFailure", device.lastFailure);
  putMember(out, "values");
  out += '[';
  for (const StatusValue& value : device.values) {
    out += '{';
    textField(out, "key", value.key);
    textField(out, "name", value.name);
    textField(out, "unit", value.unit);
    numberField(out, "value", value.value);
    closeBracket(out, '}');
    // Elements carry a trailing comma just as fields do, so the closing bracket of the list can
    // replace the last one.
    out += ',';
  }
  closeBracket(out, ']');
  out += ',';
  putMember(out, "alarms");
  out += '[';
  for (const StatusAlarm& alarm : device.alarms) {
    out += '{';
    textField(out, "kind", alarm.kind);
    textField(out, "id", alarm.id);
    textField(out, "name", alarm.name);
    integerField(out, "level", alarm.level);
    textField(out, "text", alarm.text);
    // The same condition as in alarmJson, so that hasValue survives being written and read back.
    if (alarm.hasValue) {
      numberField(out, "value", alarm.value);
      textField(out, "unit", alarm.unit);
    }
    integerField(out, "since", alarm.since);
    closeBracket(out, '}');
    out += ',';
  }
  closeBracket(out, ']');
  out += '}';
}

}  // namespace

std::string statusFileText(const HostStatus& status) {
  std::string out;
  // Only an estimate to save reallocations, 3584 bytes for three devices; longer text still grows
  // the string.
  out.reserve(512 + 1024 * status.devices.size());
  out += '{';
  putMember(out, "host");
  out += '{';
  integerField(out, "pid", status.pid);
  integerField(out, "started", status.started);
  integerField(out, "written", status.written);
  integerField(out, "stopped", status.stopped);
  textField(out, "config", status.config);
  closeBracket(out, '}');
  out += ',';
  putMember(out, "devices");
  out += '[';
  for (const DeviceStatus& device : status.devices) {
    putDevice(out, device);
    out += ',';
  }
  closeBracket(out, ']');
  out += ',';
  putMember(out, "sections");
  out += '{';
  // The writer settings are built only if some section needs them.
  if (!status.sections.empty()) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Matches the fifteen digits that putNumber uses, so numbers in sections have the same
    // precision as device values.
    builder["precision"] = 15;
    for (const auto& [name, section] : status.sections) {
      putString(out, name);
      out += ':';
      out += Json::writeString(builder, section);
      out += ',';
    }
  }
  closeBracket(out, '}');
  out += "}\n";
  return out;
}

// A temporary file beside the status file, renamed over it: readers see
// the old status or the new one, whole.
bool StatusBoard::writeLocked() {
  // The caller must hold mutex_, as the public methods here do. It stays held through the file
  // operations, so updates and snapshots wait for the disk.
  changed_ = false;
  urgent_ = false;
  // The steady clock keeps the interval right when the wall clock is set; the time put in the file
  // comes from the wall clock, since readers compute ages from it.
  lastWrite_ = std::chrono::steady_clock::now();
  // With no path the board lives in memory only, and that counts as success.
  if (path_.empty()) return true;
  // Set before the text is built, so that the file carries the time of its own writing.
  status_.written = static_cast<std::int64_t>(framework::wallNow());
  const std::string text = statusFileText(status_);
  // Built once and then reused. Being beside the target keeps the rename within one directory, and
  // the process id keeps two processes from writing to the same temporary file.
  if (temporary_.empty()) temporary_ = path_ + ".tmp." + std::to_string(::getpid());
  const std::string& temporary = temporary_;
  int failure = 0;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) failure = errno;
  std::size_t done = 0;
  while (failure == 0 && done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is repeated from the same offset. A short write advances done, and the
    // loop sends the rest.
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EIO stands in for it; otherwise the loop could spin
    // forever.
    if (wrote <= 0) failure = wrote < 0 ? errno : EIO;
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
  }
  // The descriptor is closed whether or not writing failed, but an earlier error is kept. A
  // failing close also counts, since it can report data that was not stored, and it prevents the
  // rename.
  if (fd >= 0 && ::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) failure = errno;
  if (failure != 0) {
    lastError_ = "status file '" + path_ + "': " + std::strerror(failure);
    // Removes the leftover after a failed write, close or rename; the previous status file stays
    // as it was. If the open failed, there is nothing to remove.
    if (fd >= 0) ::unlink(temporary.c_str());
    return false;
  }
  lastError_.clear();
  return true;
}

// On failure, status keeps its old content and error holds one message that starts with the path.
bool readStatusFile(const std::string& path, HostStatus& status, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "status file '" + path + "': " + std::strerror(errno) +
            " (is smd-host running, and with this status file?)";
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::Value json;
  std::string parseErrors;
  if (!Json::parseFromStream(builder, in, &json, &parseErrors)) {
    // Only the first line of the parser's report is kept; without a line break, find gives npos
    // and substr takes it all.
    const auto end = parseErrors.find('\n');
    error = "status file '" + path + "': not a status: " + parseErrors.substr(0, end);
    return false;
  }
  std::string what;
  if (!parseStatus(json, status, what)) {
    error = "status file '" + path + "': " + what;
    return false;
  }
  return true;
}

}  // namespace smd::runtime
