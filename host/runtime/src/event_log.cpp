/*
 * Writes events as text or JSON lines to a stream and passes them to an optional listener. emit
 * builds the line without the lock and takes mutex_ just to write it; redirectToFile swaps the
 * stream under the same mutex, so a line goes whole to the old or the new one. The remaining
 * functions rank event kinds, print numbers briefly and detect whether standard error leads to the
 * systemd journal.
 */
#include "smdhost/runtime/event_log.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

#include <json/writer.h>

#include "smdhost/framework/clock.h"

namespace smd::runtime {

// A kind not named here, such as "failure", counts as kQuiet.
Verbosity verbosityOf(const std::string& kind) {
  if (kind == "trace") return Verbosity::kTrace;
  if (kind == "analog" || kind == "batch" || kind == "history") return Verbosity::kVerbose;
  return Verbosity::kQuiet;
}

// The values are syslog severities, where a smaller number is more severe; emit writes them in
// front of the line as "<3>".
int priorityOf(const Event& event) {
  constexpr int kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7;
  const std::string& kind = event.kind;
  const std::string state = event.fields.isObject() && event.fields["state"].isString()
                                ? event.fields["state"].asString()
                                : std::string();
  if (kind == "failure") return kError;
  if (kind == "warning") return kWarning;
  if (kind == "alarm" || kind == "threshold") return state == "raised" ? kWarning : kNotice;
  if (kind == "state") return state == "stale" || state == "lost" ? kWarning : kNotice;
  if (kind == "trace") return kDebug;
  if (verbosityOf(kind) == Verbosity::kVerbose) return kInfo;
  return kNotice;
}

EventLog::EventLog(std::ostream& out, Format format, Verbosity verbosity)
    : out_(&out), format_(format), verbosity_(verbosity) {}

bool EventLog::redirectToFile(const std::string& path, std::string& error) {
  // Opened before the lock is taken and before anything changes, so on failure the log goes on
  // with its present stream.
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::app);
  if (!*file) {
    error = "cannot write events to '" + path + "'";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // This closes the previous file, to which out_ may still point until it is reset below; the lock
  // keeps writers away in between.
  file_ = std::move(file);
  path_ = path;
  out_ = file_.get();
  return true;
}

bool EventLog::reopen(std::string& error) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return true;
    // The path is copied so that the lock can be released: redirectToFile locks the same
    // non-recursive mutex.
    path = path_;
  }
  return redirectToFile(path, error);
}

void EventLog::emit(const Event& event) {
  const std::time_t now = framework::wallNow();
  // A kind kept out of the stream still reaches the listener.
  if (!tells(event.kind)) {
    if (listener_) listener_(event, now);
    return;
  }
  std::string line;
  if (prefixes_) {
    line = "<" + std::to_string(priorityOf(event)) + ">";
  }
  if (format_ == Format::kJson) {
    Json::Value object(Json::objectValue);
    object["time"] = static_cast<Json::Int64>(now);
    object["event"] = event.kind;
    if (event.aboutDevice) {
      object["dataId"] = static_cast<Json::UInt>(event.dataId);
    }
    // Copied last, so a field called "time", "event" or "dataId" replaces the value set above.
    for (const auto& name : event.fields.getMemberNames()) {
      object[name] = event.fields[name];
    }
    Json::StreamWriterBuilder builder;
    // Without indentation the object stays on a single line, which keeps one event to a line.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Enough for every double that came from a short decimal text, and
    // short enough to add no noise to one.
    builder["precision"] = 15;
    line += Json::writeString(builder, object);
  } else {
    std::tm local{};
    char stamp[32] = "?";
    if (localtime_r(&now, &local) != nullptr) {
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    }
    line += std::string(stamp) + " " + (event.aboutDevice ? std::to_string(event.dataId) : "-") +
            " " + event.kind;
    if (!event.text.empty()) {
      line += " " + event.text;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    *out_ << line << '\n';
    out_->flush();
  }
  // Called after the lock is released; a listener that logs an event itself would otherwise
  // deadlock.
  if (listener_) listener_(event, now);
}

namespace {

template <typename Number>
std::string shortest(Number value) {
  char text[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same value. It
  // adds no terminating zero, hence the length from result.ptr.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace

std::string shortNumber(double value) { return shortest(value); }
std::string shortNumber(float value) { return shortest(value); }

// Goes through text because widening 0.1f directly gives 0.10000000149011612, whereas its shortest
// text "0.1" reads back as the double 0.1.
double plainNumber(float value) {
  const std::string text = shortest(value);
  return std::strtod(text.c_str(), nullptr);
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream. Comparing them with
// descriptor 2 matters because the variable is inherited even when standard error has since been
// redirected.
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  return ::fstat(2, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

}  // namespace smd::runtime
