#include "smdhost/runtime/reference_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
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

}  // namespace

ReferenceController::ReferenceController(EventLog& events, HistoryStore* history, Options options)
    : events_(events),
      history_(history),
      options_(options),
      decoder_(framework::frame::DecodeOptions{options.tolerateLengthChecksum}),
      lengthWarnings_(options.lengthWarningBurst, options.lengthWarningInterval) {
  const std::vector<ExpectedPayload>& expected = options_.expectedPayloads;
  expectedByStep_.resize(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expectedByStep_[i] = i;
  std::stable_sort(expectedByStep_.begin(), expectedByStep_.end(),
                   [&expected](std::size_t a, std::size_t b) {
                     return expected[a].step < expected[b].step;
                   });
  // Poll steps are small numbers: where each one's payloads begin in
  // expectedByStep_, looked up by the step itself.
  if (!expected.empty()) {
    firstStep_ = expected[expectedByStep_.front()].step;
    const int last = expected[expectedByStep_.back()].step;
    if (last - firstStep_ < 4096) {
      stepStarts_.assign(static_cast<std::size_t>(last - firstStep_) + 2, 0);
      for (std::size_t i = expectedByStep_.size(); i-- > 0;) {
        stepStarts_[static_cast<std::size_t>(expected[expectedByStep_[i]].step - firstStep_)] = i;
      }
      stepStarts_.back() = expectedByStep_.size();
      // A step without payloads begins where the next one does: none.
      for (std::size_t s = stepStarts_.size() - 1; s-- > 0;) {
        const int step = firstStep_ + static_cast<int>(s);
        if (expected[expectedByStep_[stepStarts_[s]]].step != step) {
          stepStarts_[s] = stepStarts_[s + 1];
        }
      }
    }
  }
  expectedSlots_.reserve(expectedByStep_.size());
  for (const std::size_t place : expectedByStep_) {
    expectedSlots_.push_back(ExpectedSlot{expected[place].step, expected[place].group});
  }
}

void ReferenceController::setSettings(const HostSettings& settings) {
  // The last record's readings stay for the status, each under the new
  // definition of its key; one whose key is gone goes too.
  if (!readings_.empty()) {
    std::map<std::string, std::size_t> places;
    for (std::size_t i = 0; i < settings.signals.size(); ++i) {
      places.emplace(settings.signals[i].key, i);
    }
    std::vector<Reading> kept;
    for (const Reading& reading : readings_) {
      const auto place = places.find(definitions_[reading.signal].key);
      if (place != places.end()) kept.push_back(Reading{place->second, reading.value});
    }
    readings_.swap(kept);
  }
  definitions_ = settings.signals;
  decoded_.assign(definitions_.size(), SignalDecoding{});
  keyOrder_.resize(definitions_.size());
  for (std::size_t i = 0; i < keyOrder_.size(); ++i) keyOrder_[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(keyOrder_.begin(), keyOrder_.end(), [this](std::uint32_t a, std::uint32_t b) {
    return definitions_[a].key < definitions_[b].key;
  });
  // Every name a signal goes by, with the definition it names: a key before
  // any id, and the first definition a name fits.
  std::vector<SignalName> names;
  names.reserve(2 * definitions_.size());
  const auto name = [this](std::size_t place, std::uint32_t which) {
    SignalName entry{0, static_cast<std::uint32_t>(place) * 4 + which};
    const SignalDefinition& definition = definitions_[place];
    std::string text = which == 0 ? definition.key : definition.id;
    if (which == 2 && text.size() > 3) text[3] = '6';
    entry.head = headOf(text);
    return entry;
  };
  for (std::size_t i = 0; i < definitions_.size(); ++i) names.push_back(name(i, 0));
  for (std::size_t i = 0; i < definitions_.size(); ++i) {
    if (definitions_[i].id.empty()) continue;
    names.push_back(name(i, 1));
    names.push_back(name(i, 2));
  }
  std::stable_sort(names.begin(), names.end(), [this](SignalName a, SignalName b) {
    if (a.head != b.head) return a.head < b.head;
    const SignalDefinition& second = definitions_[b.place / 4];
    const std::uint32_t which = b.place % 4;
    const std::string& text = which == 0 ? second.key : second.id;
    if (which != 2) return compareName(a, text) < 0;
    // The derived id as text, for the rare sort against one.
    std::string derived = text;
    if (derived.size() > 3) derived[3] = '6';
    if (derived.size() > 8) derived[8] = '1';
    return compareName(a, derived) < 0;
  });
  signalNames_.assign(names.begin(), names.end());
  rules_.setRules(settings.thresholds);
  // A raised threshold whose rule is gone clears with no event: nothing
  // judges it any more.
  for (auto it = thresholds_.begin(); it != thresholds_.end();) {
    it = rules_.side(it->first) == HostThresholds::Side::kNone ? thresholds_.erase(it)
                                                               : std::next(it);
  }
  warnedSignals_.clear();
}

// The device reports a signal under its key (its signal object's member),
// its id, or the id derived from that (4th character 6, 9th 1).
const SignalDefinition* ReferenceController::signalFor(const std::string& idOrKey) const {
  const std::string_view wanted(idOrKey);
  const std::uint32_t head = headOf(wanted);
  // The first name not before the one wanted, as std::lower_bound finds it;
  // that is the name wanted if any name compared equal on the way, so no
  // comparison is made again at the end.
  std::size_t first = 0;
  std::size_t count = signalNames_.size();
  bool equal = false;
  while (count > 0) {
    const std::size_t step = count / 2;
    const SignalName name = signalNames_[first + step];
    const int order = name.head != head ? (name.head < head ? -1 : 1) : compareName(name, wanted);
    if (order < 0) {
      first += step + 1;
      count -= step + 1;
    } else {
      equal = equal || order == 0;
      count = step;
    }
  }
  return equal ? &definitions_[signalNames_[first].place / 4] : nullptr;
}

// A name's first four bytes as a number that orders as the bytes do: a
// shorter name, padded with zeros, before every longer one it begins.
std::uint32_t ReferenceController::headOf(std::string_view text) {
  std::uint32_t head = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    head = head << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  }
  return head;
}

int ReferenceController::compareName(SignalName name, std::string_view text) const {
  const SignalDefinition& definition = definitions_[name.place / 4];
  const std::uint32_t which = name.place % 4;
  if (which == 0) return std::string_view(definition.key).compare(text);
  const std::string_view id(definition.id);
  if (which == 1) return id.compare(text);
  // The derived id: the id with its 4th character 6 and its 9th 1.
  const std::size_t common = std::min(id.size(), text.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char mine = i == 3 ? '6' : i == 8 ? '1' : id[i];
    if (mine != text[i]) {
      return static_cast<unsigned char>(mine) < static_cast<unsigned char>(text[i]) ? -1 : 1;
    }
  }
  return id.size() < text.size() ? -1 : id.size() > text.size() ? 1 : 0;
}

namespace {

// Most of what the status holds is what it held the round before: a
// string is compared before it is written.
void keepOrAssign(std::string& held, const std::string& text) {
  if (held != text) held = text;
}

}  // namespace

// Every round: the entries the status holds are written over in place, so
// that their strings keep their room.
void ReferenceController::fillStatus(DeviceStatus& status) const {
  status.values.resize(readings_.size());
  for (std::size_t i = 0; i < readings_.size(); ++i) {
    const SignalDefinition& definition = definitions_[readings_[i].signal];
    StatusValue& value = status.values[i];
    keepOrAssign(value.key, definition.key);
    keepOrAssign(value.name, definition.name.empty() ? definition.key : definition.name);
    keepOrAssign(value.unit, definition.unit);
    value.value = readings_[i].value;
  }
  status.alarms.resize(alarms_.size() + thresholds_.size());
  auto alarm = status.alarms.begin();
  for (const auto& [id, held] : alarms_) held.fill(*alarm++, "alarm", id);
  for (const auto& [id, held] : thresholds_) held.fill(*alarm++, "threshold", id);
}

void ReferenceController::HeldAlarm::setText(const std::string& newText) {
  if (newText == name) {
    textIsName = true;
    std::string().swap(text);
  } else {
    textIsName = false;
    text = newText;
  }
}

void ReferenceController::HeldAlarm::fill(StatusAlarm& alarm, const char* kind,
                                          const std::string& id) const {
  if (alarm.kind != kind) alarm.kind = kind;
  keepOrAssign(alarm.id, id);
  keepOrAssign(alarm.name, name);
  alarm.level = level;
  keepOrAssign(alarm.text, textIsName ? name : text);
  alarm.hasValue = hasValue;
  alarm.value = value;
  keepOrAssign(alarm.unit, unit);
  alarm.since = since;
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
  return alarms_.count(alarmId) != 0;
}

bool ReferenceController::takeRecord(SMDVDevice& device, int typeCode, const unsigned char* data,
                                     unsigned int length, bool flag) {
  (void)flag;
  typeCode_ = typeCode;
  // No copy of the record is kept: the history and the listener are handed
  // it here, and the readings are what the status needs of it.
  if (data == nullptr) {
    return false;
  }
  readings_.clear();
  decodeSignals(device, data, length);
  if (recordListener_) {
    Json::Value values(Json::objectValue);
    runtime::decodeSignals(definitions_, data, length, values);
    recordListener_(device.DataId(), framework::wallNow(), data, length, values);
  }
  return true;
}

// The device evaluates its round right after handing the record over; the
// values written here are what its checks read.
void ReferenceController::decodeSignals(SMDVDevice& device, const unsigned char* data,
                                        unsigned int length) {
  if (definitions_.empty()) {
    return;
  }
  // The address of a device's signal object does not change while the
  // device lives: it is asked for once, and again only after a refusal or
  // for another device. What lies at it is checked every round.
  Json::Value* signals = signalsDevice_ == &device ? signals_ : nullptr;
  int result = 0;
  int retLen = static_cast<int>(sizeof signals);
  if (signals == nullptr) {
    retLen = 0;
    askingSignalObject_ = true;
    result = device.DeviceIoControl(kSignalObjectAddressCode, nullptr, 0, &signals,
                                    static_cast<int>(sizeof signals), retLen);
    askingSignalObject_ = false;
    const bool given = result == 0 && retLen == static_cast<int>(sizeof signals);
    signalsDevice_ = given && signals != nullptr ? &device : nullptr;
    signals_ = signalsDevice_ != nullptr ? signals : nullptr;
  }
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
  // One reading per signal at most: room for all of them, once.
  readings_.reserve(definitions_.size());
  for (std::size_t i = 0; i < definitions_.size(); ++i) {
    const SignalDefinition& definition = definitions_[i];
    const SignalDecoding& decoded = decoded_[i];
    if (decodeCached(i, data, length)) {
      readings_.push_back(Reading{i, decoded.value});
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
  writeSignals(*signals);
}

// Each decoded value written under its key, as operator[] would write it
// signal after signal. Where the object has not many more members than
// there are signals, its members are walked once in their order alongside
// the keys in theirs, in place of a search from the root for each key;
// a key not among them is added by operator[].
void ReferenceController::writeSignals(Json::Value& signals) const {
  if (!signals.isObject() || signals.size() > 4 * keyOrder_.size() + 16) {
    for (std::size_t i = 0; i < definitions_.size(); ++i) {
      if (decoded_[i].now) signals[definitions_[i].key] = decoded_[i].value;
    }
    return;
  }
  Json::Value::iterator member = signals.begin();
  const Json::Value::iterator end = signals.end();
  for (const std::uint32_t i : keyOrder_) {
    const SignalDecoding& decoded = decoded_[i];
    if (!decoded.now) continue;
    const std::string& key = definitions_[i].key;
    int order = 1;
    for (; member != end; ++member) {
      const char* nameEnd = nullptr;
      const char* name = member.memberName(&nameEnd);
      order = std::string_view(name, static_cast<std::size_t>(nameEnd - name)).compare(key);
      if (order >= 0) break;
    }
    if (member != end && order == 0) {
      // The value alone changes hands: what assigning it would leave, but
      // for the comments and source offsets a member made by writing never
      // has, which stay.
      Json::Value value(decoded.value);
      member->swapPayload(value);
    } else {
      signals[key] = decoded.value;
    }
  }
}

namespace {

// A signal's bytes (one to four) as one word, to tell whether they changed.
std::uint32_t bytesWord(const unsigned char* at, std::size_t size) {
  switch (size) {
    case 1: return at[0];
    case 2: return static_cast<std::uint32_t>(at[0] | at[1] << 8);
    case 3: return static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16);
    default: {
      std::uint32_t word;
      std::memcpy(&word, at, sizeof word);
      return word;
    }
  }
}

}  // namespace

// A signal's value depends on its definition and its bytes alone, and most
// of them stay as they were from one round to the next: the bytes and the
// value of each signal's last decoding are kept, and the same bytes give
// the same value without decoding them again (a float's takes a round trip
// through its shortest text).
bool ReferenceController::decodeCached(std::size_t signal, const unsigned char* data,
                                       std::size_t length) {
  const SignalDefinition& definition = definitions_[signal];
  SignalDecoding& last = decoded_[signal];
  const std::size_t size = signalTypeSize(definition.type);
  // Every type is four bytes at most: a signal that decodes is kept.
  last.now = false;
  if (data == nullptr || size == 0 || size > sizeof last.bytes || definition.offset > length ||
      length - definition.offset < size) {
    return false;
  }
  const std::uint32_t bytes = bytesWord(data + definition.offset, size);
  if (last.valid && last.bytes == bytes) {
    last.now = true;
    return true;
  }
  last.valid = false;
  if (!decodeSignal(definition, data, length, last.value)) return false;
  last.bytes = bytes;
  last.valid = true;
  last.now = true;
  return true;
}

// The row is queued; the store tells it stored once it is committed, and
// tells a failed write with its cause.
bool ReferenceController::saveHistory(SMDVDevice& device, const unsigned char* data,
                                      unsigned int length) {
  if (history_ == nullptr) {
    return true;
  }
  historyDataId_ = device.DataId();
  if (!history_->enqueue(device.DataId(), typeCode_, framework::wallNow(), data, length)) {
    Json::Value fields;
    fields["error"] = history_->lastError();
    emit(device, "failure", "history not stored: " + history_->lastError(), fields);
    return false;
  }
  // A round that raised or cleared an alarm is written without waiting for
  // the batch: it is the row an operator looks for first.
  if (commitWithNextRow_) {
    commitWithNextRow_ = false;
    history_->commitSoon();
  }
  return true;
}

void ReferenceController::commitHistorySoon() {
  if (history_ != nullptr) {
    history_->commitSoon();
  }
}

std::uint64_t ReferenceController::historyRows() const {
  return history_ != nullptr ? history_->storedRows(historyDataId_) : 0;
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
  const auto held = alarms_.find(id);
  const bool wasActive = held != alarms_.end();
  if (verdict.active == wasActive) {
    if (verdict.active) held->second.setText(verdict.description);  // its value moves on
    return true;
  }
  return alarmChanged(device, verdict, id);
}

// Most verdicts of a round leave their alarm as it was; this is the rest,
// kept apart so that those pay for none of it.
bool ReferenceController::alarmChanged(SMDVDevice& device,
                                       const framework::BoolVerdictView& verdict,
                                       const std::string& id) {
  // The device table passes the alarm name as value and description; the
  // threshold tables pass the signal's key as id, its value as text and
  // their own alarm text.
  const bool named = verdict.signalId != verdict.alarmId;
  const SignalDefinition* signal = named ? signalFor(verdict.signalId) : nullptr;
  StatusAlarm alarm;
  alarm.kind = "alarm";
  alarm.id = id;
  alarm.name = signal != nullptr && !signal->name.empty() ? signal->name
               : named                                    ? verdict.signalId
               : !verdict.valueText.empty()               ? verdict.valueText
                                                          : verdict.description;
  alarm.level = verdict.level;
  alarm.text = verdict.description;
  if (named && !verdict.valueText.empty()) {
    char* end = nullptr;
    const float number = std::strtof(verdict.valueText.c_str(), &end);
    if (end != nullptr && *end == '\0') {
      alarm.hasValue = true;
      alarm.value = plainNumber(number);
      alarm.unit = signal != nullptr ? signal->unit : std::string();
    }
  }
  alarm.since = static_cast<std::int64_t>(framework::wallNow());
  if (verdict.active) {
    HeldAlarm& held = alarms_[id];
    held.name = alarm.name;
    held.setText(alarm.text);
    held.unit = alarm.unit;
    held.value = alarm.value;
    held.since = alarm.since;
    held.level = alarm.level;
    held.hasValue = alarm.hasValue;
  } else {
    alarms_.erase(id);
  }
  std::string text = std::string(verdict.active ? "raised " : "cleared ") + alarm.name + " [" + id +
                     "] level " + std::to_string(verdict.level);
  if (alarm.hasValue) {
    text += " value " + shortNumber(static_cast<float>(alarm.value));
    if (!alarm.unit.empty()) text += " " + alarm.unit;
  } else if (named && !verdict.valueText.empty()) {
    text += " value " + verdict.valueText;
  }
  if (!verdict.description.empty() && verdict.description != alarm.name) {
    text += " " + verdict.description;
  }
  Json::Value fields;
  fields["state"] = verdict.active ? "raised" : "cleared";
  fields["id"] = id;
  fields["name"] = alarm.name;
  if (named) fields["key"] = verdict.signalId;
  if (alarm.hasValue) fields["value"] = alarm.value;
  if (!alarm.unit.empty()) fields["unit"] = alarm.unit;
  fields["text"] = verdict.description;
  fields["level"] = verdict.level;
  fields["seq"] = verdict.seq;
  emit(device, "alarm", text, fields);
  commitWithNextRow_ = true;
  return true;
}

bool ReferenceController::judgeThreshold(SMDVDevice& device, const std::string& signalId,
                                         const std::string& signalName, float value, int flag,
                                         std::vector<rule_value>& collected) {
  (void)flag;
  const HostThresholds::Verdict verdict = rules_.judge(signalId, value);
  if (!verdict.ruled) {
    return false;
  }
  const bool active = verdict.side != HostThresholds::Side::kNone;
  // The signal's name and unit go only into a raised alarm and an event:
  // a rule quiet as it was needs no look-up.
  const SignalDefinition* signal = active || verdict.changed ? signalFor(signalId) : nullptr;
  const std::string& name = signal != nullptr && !signal->name.empty() ? signal->name
                            : !signalName.empty()                      ? signalName
                                                                       : signalId;
  static const std::string kNoUnit;
  const std::string& unit = signal != nullptr ? signal->unit : kNoUnit;
  // The device hands its collected values over at the end of its round and
  // starts the next with none: room for one per rule, once a round.
  if (collected.empty()) collected.reserve(rules_.size());
  // Built in its place where there is room; otherwise beside, as the
  // strings given may lie in what growing the vector moves.
  rule_value spare;
  const bool inPlace = collected.size() < collected.capacity();
  if (inPlace) collected.emplace_back();
  rule_value& record = inPlace ? collected.back() : spare;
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
  if (!inPlace) collected.push_back(std::move(spare));
  const rule_value& kept = collected.back();
  if (active) {
    HeldAlarm& alarm = thresholds_[signalId];
    if (verdict.changed) alarm.since = static_cast<std::int64_t>(framework::wallNow());
    alarm.name = name;
    alarm.level = verdict.level;
    alarm.setText(kept.description);
    alarm.hasValue = true;
    alarm.value = plainNumber(value);
    alarm.unit = unit;
  } else if (!thresholds_.empty()) {
    thresholds_.erase(signalId);
  }
  if (verdict.changed) {
    Json::Value fields;
    fields["state"] = active ? "raised" : "cleared";
    fields["id"] = signalId;
    fields["name"] = name;
    fields["value"] = plainNumber(value);
    if (!unit.empty()) fields["unit"] = unit;
    fields["limit"] = verdict.limit;
    fields["side"] = sideName(verdict.side);
    fields["level"] = verdict.level;
    std::string text = std::string(active ? "raised " : "cleared ") + name + " [" + signalId +
                       "] value " + shortNumber(value) + (unit.empty() ? "" : " " + unit);
    text += active ? " " + kept.description : " back within limits";
    emit(device, "threshold", text, fields);
    commitWithNextRow_ = true;
  }
  return active;
}

bool ReferenceController::reportAnalog(SMDVDevice& device, const std::string& signalId,
                                       float value) {
  if (!events_.wants("analog")) {
    return true;
  }
  const SignalDefinition* signal = signalFor(signalId);
  const std::string name =
      signal != nullptr ? (signal->name.empty() ? signal->key : signal->name) : signalId;
  const std::string unit = signal != nullptr ? signal->unit : std::string();
  Json::Value fields;
  fields["id"] = signalId;
  fields["name"] = name;
  if (signal != nullptr) fields["key"] = signal->key;
  fields["value"] = plainNumber(value);
  if (!unit.empty()) fields["unit"] = unit;
  emit(device, "analog",
       name + " [" + signalId + "] = " + shortNumber(value) + (unit.empty() ? "" : " " + unit),
       fields);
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
  if (!events_.wants("batch")) {
    return active > 0;  // told nowhere: not built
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
  decoder_.reset();
  frameSize_ = 0;
  if (options_.pause.count() > 0 || options_.trace) beforeSending(device, data, length);
  if (port_ == nullptr || !port_->isOpen() || !port_->writeAll(data, length)) {
    sendFailed_ = true;
    return -1;
  }
  return static_cast<int>(length);
}

// A slow controller's pause and the trace of the command, apart from the
// send every command makes.
void ReferenceController::beforeSending(SMDVDevice& device, const unsigned char* data,
                                        unsigned int length) {
  if (options_.pause.count() > 0) {
    std::this_thread::sleep_for(options_.pause);
  }
  if (options_.trace) {
    const std::string raw(reinterpret_cast<const char*>(data), length);
    traceFrame(device, false, raw, framework::frame::decode(raw));
  }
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

int ReferenceController::stepOf(SMDVDevice& device) {
  if (protocolDevice_ != &device) {
    protocolDevice_ = &device;
    protocol_ = dynamic_cast<const PMBusProtocol*>(&device);
  }
  return protocol_ != nullptr ? protocol_->pollStep() : 0;
}

void ReferenceController::received(SMDVDevice& device, const std::uint8_t* bytes,
                                   std::size_t count) {
  if (!options_.trace && options_.expectedPayloads.empty()) {
    return;
  }
  if (!options_.trace) {
    findFrames(device, bytes, count);
    return;
  }
  receivedTraced(device, bytes, count);
}

void ReferenceController::receivedTraced(SMDVDevice& device, const std::uint8_t* bytes,
                                         std::size_t count) {
  const int step = stepOf(device);
  const std::size_t noiseBefore = decoder_.noiseBytes();
  const std::uint64_t cutBefore = decoder_.cutFrames();
  decoder_.feed(bytes, count,
                [&](const framework::frame::DecodeResult& decoded, const std::string& raw) {
                  traceFrame(device, true, raw, decoded);
                  if (decoded.ok()) checkPayload(device, step, decoded.frame);
                });
  const std::size_t noise = decoder_.noiseBytes() - noiseBefore;
  const std::uint64_t cut = decoder_.cutFrames() - cutBefore;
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

// The buffer grows to the bytes of the longest frame seen and keeps its
// room. Only its last kMaxFrameBytes bytes can still hold a frame's '~': a
// long run without CR is cut down to them.
inline void ReferenceController::keepFrameBytes(const std::uint8_t* bytes, std::size_t count) {
  if (frameSize_ + count <= frame_.size()) {
    std::memcpy(frame_.data() + frameSize_, bytes, count);
    frameSize_ += count;
    return;
  }
  growFrameBytes(bytes, count);
}

void ReferenceController::growFrameBytes(const std::uint8_t* bytes, std::size_t count) {
  namespace frame = framework::frame;
  if (frameSize_ + count > 2 * frame::kMaxFrameBytes) {
    const std::size_t keep = frame::kMaxFrameBytes;
    if (count >= keep) {
      bytes += count - keep;
      count = keep;
      frameSize_ = 0;
    } else {
      const std::size_t from = frameSize_ + count - keep;
      std::memmove(frame_.data(), frame_.data() + from, frameSize_ - from);
      frameSize_ -= from;
    }
  }
  if (frame_.size() < frameSize_ + count) {
    frame_.resize(std::max(frameSize_ + count, 2 * frame_.size()));
  }
  std::memcpy(frame_.data() + frameSize_, bytes, count);
  frameSize_ += count;
}

// The frames of the stream as frame::StreamDecoder splits them, kept whole
// but not decoded: the device decodes every response itself right after.
// Only a frame whose length differs from its region's is decoded here, to
// know whether it is a good response at all.
//
// The bytes since the last CR are kept as they come, and a frame is looked
// for only when a CR comes: the decoder's rules make it the bytes from the
// last '~' before the CR on (noise before a '~' is dropped, a '~' inside an
// unfinished frame begins a new one), and no frame when that is longer
// than kMaxFrameBytes (the decoder drops it at that length, and what
// follows is noise up to the next '~'). So a read costs one search for a
// CR, however its bytes are split.
void ReferenceController::findFrames(SMDVDevice& device, const std::uint8_t* bytes,
                                     std::size_t count) {
  namespace frame = framework::frame;
  while (count > 0) {
    const void* eoi = std::memchr(bytes, frame::kEoi, count);
    const std::size_t taken =
        eoi != nullptr
            ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(eoi) - bytes) + 1
            : count;
    keepFrameBytes(bytes, taken);
    bytes += taken;
    count -= taken;
    if (eoi == nullptr) return;
    const std::uint8_t* kept = frame_.data();
    const void* soi = ::memrchr(kept, frame::kSoi, frameSize_ - 1);
    if (soi != nullptr) {
      const auto* start = static_cast<const std::uint8_t*>(soi);
      const std::size_t size = static_cast<std::size_t>(kept + frameSize_ - start);
      if (size <= frame::kMaxFrameBytes) checkFrame(device, start, size);
    }
    frameSize_ = 0;
  }
}

namespace {

// The byte two hex characters spell; -1 when they are no hex.
int hexByteAt(const std::uint8_t* raw, std::size_t at) {
  const unsigned high = framework::frame::kHex.value[raw[at]];
  const unsigned low = framework::frame::kHex.value[raw[at + 1]];
  return ((high | low) & 0xF0) != 0 ? -1 : static_cast<int>(high << 4 | low);
}

}  // namespace

// What checkPayload would make of the frame once decoded, decided from its
// header and length where that is enough: a frame that is not a normal
// answer of a checked step never warns, nor does one of the region's length
// (a good one then carries exactly the region's bytes).
void ReferenceController::checkFrame(SMDVDevice& device, const std::uint8_t* raw,
                                     std::size_t size) {
  namespace frame = framework::frame;
  if (size < frame::kOverhead) return;  // too short: no good frame
  const int cid1 = hexByteAt(raw, 5);
  if (cid1 < 0 || hexByteAt(raw, 7) != 0x00) return;
  const ExpectedPayload* expected = expectedFor(stepOf(device), cid1);
  if (expected == nullptr || size == frame::kOverhead + 2 * expected->bytes) return;
  checkFrameOfOtherLength(device, raw, size, expected->step);
}

// The rare frame whose length is not its region's: decoded, to know whether
// it is a good response at all.
void ReferenceController::checkFrameOfOtherLength(SMDVDevice& device, const std::uint8_t* raw,
                                                  std::size_t size, int step) {
  namespace frame = framework::frame;
  const frame::DecodeResult decoded =
      frame::decode(raw, size, frame::DecodeOptions{options_.tolerateLengthChecksum});
  if (decoded.ok()) checkPayload(device, step, decoded.frame);
}

// The last listed payload of the step and group, as the list is read: it
// is the last of the step's few in expectedByStep_.
const ExpectedPayload* ReferenceController::expectedFor(int step, int group) const {
  const std::vector<ExpectedPayload>& all = options_.expectedPayloads;
  std::size_t at = 0;
  if (!stepStarts_.empty()) {
    if (step < firstStep_ || step - firstStep_ >= static_cast<int>(stepStarts_.size()) - 1) {
      return nullptr;
    }
    at = stepStarts_[static_cast<std::size_t>(step - firstStep_)];
  } else {
    at = static_cast<std::size_t>(
        std::lower_bound(expectedSlots_.begin(), expectedSlots_.end(), step,
                         [](const ExpectedSlot& slot, int wanted) { return slot.step < wanted; }) -
        expectedSlots_.begin());
  }
  std::size_t found = expectedSlots_.size();
  for (; at < expectedSlots_.size() && expectedSlots_[at].step == step; ++at) {
    if (expectedSlots_[at].group == group) found = at;
  }
  return found != expectedSlots_.size() ? &all[expectedByStep_[found]] : nullptr;
}

// A good response whose payload is not as long as its record region: the
// device copies what fits, so a short or empty one leaves the rest of the
// region at the earlier round's bytes and a long one loses its tail. The
// round still completes, so this is the one place it shows.
void ReferenceController::checkPayload(SMDVDevice& device, int step,
                                       const framework::frame::Frame& frame) {
  if (frame.cid2 != 0x00) return;  // an error answer carries no region
  const ExpectedPayload* expected = expectedFor(step, frame.cid1);
  if (expected == nullptr || frame.info.size() == expected->bytes) return;
  std::uint64_t suppressed = 0;
  if (!lengthWarnings_.allow(std::chrono::steady_clock::now(), suppressed)) return;
  const std::size_t got = frame.info.size();
  const std::string region = expected->region.empty() ? std::string("its record region")
                                                      : "its region " + expected->region;
  std::string text = "step " + std::to_string(step) + " answered ";
  if (got == 0) {
    text += "no payload; " + region + " (" + std::to_string(expected->bytes) +
            " bytes) keeps the earlier round's bytes";
  } else if (got < expected->bytes) {
    text += std::to_string(got) + " payload bytes of the " + std::to_string(expected->bytes) + " " +
            region + " holds; the rest keeps the earlier round's bytes";
  } else {
    text += std::to_string(got) + " payload bytes, " + std::to_string(got - expected->bytes) +
            " more than the " + std::to_string(expected->bytes) + " " + region +
            " holds; the surplus is dropped";
  }
  if (suppressed > 0) {
    text += " (" + std::to_string(suppressed) + " similar messages held back)";
  }
  Json::Value fields;
  fields["step"] = step;
  fields["region"] = expected->region;
  fields["bytes"] = static_cast<Json::UInt>(got);
  fields["expected"] = static_cast<Json::UInt>(expected->bytes);
  fields["suppressed"] = static_cast<Json::UInt64>(suppressed);
  emit(device, "warning", text, fields);
}

void ReferenceController::exchangeFailed(SMDVDevice& device,
                                         const framework::ExchangeFailure& failure) {
  (void)device;
  lastFailure_ = failure;
}

}  // namespace smd::runtime
