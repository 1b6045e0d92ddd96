// Poll rounds driven by arbitrary responses, with cache restores, clock
// changes, signal values, report settings, value queries and reloads in
// between, in modes 1 and 5 with rules loaded.
//
// Input:  setup  op…      (setup bit 0: mode 5, else mode 1; at most 128 ops)
//   op % 12 = 0  RefreshStatus
//             1  deliverResponse: length u16, count u16 % 300, count bytes
//             2  LoadFromCache: shape u8 (0 611 bytes, 1 611 - 2 … 611 + 2,
//                2 any length i16, 3 the string form), then the bytes
//             3  process: shape u8 (bit 0 line noise; else a response frame,
//                bit 1 any ADR, bit 2 any RTN, bit 3 any CID1 instead of the
//                awaited group), INFO u16 % 300 bytes, read size u8 + 1
//             4  exchangeTimedOut
//             5  clock: shape u8 (0 forward u8 s, 1 back u8 s, 2 forward
//                u16 min, 3 any u64)
//             6  signal value: key u8, kind u8, value
//             7  report setting: id u8, flags u8, delta, percent, period,
//                last time u32, last value (floats as u32 bits)
//             8  Get_Value
//             9  DeviceIoControl: 0x140 with "{}" (abandons the round) or 0x321
//            10  InitSetting again, in mode 1, 5, 3 or 0 (u8 % 4); four at most
//                (the rule file is read at the first into mode 1; later ones
//                take what it read, the file being the same)
//            11  a whole round: RefreshStatus and eighteen responses of u8
//                bytes each
//
// The oracle is a model of the record: after every response or restore the
// record must equal it in bytes 0 … 603, pollStep_ must be the model's step,
// and a round ends in exactly one hand-over and one history row of the
// record, stamped with the clock's time.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "device/alarm_table.h"
#include "fuzz/fuzz_support.h"
#include "smdhost/framework/frame_codec.h"
#include "smdhost/framework/smd_controller.h"

namespace {

using q816fuzz::check;

constexpr unsigned int kDataId = 1001;
constexpr int kMaxOps = 128;
constexpr int kMaxReloads = 4;
constexpr std::size_t kRecordSize = 611;
constexpr std::size_t kStampAt = 604;
constexpr std::time_t kStart = 1700000000;
// INFO bytes of a response frame through process: fewer than 300.
constexpr std::size_t kMaxInfo = 300;

struct Region {
  int step;
  std::uint8_t group;  // CID1 of the step's command, and of its answer
  std::size_t offset;
  std::size_t size;
};
// Where each step's payload goes in the record.
constexpr std::array<Region, 18> kRegions{{
    {11, 0x40, 4, 47},   {12, 0x41, 51, 58},  {13, 0x42, 109, 52}, {14, 0x43, 161, 19},
    {15, 0xE1, 180, 46}, {16, 0x40, 226, 5},  {17, 0x41, 231, 22}, {18, 0x42, 253, 6},
    {19, 0x40, 259, 16}, {20, 0x41, 275, 14}, {21, 0x42, 289, 11}, {22, 0xE2, 300, 11},
    {23, 0x43, 311, 5},  {24, 0xE1, 316, 6},  {25, 0x40, 322, 41}, {26, 0x41, 363, 20},
    {27, 0x42, 383, 93}, {28, 0xE1, 476, 128},
}};

const Region* regionOf(int step) {
  for (const Region& r : kRegions) {
    if (r.step == step) return &r;
  }
  return nullptr;
}

// Keeps the last record handed over and stored, counts the rest; collects a
// rule value for every raised verdict so that the batch is not always empty.
class LeanController : public SMDController {
 public:
  bool takeRecord(SMDVDevice&, int typeCode, const unsigned char* data, unsigned int length,
                  bool) override {
    check(typeCode == 5156 && length == kRecordSize, "a record handed over with wrong type or size");
    taken.assign(data, data + length);
    ++takes;
    return true;
  }
  bool saveHistory(SMDVDevice&, const unsigned char* data, unsigned int length) override {
    check(length == kRecordSize, "a history row of the wrong size");
    saved.assign(data, data + length);
    ++saves;
    return true;
  }
  bool judgeBool(SMDVDevice& device, const smd::framework::BoolVerdict& verdict,
                 std::vector<rule_value>& collected) override {
    return judgeVerdict(device, smd::framework::BoolVerdictView(verdict), collected);
  }
  // Read in place: no copy of the verdict's texts for the inactive ones.
  bool judgeVerdict(SMDVDevice&, const smd::framework::BoolVerdictView& verdict,
                    std::vector<rule_value>& collected) override {
    ++verdicts;
    if (verdict.active) {
      ++active;
      // Room for a round's alarms at the first: no batch moved on the way.
      if (collected.capacity() == 0) collected.reserve(q816::kAlarmRows.size());
      collected.emplace_back();
      rule_value& value = collected.back();
      value.signalId = verdict.signalId;
      value.alarmId = verdict.alarmId;
      value.description = verdict.description;
      value.level = verdict.level;
      value.active = true;
    }
    return true;
  }
  bool judgeThreshold(SMDVDevice&, const std::string&, const std::string&, float, int,
                      std::vector<rule_value>&) override {
    ++thresholds;
    return true;
  }
  bool reportAnalog(SMDVDevice&, const std::string&, float) override {
    ++reports;
    return true;
  }
  bool submitBatch(SMDVDevice&, const std::vector<rule_value>&) override { return false; }
  int control(SMDVDevice&, int, const void*, int, void*, int, int&) override { return 0; }
  bool openPort(SMDVDevice&) override { return true; }
  void closePort(SMDVDevice&) override {}
  int sendBytes(SMDVDevice&, const unsigned char*, unsigned int length) override {
    ++sends;
    return static_cast<int>(length);
  }

  std::vector<std::uint8_t> taken;
  std::vector<std::uint8_t> saved;
  std::size_t takes = 0;
  std::size_t saves = 0;
  std::size_t sends = 0;
  std::size_t verdicts = 0;
  std::size_t active = 0;
  std::size_t thresholds = 0;
  std::size_t reports = 0;
};

const std::vector<std::string> kSignalKeys = {"batteryVoltage", "acVoltageA", "loadCurrent",
                                              "short"};
const std::vector<std::string> kSignalIds = {"0101001001", "0101002001", "0101003001", "123",
                                             "0106001101", "0106002101", "0106003101"};

std::string ruleFile() {
  std::string text =
      "[AI]\n"
      "batteryVoltage=0101001001,电池电压\n"
      "acVoltageA=0101002001,A相电压\n"
      "loadCurrent=0101003001,负载电流\n"
      "short=123,短\n"
      "[ALARM]\n";
  int n = 0;
  for (const q816::AlarmRow& row : q816::kAlarmRows) {
    text += std::string(row.name) + "=01010040" + std::to_string(10 + n++) + ",x\n";
  }
  return text;
}

Json::Value limit(Json::Value member, const char* kind, const char* value, const char* recover,
                  int level) {
  member[std::string(kind) + "Value"] = value;
  member[std::string(kind) + "ReconverValue"] = recover;
  member[std::string(kind) + "AlarmLevel"] = level;
  return member;
}

Json::Value configuration(int mode) {
  Json::Value config(Json::objectValue);
  config["appSetting"]["b_mode"] = mode;
  Json::Value battery(Json::objectValue);
  battery["ID"] = "0101001";
  battery["SignalName"] = "batteryVoltage";
  battery = limit(battery, "Up", "57.5", "56.5", 2);
  battery = limit(battery, "Low", "44", "45", 1);
  Json::Value ac(Json::objectValue);
  ac["ID"] = 102;
  ac["SignalName"] = "acVoltageA";
  ac = limit(ac, "Up2", "260", "250", 3);
  ac = limit(ac, "Low2", "-1e3", "nan", 1);
  Json::Value load(Json::objectValue);
  load["ID"] = "0101003";
  load["SignalName"] = "loadCurrent";
  load = limit(load, "Up", "inf", "0x10", 2);
  config["thresholdSetting"]["battery"] = battery;
  config["thresholdSetting"]["ac"] = ac;
  config["thresholdSetting"]["load"] = load;
  return config;
}

float floatFrom(std::uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool clockIsSane() {
  const std::time_t now = q816fuzz::clockNow();
  return now >= 0 && now <= 0xFFFFFFFFll;
}

// The configurations of the modes a session starts in or reloads, made once:
// InitSetting only reads them.
const Json::Value& configurationOf(int mode) {
  static const Json::Value configs[] = {configuration(0), configuration(1), configuration(2),
                                        configuration(3), configuration(4), configuration(5)};
  return configs[mode];
}

// Two threshold tables hold the same limits, bit for bit (a limit may be NaN).
bool sameTable(const ThresholdTable& a, const ThresholdTable& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    const ThresholdEntry& e = x.second;
    const ThresholdEntry& f = y.second;
    const float limits[] = {std::get<tentry::kThreshold>(e), std::get<tentry::kRecoverValue>(e),
                            std::get<tentry::kThreshold>(f), std::get<tentry::kRecoverValue>(f)};
    return x.first == y.first && std::get<tentry::kAlarmId>(e) == std::get<tentry::kAlarmId>(f) &&
           std::memcmp(&limits[0], &limits[2], 2 * sizeof(float)) == 0 &&
           std::get<tentry::kAlarmActive>(e) == std::get<tentry::kAlarmActive>(f) &&
           std::get<tentry::kAlarmLevel>(e) == std::get<tentry::kAlarmLevel>(f);
  });
}

// What InitSetting sets in a device: the same in two devices that were
// configured alike.
bool sameConfiguration(q816fuzz::FuzzDevice& a, q816fuzz::FuzzDevice& b) {
  return a.b_mode_ == b.b_mode_ && a.aiSignalMap_ == b.aiSignalMap_ &&
         a.alarmSignalIdMap_ == b.alarmSignalIdMap_ && sameTable(a.upThresholds_, b.upThresholds_) &&
         sameTable(a.up2Thresholds_, b.up2Thresholds_) &&
         sameTable(a.lowThresholds_, b.lowThresholds_) &&
         sameTable(a.low2Thresholds_, b.low2Thresholds_) && a.signalLevels() == b.signalLevels() &&
         a.signalValues().size() == b.signalValues().size() &&
         std::equal(a.signalValues().begin(), a.signalValues().end(), b.signalValues().begin(),
                    [](const auto& x, const auto& y) {
                      return x.first == y.first &&
                             std::memcmp(&x.second, &y.second, sizeof x.second) == 0;
                    }) &&
         a.address() == b.address();
}

// What Init and InitSetting in one mode leave in a new device, made once per
// process: the rule file is read and the tables are built here, not for every
// input. A session's device starts as a copy of it.
class Prototype {
 public:
  explicit Prototype(int mode) : mode_(mode) {
    configured_.Init(std::weak_ptr<SMDController>(), kDataId, Json::Value(Json::objectValue));
    configured_.InitSetting(configurationOf(mode));
  }

  // A device fresh from Init, on its own controller, takes what InitSetting
  // loaded: the record (its data id), the mode, the rule file's maps, the
  // threshold tables and the mode-3 host tables; the protocol reads its own
  // settings from the configuration as InitSetting has it do.
  void configure(q816fuzz::FuzzDevice& device) {
    std::memcpy(&device.data_, &configured_.data_, sizeof device.data_);
    device.b_mode_ = configured_.b_mode_;
    device.aiSignalMap_ = configured_.aiSignalMap_;
    device.alarmSignalIdMap_ = configured_.alarmSignalIdMap_;
    device.upThresholds_ = configured_.upThresholds_;
    device.up2Thresholds_ = configured_.up2Thresholds_;
    device.lowThresholds_ = configured_.lowThresholds_;
    device.low2Thresholds_ = configured_.low2Thresholds_;
    device.signalLevels() = configured_.signalLevels();
    device.signalValues() = configured_.signalValues();
    device.PMBusProtocol::InitSetting(configurationOf(mode_));
  }

  // What InitSetting in mode 1 does to a device whose maps hold the rule
  // file already (it was read for this device before, and the file stays as
  // it is): the same entries merged in, the maps replaced whole (a change,
  // which the next round resolves again), the mode and the protocol's
  // settings taken. Only the mode-1 prototype has the rule file's maps.
  void readRuleFileAgain(q816fuzz::FuzzDevice& device) const {
    device.data_.dataId = device.DataId();
    device.b_mode_ = 1;
    device.aiSignalMap_ = configured_.aiSignalMap_;
    device.alarmSignalIdMap_ = configured_.alarmSignalIdMap_;
    device.PMBusProtocol::InitSetting(configurationOf(1));
  }

 private:
  int mode_;
  q816fuzz::FuzzDevice configured_;
};

Prototype& prototypeOf(int mode) {
  static Prototype mode1(1);
  static Prototype mode5(5);
  return mode == 5 ? mode5 : mode1;
}

class Session {
 public:
  // `configured`: the device is configured as a copy of the mode's
  // prototype, and reads the rule file once at most; otherwise by
  // InitSetting itself, every time.
  explicit Session(int mode, bool configured = true) : copies_(configured) {
    device_->Init(host_, kDataId, Json::Value(Json::objectValue));
    if (configured) {
      prototypeOf(mode).configure(*device_);
    } else {
      device_->InitSetting(configurationOf(mode));
    }
    device_->signalJson_ = Json::Value(Json::objectValue);
    resync();
  }

  q816fuzz::FuzzDevice& device() { return *device_; }

  // What a session left behind, to tell two sessions apart.
  std::string outcome() const {
    const auto* bytes = reinterpret_cast<const char*>(record());
    std::string text(bytes, kRecordSize);
    text.append(host_->taken.begin(), host_->taken.end());
    text += std::to_string(host_->takes) + ' ' + std::to_string(host_->saves) + ' ' +
            std::to_string(host_->sends) + ' ' + std::to_string(host_->verdicts) + ' ' +
            std::to_string(host_->active) + ' ' + std::to_string(host_->thresholds) + ' ' +
            std::to_string(host_->reports) + ' ' + std::to_string(device_->pollStep_) + ' ' +
            std::to_string(device_->alarmSeq()) + ' ' + std::to_string(device_->b_mode_);
    return text;
  }

  void run(q816fuzz::ByteReader& in) {
    for (int ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
      try {
        step(in);
      } catch (const std::exception&) {
        // The time library refusing a wild clock passes to the host.
        resync();
      }
    }
  }

 private:
  void step(q816fuzz::ByteReader& in) {
    switch (in.u8() % 12) {
      case 0: refresh(); break;
      case 1: {
        const std::uint16_t length = in.u16();
        std::size_t count = 0;
        const std::uint8_t* payload = in.view(in.u16() % 300u, count);
        deliver(length, payload, count);
        break;
      }
      case 2: restore(in); break;
      case 3: processBytes(in); break;
      case 4: timeOut(); break;
      case 5: moveClock(in); break;
      case 6: setSignal(in); break;
      case 7: setReport(in); break;
      case 8: query(); break;
      case 9: control(in); break;
      case 10: reload(in); break;
      default: {
        refresh();
        std::size_t count = 0;
        const std::uint8_t* payload = in.view(in.u8(), count);
        for (int i = 0; i < 18; ++i) {
          deliver(static_cast<std::uint16_t>(2 * count), payload, count);
        }
        break;
      }
    }
  }

  const std::uint8_t* record() const {
    return reinterpret_cast<const std::uint8_t*>(&device_->data_);
  }

  void resync() {
    std::memcpy(model_.data(), record(), kRecordSize);
    step_ = device_->pollStep_;
  }

  void checkRecord(const char* what) const {
    check(std::memcmp(record(), model_.data(), kStampAt) == 0, what);
    check(device_->pollStep_ == step_, "pollStep_ differs from the model");
  }

  // A round just ended: handed over and stored once, as the record now is,
  // stamped with the clock's time.
  void checkRoundEnd(std::size_t takesBefore, std::size_t savesBefore) const {
    check(host_->takes == takesBefore + 1 && host_->saves == savesBefore + 1,
          "a round did not end in one hand-over and one history row");
    check(std::memcmp(host_->taken.data(), record(), kRecordSize) == 0,
          "the record handed over is not the device's");
    check(host_->saved == host_->taken, "the history row differs from the record handed over");
    check(device_->dataReady(), "a round ended without data ready");
    if (!clockIsSane()) return;
    const std::time_t now = q816fuzz::clockNow();
    std::tm utc{};
    gmtime_r(&now, &utc);
    const TTime& stamp = device_->data_.updateTime;
    check(stamp.year == utc.tm_year + 1900 && stamp.month == utc.tm_mon + 1 &&
              stamp.day == utc.tm_mday && stamp.hour == utc.tm_hour &&
              stamp.minute == utc.tm_min && stamp.second == utc.tm_sec,
          "the record's time stamp is not the round's time");
  }

  void refresh() {
    check(device_->RefreshStatus() == 1, "RefreshStatus did not answer 1");
    step_ = 11;
    checkRecord("RefreshStatus changed the record");
  }

  void deliver(std::uint16_t length, const std::uint8_t* payload, std::size_t count) {
    respond(length, payload, count, [&] { return device_->deliverResponse(length, payload, count); });
  }

  // One response reaches process_payload through `send`; the model takes it
  // first. `send` answers what process_payload answered, or -2 when it
  // cannot tell (the bytes went through process).
  template <typename Send>
  void respond(std::uint16_t length, const std::uint8_t* payload, std::size_t count, Send send) {
    const std::size_t takes = host_->takes;
    const std::size_t saves = host_->saves;
    const std::size_t sends = host_->sends;
    const Region* region = regionOf(step_);
    int expected = 1;
    if (region != nullptr) {
      // Payload bytes past the count arrive as zeros.
      const std::size_t copied = std::min<std::size_t>(length / 2u, region->size);
      const std::size_t given = std::min(copied, count);
      if (given > 0) std::memcpy(model_.data() + region->offset, payload, given);
      std::memset(model_.data() + region->offset + given, 0, copied - given);
      if (step_ == 28) {
        expected = 0;
      } else {
        ++step_;
      }
    }
    const int result = send();
    check(result == -2 || result == expected, "process_payload answered other than the model");
    checkRecord("a response changed the record other than the model");
    if (expected == 0) {
      checkRoundEnd(takes, saves);
    } else {
      check(host_->takes == takes, "a record handed over before the round ended");
      check(host_->sends == sends + (region != nullptr ? 1 : 0),
            "not one command after a response");
    }
  }

  void restore(q816fuzz::ByteReader& in) {
    const std::uint8_t shape = in.u8() % 4;
    int length = static_cast<int>(kRecordSize);
    if (shape == 1) length += static_cast<int>(in.u8() % 5) - 2;
    if (shape == 2) length = static_cast<std::int16_t>(in.u16());
    const std::size_t real = length > 0 ? static_cast<std::size_t>(length) : 1;
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[real]());
    std::size_t got = 0;
    const std::uint8_t* bytes = in.view(real, got);
    std::memcpy(copy.get(), bytes, got);

    std::array<std::uint8_t, kRecordSize> before{};
    std::memcpy(before.data(), record(), kRecordSize);
    const bool readyBefore = device_->dataReady();
    const std::size_t takes = host_->takes;
    const std::size_t saves = host_->saves;
    const bool taken =
        shape == 3 ? device_->LoadFromCache(std::string(reinterpret_cast<char*>(copy.get()), real))
                   : device_->LoadFromCache(copy.get(), length);
    const int usedLength = shape == 3 ? static_cast<int>(real) : length;
    if (usedLength != static_cast<int>(kRecordSize)) {
      check(!taken, "LoadFromCache took a copy of the wrong size");
      check(std::memcmp(before.data(), record(), kRecordSize) == 0,
            "a refused copy changed the record");
      check(device_->dataReady() == readyBefore && host_->takes == takes,
            "a refused copy ran the round's end");
      return;
    }
    check(taken, "LoadFromCache refused a copy of the record's size");
    std::memcpy(model_.data(), copy.get(), kRecordSize);
    checkRecord("a restored record differs from the copy");
    checkRoundEnd(takes, saves);
  }

  // Line bytes through the protocol base. A response frame is modelled: a
  // '~' ends whatever partial frame came before, so the frame decodes, and it
  // reaches process_payload when its ADR is ours, its CID1 the group of the
  // command sent last and its RTN 0; otherwise nothing changes. Noise is not
  // modelled, beyond leaving the data id alone.
  void processBytes(q816fuzz::ByteReader& in) {
    const std::uint8_t shape = in.u8();
    // The line's bytes in a block of their own size, so that the sanitizer
    // sees a read past them.
    std::unique_ptr<std::uint8_t[]> wire;
    std::size_t size = 0;
    const std::uint8_t* info = nullptr;
    std::size_t infoSize = 0;
    bool answer = false;
    if ((shape & 1) != 0) {
      const std::uint8_t* noise = in.view(in.u8(), size);
      wire.reset(new std::uint8_t[size]);
      if (size > 0) std::memcpy(wire.get(), noise, size);
    } else {
      const std::uint8_t adr = (shape & 2) != 0 ? in.u8() : 1;
      // The answer carries the awaited command's group unless the input
      // picks another (a late answer to an earlier command).
      const Region* awaited = regionOf(step_);
      const std::uint8_t cid1 = (shape & 8) != 0 || awaited == nullptr ? in.u8() : awaited->group;
      const std::uint8_t cid2 = (shape & 4) != 0 ? in.u8() : 0;
      info = in.view(in.u16() % kMaxInfo, infoSize);
      size = smd::framework::frame::kOverhead + 2 * infoSize;
      wire.reset(new std::uint8_t[size]);
      smd::framework::frame::encodeInto(reinterpret_cast<char*>(wire.get()), size, 0x22, adr, cid1,
                                        cid2, info, infoSize);
      answer = adr == 1 && cid2 == 0 && awaited != nullptr && cid1 == awaited->group;
    }
    const std::size_t read = in.u8() + 1u;
    const auto feed = [&] {
      for (std::size_t at = 0; at < size; at += read) {
        const auto count = static_cast<unsigned int>(std::min(read, size - at));
        device_->process(wire.get() + at, count);
      }
      return -2;
    };
    if (answer) {
      respond(static_cast<std::uint16_t>(2 * infoSize), info, infoSize, feed);
      return;
    }
    const std::size_t takes = host_->takes;
    feed();
    if ((shape & 1) == 0) {
      checkRecord("a refused or stray frame changed the record or the step");
      check(host_->takes == takes, "a refused or stray frame ended a round");
      return;
    }
    check(std::memcmp(model_.data(), record(), 4) == 0, "line noise wrote the data id");
    resync();
  }

  void timeOut() {
    device_->exchangeTimedOut();
    checkRecord("a timeout changed the record or the step");
  }

  void moveClock(q816fuzz::ByteReader& in) {
    // Steps wrap around, as a clock set to anything may be stepped again.
    const auto now = static_cast<std::uint64_t>(q816fuzz::clockNow());
    std::uint64_t next = 0;
    switch (in.u8() % 4) {
      case 0: next = now + in.u8(); break;
      case 1: next = now - in.u8(); break;
      case 2: next = now + 60u * in.u16(); break;
      default: next = in.u64(); break;
    }
    q816fuzz::setClock(static_cast<std::time_t>(next));
  }

  void setSignal(q816fuzz::ByteReader& in) {
    const std::uint8_t pick = in.u8();
    const std::string key = pick % 8 < kSignalKeys.size() ? kSignalKeys[pick % 8]
                                                          : in.bytes(in.u8() % 16u);
    Json::Value& slot = device_->signalJson_[key];
    switch (in.u8() % 7) {
      case 0: slot = floatFrom(in.u32()); break;
      case 1: {
        const std::uint64_t bits = in.u64();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        slot = value;
        break;
      }
      case 2: slot = static_cast<Json::Int64>(in.u64()); break;
      case 3: slot = in.bytes(in.u8() % 16u); break;
      case 4: slot = (in.u8() & 1) != 0; break;
      case 5: slot = Json::Value(); break;
      default: slot = Json::Value(Json::arrayValue); slot.append(1); break;
    }
  }

  void setReport(q816fuzz::ByteReader& in) {
    const std::string& id = kSignalIds[in.u8() % kSignalIds.size()];
    SMDVDevice::BAOSetting setting;
    const std::uint8_t flags = in.u8();
    setting.changeEnabled = (flags & 1) != 0;
    setting.percentEnabled = (flags & 2) != 0;
    setting.periodEnabled = (flags & 4) != 0;
    setting.changeDelta = floatFrom(in.u32());
    setting.changePercent = floatFrom(in.u32());
    setting.periodMinutes = floatFrom(in.u32());
    setting.lastReportTime = in.u32();
    setting.lastReportValue = floatFrom(in.u32());
    device_->aoSettingMap_[id] = setting;
  }

  // Answers only by exception, and the answer follows the state.
  void query() const {
    const std::string expected = expectedAnswer();
    try {
      device_->Get_Value(0, "batteryVoltage");
    } catch (const std::out_of_range& answer) {
      if (!expected.empty()) {
        check(answer.what() == expected, "Get_Value gave the wrong answer");
      }
      return;
    }
    q816fuzz::fail("Get_Value returned a value");
  }

  // Empty when the clock is out of the time library's reach.
  std::string expectedAnswer() const {
    using boost::posix_time::ptime;
    if (!device_->dataReady()) return "数据未就绪";
    // The query reads the clock before it judges the round time: a clock
    // out of the time library's reach fails it with the library's error,
    // whatever the round time holds.
    if (!clockIsSane()) return {};
    const ptime last = device_->lastUpdate_;
    if (last.is_not_a_date_time() || last.is_neg_infinity()) return "数据已超时";
    if (last.is_pos_infinity()) return "不支持变量";
    const ptime now = boost::posix_time::from_time_t(q816fuzz::clockNow());
    return (now - last).total_seconds() > 60 ? "数据已超时" : "不支持变量";
  }

  void control(q816fuzz::ByteReader& in) {
    char reply[256];
    int retLen = 0;
    if ((in.u8() & 1) != 0) {
      device_->DeviceIoControl(0x140, "{}", 2, reply, sizeof reply, retLen);
      step_ = 0x140;
    } else {
      device_->DeviceIoControl(0x321, nullptr, 0, reply, sizeof reply, retLen);
    }
    checkRecord("a request changed the record");
  }

  void reload(q816fuzz::ByteReader& in) {
    // 3 runs the alarm table without tables, 0 evaluates nothing.
    constexpr int kModes[] = {1, 5, 3, 0};
    const int mode = kModes[in.u8() % 4];
    // Reading the rule file costs more than all else; a few reloads show
    // what a reload does between rounds.
    if (++reloads_ > kMaxReloads) return;
    // The rule file does not change: once this device has read it, reading
    // it again merges the same entries into maps that hold them, which the
    // mode-1 prototype's maps are (checkPrototypes compares the two).
    if (mode == 1 && copies_ && ruleFileRead_) {
      prototypeOf(1).readRuleFileAgain(*device_);
    } else {
      device_->InitSetting(configurationOf(mode));
      ruleFileRead_ = ruleFileRead_ || mode == 1;
    }
    const std::uint32_t dataId = kDataId;
    std::memcpy(model_.data(), &dataId, sizeof dataId);
    checkRecord("InitSetting changed more than the data id");
  }

  std::shared_ptr<LeanController> host_ = std::make_shared<LeanController>();
  std::unique_ptr<q816fuzz::FuzzDevice> device_ = std::make_unique<q816fuzz::FuzzDevice>();
  std::array<std::uint8_t, kRecordSize> model_{};
  int step_ = 0;
  int reloads_ = 0;
  const bool copies_;
  bool ruleFileRead_ = false;
};

// A program that gives every part of the configuration a say: rounds with
// all alarms active and with none, signal values for every key, report
// settings, reloads into every mode and back.
std::vector<std::uint8_t> probeProgram(int mode) {
  std::vector<std::uint8_t> program = {static_cast<std::uint8_t>(mode == 5 ? 1 : 0)};
  const auto add = [&](std::initializer_list<std::uint8_t> bytes) {
    program.insert(program.end(), bytes);
  };
  for (std::uint8_t key = 0; key < 4; ++key) add({6, key, 0, 0x00, 0x00, 0x70, 0x42});
  add({7, 0, 7, 0, 0, 0, 0x3F, 0, 0, 0x20, 0x41, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0});
  add({11, 128});
  program.insert(program.end(), 128, 1);
  add({5, 0, 61, 8, 11, 0});
  // Mode 1 twice: the second reads the rule file again.
  for (std::uint8_t next : {0, 2, 1, 0}) {
    add({10, next, 11, 128});
    program.insert(program.end(), 128, 2);
    add({5, 0, 61, 8});
  }
  return program;
}

// The copies must be exact: a session on a copied device, which reads the
// rule file once, behaves as one on a device InitSetting configured and
// reconfigured every time, in both modes, and ends configured alike.
void checkPrototypes() {
  for (const int mode : {1, 5}) {
    const std::vector<std::uint8_t> program = probeProgram(mode);
    std::string outcomes[2];
    std::unique_ptr<Session> sessions[2];
    for (const bool copied : {false, true}) {
      q816fuzz::setClock(kStart);
      q816fuzz::ByteReader in(program.data() + 1, program.size() - 1);
      auto& session = sessions[copied ? 1 : 0];
      session = std::make_unique<Session>(mode, copied);
      outcomes[copied ? 1 : 0] = session->outcome();
      session->run(in);
      outcomes[copied ? 1 : 0] += session->outcome();
    }
    check(outcomes[0] == outcomes[1],
          "a device configured as a copy of the prototype behaves otherwise than InitSetting's");
    check(sameConfiguration(sessions[0]->device(), sessions[1]->device()),
          "a device configured as a copy of the prototype ends configured otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  q816fuzz::silenceStdout();
  q816fuzz::enterScratchDir(argc, argv);
  q816fuzz::writeFile("ini/1001.ini", ruleFile());
  q816fuzz::installClock(kStart);
  checkPrototypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::setClock(kStart);
  q816fuzz::ByteReader in(data, size);
  Session session((in.u8() & 1) != 0 ? 5 : 1);
  session.run(in);
  return 0;
}
