#include "smdhost/runtime/reference_controller.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "smdhost/framework/clock.h"
#include "smdhost/framework/pmbus_protocol.h"

namespace smd::runtime {

namespace {

std::string hexByte(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// The wire text as it stands, with CR and anything unprintable escaped.
std::string printable(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c > 0x7E) {
      out += "\\x" + hexByte(c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

//   tx ~22014041E00201FD3B\r  VER 22 ADR 01 CID1 40 CID2 41 LENID 2 INFO 01
//   rx ~2201...\r  VER 22 ADR 01 CID1 40 RTN 00 normal LENID 94 INFO 47 bytes
std::string decoding(const framework::frame::DecodeResult& decoded, bool response) {
  if (!decoded.ok()) {
    return framework::frame::errorName(decoded.error);
  }
  const framework::frame::Frame& f = decoded.frame;
  std::string text = "VER " + hexByte(f.ver) + " ADR " + hexByte(f.adr) + " CID1 " +
                     hexByte(f.cid1) + (response ? " RTN " : " CID2 ") + hexByte(f.cid2);
  if (response) {
    text += std::string(" ") + framework::frame::rtnName(f.cid2);
  }
  text += " LENID " + std::to_string(decoded.lenid);
  if (response) {
    text += " INFO " + std::to_string(f.info.size()) + " bytes";
  } else if (!f.info.empty()) {
    text += " INFO";
    for (std::uint8_t byte : f.info) text += " " + hexByte(byte);
  }
  return text;
}

int stepOf(SMDVDevice& device) {
  const auto* protocol = dynamic_cast<const PMBusProtocol*>(&device);
  return protocol != nullptr ? protocol->pollStep() : 0;
}

}  // namespace

ReferenceController::ReferenceController(EventLog& events, HistoryStore* history, Options options)
    : events_(events),
      history_(history),
      options_(options),
      traceDecoder_(framework::frame::DecodeOptions{options.tolerateLengthChecksum}) {}

void ReferenceController::setSettings(const HostSettings& settings) {
  settings_ = settings;
  thresholds_.setRules(settings.thresholds);
  warnedSignals_.clear();
}

void ReferenceController::emit(const SMDVDevice& device, const char* kind, std::string text,
                               Json::Value fields) {
  Event event;
  event.kind = kind;
  event.dataId = device.DataId();
  event.text = std::move(text);
  event.fields = std::move(fields);
  events_.emit(event);
}

bool ReferenceController::alarmActive(const std::string& alarmId) const {
  return active_.count(alarmId) != 0;
}

bool ReferenceController::takeRecord(SMDVDevice& device, int typeCode, const unsigned char* data,
                                     unsigned int length, bool flag) {
  (void)flag;
  typeCode_ = typeCode;
  if (data == nullptr) {
    lastRecord_.clear();
    return false;
  }
  lastRecord_.assign(data, data + length);
  decodeSignals(device, data, length);
  if (recordListener_) {
    Json::Value values(Json::objectValue);
    runtime::decodeSignals(settings_.signals, data, length, values);
    recordListener_(device.DataId(), framework::wallNow(), data, length, values);
  }
  return true;
}

// The device evaluates its round right after handing the record over; the
// values written here are what its checks read.
void ReferenceController::decodeSignals(SMDVDevice& device, const unsigned char* data,
                                        unsigned int length) {
  if (settings_.signals.empty()) {
    return;
  }
  Json::Value* signals = nullptr;
  int retLen = 0;
  askingSignalObject_ = true;
  const int result = device.DeviceIoControl(kSignalObjectAddressCode, nullptr, 0, &signals,
                                            static_cast<int>(sizeof signals), retLen);
  askingSignalObject_ = false;
  if (result != 0 || retLen != static_cast<int>(sizeof signals) || signals == nullptr ||
      (!signals->isNull() && !signals->isObject())) {
    if (!warnedSignalObject_) {
      warnedSignalObject_ = true;
      Json::Value fields;
      fields["result"] = result;
      emit(device, "warning",
           "the device hands out no signal object (DeviceIoControl 0x323 gave " +
               std::to_string(result) + "): analog values are not decoded",
           fields);
    }
    return;
  }
  for (const SignalDefinition& definition : settings_.signals) {
    double value = 0.0;
    if (decodeSignal(definition, data, length, value)) {
      (*signals)[definition.key] = value;
    } else if (warnedSignals_.insert(definition.key).second) {
      Json::Value fields;
      fields["signal"] = definition.key;
      fields["offset"] = static_cast<Json::UInt>(definition.offset);
      emit(device, "warning",
           "signal " + definition.key + " at offset " + std::to_string(definition.offset) +
               " lies beyond the " + std::to_string(length) + "-byte record",
           fields);
    }
  }
}

bool ReferenceController::saveHistory(SMDVDevice& device, const unsigned char* data,
                                      unsigned int length) {
  if (history_ == nullptr) {
    return true;
  }
  const std::int64_t row = history_->append(device.DataId(), typeCode_, framework::wallNow(), data, length);
  Json::Value fields;
  if (row < 0) {
    fields["error"] = history_->lastError();
    emit(device, "failure", "history not stored: " + history_->lastError(), fields);
    return false;
  }
  ++historyRows_;
  fields["row"] = static_cast<Json::Int64>(row);
  fields["bytes"] = length;
  fields["typeCode"] = typeCode_;
  emit(device, "history", "row " + std::to_string(row) + " (" + std::to_string(length) + " bytes)",
       fields);
  return true;
}

bool ReferenceController::judgeBool(SMDVDevice& device, const framework::BoolVerdict& verdict,
                                    std::vector<rule_value>& collected) {
  return judgeVerdict(device, framework::BoolVerdictView(verdict), collected);
}

bool ReferenceController::judgeVerdict(SMDVDevice& device,
                                       const framework::BoolVerdictView& verdict,
                                       std::vector<rule_value>& collected) {
  (void)collected;
  const std::string& id = verdict.alarmId.empty() ? verdict.signalId : verdict.alarmId;
  const bool wasActive = active_.count(id) != 0;
  if (verdict.active == wasActive) {
    return true;
  }
  if (verdict.active) {
    active_.insert(id);
  } else {
    active_.erase(id);
  }
  // The device table passes the alarm name as value and description; the
  // threshold tables pass the signal name as id, the value and the alarm text.
  const bool named = verdict.signalId != verdict.alarmId;
  const std::string label = named                          ? verdict.signalId
                            : !verdict.description.empty() ? verdict.description
                                                           : verdict.valueText;
  std::string text = std::string(verdict.active ? "raised " : "cleared ") + label + " [" + id +
                     "] level " + std::to_string(verdict.level);
  if (!verdict.description.empty() && verdict.description != label) {
    text += " " + verdict.description;
  } else if (named && !verdict.valueText.empty()) {
    text += " value " + verdict.valueText;
  }
  Json::Value fields;
  fields["state"] = verdict.active ? "raised" : "cleared";
  fields["alarmId"] = id;
  fields["signalId"] = verdict.signalId;
  fields["level"] = verdict.level;
  fields["value"] = verdict.valueText;
  fields["description"] = verdict.description;
  fields["seq"] = verdict.seq;
  emit(device, "alarm", text, fields);
  return true;
}

bool ReferenceController::judgeThreshold(SMDVDevice& device, const std::string& signalId,
                                         const std::string& signalName, float value, int flag,
                                         std::vector<rule_value>& collected) {
  (void)flag;
  const HostThresholds::Verdict verdict = thresholds_.judge(signalId, value);
  if (!verdict.ruled) {
    return false;
  }
  const bool active = verdict.side != HostThresholds::Side::kNone;
  rule_value record;
  record.signalId = signalId;
  record.alarmId = signalId;
  record.signalName = signalName;
  record.level = verdict.level;
  record.active = active;
  record.changed = verdict.changed;
  record.value = value;
  if (active) {
    record.description =
        std::string(verdict.side == HostThresholds::Side::kUpper ? "above upper limit "
                                                                 : "below lower limit ") +
        shortNumber(verdict.limit);
  }
  collected.push_back(record);
  if (verdict.changed) {
    Json::Value fields;
    fields["state"] = active ? "raised" : "cleared";
    fields["signalId"] = signalId;
    fields["signalName"] = signalName;
    fields["value"] = value;
    fields["limit"] = verdict.limit;
    fields["side"] = sideName(verdict.side);
    fields["level"] = verdict.level;
    std::string text = std::string(active ? "raised " : "cleared ") + signalName + " [" + signalId +
                       "] value " + shortNumber(value);
    text += active ? " " + record.description : " back within limits";
    emit(device, "threshold", text, fields);
  }
  return active;
}

bool ReferenceController::reportAnalog(SMDVDevice& device, const std::string& signalId,
                                       float value) {
  Json::Value fields;
  fields["signalId"] = signalId;
  fields["value"] = value;
  emit(device, "analog", signalId + " = " + shortNumber(value), fields);
  return true;
}

// True when the batch holds a raised alarm: the device ORs it into its
// round's alarm flag.
bool ReferenceController::submitBatch(SMDVDevice& device, const std::vector<rule_value>& values) {
  if (values.empty()) {
    return false;
  }
  std::size_t active = 0;
  std::size_t changed = 0;
  for (const rule_value& value : values) {
    active += value.active ? 1 : 0;
    changed += value.changed ? 1 : 0;
  }
  Json::Value fields;
  fields["count"] = static_cast<Json::UInt>(values.size());
  fields["active"] = static_cast<Json::UInt>(active);
  fields["changed"] = static_cast<Json::UInt>(changed);
  emit(device, "batch",
       std::to_string(values.size()) + " rule values, " + std::to_string(active) + " active, " +
           std::to_string(changed) + " changed",
       fields);
  return active > 0;
}

// Control exchanges with the controller (codes 0x136, 0x140) are not part
// of the reference host: it refuses them and says so.
int ReferenceController::control(SMDVDevice& device, int code, const void* in, int inLen, void* out,
                                 int outLen, int& retLen) {
  (void)out;
  (void)outLen;
  (void)retLen;
  if (askingSignalObject_) {
    return -1;  // the device passed our own request on: it has no signal object
  }
  Json::Value fields;
  fields["code"] = code;
  fields["input"] = in != nullptr && inLen > 0
                        ? std::string(static_cast<const char*>(in), static_cast<std::size_t>(inLen))
                        : std::string();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(code));
  emit(device, "control", std::string("request ") + hex + " refused: not served by this host",
       fields);
  return -1;
}

bool ReferenceController::openPort(SMDVDevice& device) {
  (void)device;
  return port_ != nullptr && port_->ensureOpen(std::chrono::steady_clock::now());
}

void ReferenceController::closePort(SMDVDevice& device) {
  (void)device;
  if (port_ != nullptr) {
    port_->close();
  }
}

int ReferenceController::sendBytes(SMDVDevice& device, const unsigned char* data,
                                   unsigned int length) {
  ++commandsSent_;
  traceDecoder_.reset();
  if (options_.pause.count() > 0) {
    std::this_thread::sleep_for(options_.pause);
  }
  if (options_.trace) {
    const std::string raw(reinterpret_cast<const char*>(data), length);
    traceFrame(device, false, raw, framework::frame::decode(raw));
  }
  if (port_ == nullptr || !port_->isOpen() || !port_->writeAll(data, length)) {
    sendFailed_ = true;
    return -1;
  }
  return static_cast<int>(length);
}

// One trace line per frame: direction, the awaited step, the bytes as they
// went over the line and what they decode to.
void ReferenceController::traceFrame(SMDVDevice& device, bool received, const std::string& raw,
                                     const framework::frame::DecodeResult& decoded) {
  const char* dir = received ? "rx" : "tx";
  const int step = stepOf(device);
  const std::string wire = printable(raw);
  const std::string meaning = decoding(decoded, received);
  Json::Value fields;
  fields["dir"] = dir;
  fields["step"] = step;
  fields["wire"] = wire;
  fields["decoded"] = meaning;
  emit(device, "trace",
       std::string(dir) + " step " + std::to_string(step) + " " + wire + "  " + meaning, fields);
}

void ReferenceController::traceReceived(SMDVDevice& device, const std::uint8_t* bytes,
                                        std::size_t count) {
  if (!options_.trace) {
    return;
  }
  const std::size_t noiseBefore = traceDecoder_.noiseBytes();
  const std::uint64_t cutBefore = traceDecoder_.cutFrames();
  traceDecoder_.feed(bytes, count, [&](const framework::frame::DecodeResult& decoded,
                                       const std::string& raw) {
    traceFrame(device, true, raw, decoded);
  });
  const std::size_t noise = traceDecoder_.noiseBytes() - noiseBefore;
  const std::uint64_t cut = traceDecoder_.cutFrames() - cutBefore;
  if (noise > 0) {
    Json::Value fields;
    fields["dir"] = "rx";
    fields["noise"] = static_cast<Json::UInt>(noise);
    std::string text = "rx " + std::to_string(noise) + " bytes outside any frame";
    if (cut > 0) {
      // Their bytes are part of the noise: a new '~' came before their CR.
      fields["cut"] = static_cast<Json::UInt64>(cut);
      text += ", " + std::to_string(cut) + " unfinished frame(s) cut short by a new frame";
    }
    emit(device, "trace", text, fields);
  }
}

void ReferenceController::exchangeFailed(SMDVDevice& device, const framework::ExchangeFailure& failure) {
  (void)device;
  lastFailure_ = failure;
}

}  // namespace smd::runtime
