// The host's request channel. Two control codes abandon the round, reopen the
// port and go on to the host once their input is usable; two read codes serve
// the signal object; every other code goes on to the host with the device's
// result word in front.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "device/q816_305c2.h"
#include "smdhost/framework/ttime.h"

namespace {

constexpr int kControl = 0x136;         // 310
constexpr int kControlLenient = 0x140;  // 320: input not checked in mode 1
constexpr int kReadSignals = 0x321;     // 801: signalJson_ as text
constexpr int kSignalsAddress = 0x323;  // 803: signalJson_ by address

constexpr const char* kUpdateTimeMember = "更新时间";
constexpr int kPointerSize = static_cast<int>(sizeof(Json::Value*));
constexpr int kResultWordSize = static_cast<int>(sizeof(std::int32_t));

// "2024-3-7 9:4:5": plain decimals, no leading zeros.
std::string updateTimeText(const TTime& stamp) {
  return std::to_string(stamp.year) + "-" + std::to_string(stamp.month) + "-" +
         std::to_string(stamp.day) + " " + std::to_string(stamp.hour) + ":" +
         std::to_string(stamp.minute) + ":" + std::to_string(stamp.second);
}

// Whether the input of a control code can be passed on. A request is an
// object with a "signal_id", a text or a number. JSON that parses to a number,
// text, array or bool has no member to look it up in and is refused like text
// that does not parse; null, which has none either, goes on as it always did.
// For code 0x140 a "signal_id" that is an array or object cannot stand for a
// text id and is refused the same way.
bool usableControlInput(const void* in, int inLen, bool scalarSignalId) {
  if (inLen < 0 || (in == nullptr && inLen > 0)) {
    return false;
  }
  std::string text;
  if (inLen > 0) {
    text.assign(static_cast<const char*>(in), static_cast<std::size_t>(inLen));
  }
  Json::Value request;
  Json::Reader reader;
  try {
    if (!reader.parse(text, request, true)) {
      return false;
    }
  } catch (const Json::Exception&) {
    // Nesting deeper than the reader's stack limit throws instead of failing.
    return false;
  }
  if (request.isNull()) {
    return true;
  }
  if (!request.isObject()) {
    return false;
  }
  const Json::Value signalId = request.get("signal_id", Json::Value());
  return !scalarSignalId || !(signalId.isArray() || signalId.isObject());
}

// FastWriter's text (one line, no blanks, a closing line feed), except that
// UTF-8 stays UTF-8: FastWriter of this JsonCpp writes "更新时间" as \u escapes.
std::string compactText(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder settings;
    settings["indentation"] = "";
    settings["commentStyle"] = "None";
    settings["emitUTF8"] = true;
    return settings;
  }();
  return Json::writeString(builder, value) + "\n";
}

// Copies `bytes` to the caller's buffer when it is large enough; retLen
// always tells the size needed.
int reply(const void* bytes, int size, void* out, int outLen, int& retLen) {
  retLen = size;
  if (out == nullptr || outLen < size) {
    return -1;
  }
  std::memcpy(out, bytes, static_cast<std::size_t>(size));
  return 0;
}

}  // namespace

int Q816_305C2::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& retLen) {
  // One write, so lines of concurrent requests do not interleave.
  std::cout << ("Q816_305C2::DeviceIoControl " + std::to_string(code) + "\n") << std::flush;

  switch (code) {
    case kControl:
    case kControlLenient: {
      // A new pollStep_ outside 11 … 28 makes process_payload drop whatever
      // the controller still sends for the abandoned round.
      takeExchange(code);
      controlResult_.store(-1);
      OpenPort();
      const bool checked = code == kControl || b_mode_ != 1;
      if (checked && !usableControlInput(in, inLen, code == kControlLenient)) {
        return -1;
      }
      return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, retLen);
    }

    case kReadSignals:
    case kSignalsAddress: {
      std::string text;
      {
        std::lock_guard<std::mutex> lock(dataMutex_);
        // Once per round, however many reads come.
        if (lastUpdate_ != signalJsonStamp_) {
          const TTime stamp = data_.updateTime;
          signalJson_[kUpdateTimeMember] = updateTimeText(stamp);
          // Only once the time is in: a signal object that refuses members
          // (replaced through its address) gets it at the next read.
          signalJsonStamp_ = lastUpdate_;
        }
        if (code == kReadSignals) {
          text = compactText(signalJson_);
        }
      }
      if (code == kReadSignals) {
        return reply(text.data(), static_cast<int>(text.size()), out, outLen, retLen);
      }
      const Json::Value* address = &signalJson_;
      return reply(&address, kPointerSize, out, outLen, retLen);
    }

    default: {
      const std::int32_t result = controlResult_.load();
      if (out != nullptr && outLen >= kResultWordSize) {
        std::memcpy(out, &result, sizeof result);
        retLen = kResultWordSize;
      } else {
        retLen = 0;
      }
      return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, retLen);
    }
  }
}
