#include "smdhost/runtime/event_log.h"

#include <cstdio>
#include <ctime>

#include <json/writer.h>

#include "smdhost/framework/clock.h"

namespace smd::runtime {

EventLog::EventLog(std::ostream& out, Format format) : out_(&out), format_(format) {}

bool EventLog::redirectToFile(const std::string& path, std::string& error) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
  if (!*file) {
    error = "cannot write events to '" + path + "'";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = std::move(file);
  out_ = file_.get();
  return true;
}

void EventLog::emit(const Event& event) {
  const std::time_t now = framework::wallNow();
  std::string line;
  if (format_ == Format::kJson) {
    Json::Value object(Json::objectValue);
    object["time"] = static_cast<Json::Int64>(now);
    object["event"] = event.kind;
    if (event.aboutDevice) {
      object["dataId"] = static_cast<Json::UInt>(event.dataId);
    }
    for (const auto& name : event.fields.getMemberNames()) {
      object[name] = event.fields[name];
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = 9;
    line = Json::writeString(builder, object);
  } else {
    std::tm local{};
    char stamp[32] = "?";
    if (localtime_r(&now, &local) != nullptr) {
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    }
    line = std::string(stamp) + " " + (event.aboutDevice ? std::to_string(event.dataId) : "-") +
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
  if (listener_) listener_(event, now);
}

std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace smd::runtime
