// What the libFuzzer targets share: a device with its inner state open, a
// reader that takes an input apart from the front (so seeds can be written
// by hand), a quiet standard output, a scratch working directory and a clock
// the input sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <json/value.h>

#include "device/q816_305c2.h"
#include "fuzz/fuzz_input.h"
#include "smdhost/testing/recording_controller.h"

namespace q816fuzz {

// The inner state of a Q816_305C2, for setting up inputs and for oracles.
class FuzzDevice : public Q816_305C2 {
 public:
  using Generic::aiSignalMap_;
  using Generic::alarmSignalIdMap_;
  using Generic::b_mode_;
  using Generic::data_;
  using Generic::low2Thresholds_;
  using Generic::lowThresholds_;
  using Generic::signalJson_;
  using Generic::up2Thresholds_;
  using Generic::upThresholds_;
  using Q816_305C2::controlResult_;

  using PMBusProtocol::pollStep_;
  using SMDVDevice::aoSettingMap_;
  using SMDVDevice::dataReady_;
  using SMDVDevice::lastUpdate_;

  // Every member a target's inputs can change through the device's
  // interface, as a value. Not in it: what only construction and Init set;
  // what the bases keep to themselves, which is the protocol's response
  // buffer (each response replaces all of it that is read), what only the
  // byte-stream path reads (the stream decoder and its options, the last
  // failure, the stray count and the group awaited: process() and
  // exchangeTimedOut(), which no target that keeps a rig calls), and the
  // lists the device resolves from its maps (resolved again after a map
  // changes, and putting a map back is a change).
  struct State {
    Q816_305C2_Data_t data{};
    int mode = 1;
    AlarmSignalIdMap alarms;
    AiSignalMap ai;
    ThresholdTable up, up2, low, low2;
    boost::posix_time::ptime signalJsonStamp;
    Json::Value signalJson;
    int controlResult = -1;
    std::int32_t pollStep = 0;
    unsigned char protocolVersion = 0;
    unsigned char address = 0;
    PMBusResponse* currentResponse = nullptr;
    bool processing = false;
    bool stalled = false;
    bool dataReady = false;
    boost::posix_time::ptime lastUpdate;
    std::vector<rule_value> ruleValues;
    std::uint16_t alarmSeq = 0;
    bool roundAlarmFlag = false;
    std::map<std::string, BAOSetting> aoSettings;
    std::map<std::string, int> signalLevels;
    std::map<std::string, float> signalValues;
  };
  State save() const;
  void restore(const State& state);

 private:
  template <typename Device, typename Kept, typename Visit>
  static void eachKept(Device& device, Kept& state, const Visit& visit);
};

// Answers every host call as RecordingController does with its default
// answers (controlResult aside) and keeps nothing but a count per kind: the
// targets' oracles need no arguments of host calls, and keeping a copy of
// every frame, verdict and record cost more than the device's own work.
class CountingController : public SMDController {
 public:
  using Kind = smd::testing::RecordingController::Kind;

  std::size_t count(Kind kind) const { return counts_[static_cast<std::size_t>(kind)]; }

  bool takeRecord(SMDVDevice&, int, const unsigned char*, unsigned int, bool) override {
    return tally(Kind::kTakeRecord, true);
  }
  bool saveHistory(SMDVDevice&, const unsigned char*, unsigned int) override {
    return tally(Kind::kSaveHistory, true);
  }
  bool judgeBool(SMDVDevice&, const smd::framework::BoolVerdict&,
                 std::vector<rule_value>&) override {
    return tally(Kind::kJudgeBool, true);
  }
  bool judgeVerdict(SMDVDevice&, const smd::framework::BoolVerdictView&,
                    std::vector<rule_value>&) override {
    return tally(Kind::kJudgeBool, true);
  }
  bool judgeThreshold(SMDVDevice&, const std::string&, const std::string&, float, int,
                      std::vector<rule_value>&) override {
    return tally(Kind::kJudgeThreshold, true);
  }
  bool reportAnalog(SMDVDevice&, const std::string&, float) override {
    return tally(Kind::kReportAnalog, true);
  }
  bool submitBatch(SMDVDevice&, const std::vector<rule_value>&) override {
    return tally(Kind::kSubmitBatch, false);
  }
  int control(SMDVDevice&, int, const void*, int, void*, int, int&) override {
    tally(Kind::kControl, true);
    return controlResult;
  }
  bool openPort(SMDVDevice&) override { return tally(Kind::kOpenPort, true); }
  void closePort(SMDVDevice&) override { tally(Kind::kClosePort, true); }
  int sendBytes(SMDVDevice&, const unsigned char*, unsigned int length) override {
    tally(Kind::kSendBytes, true);
    return static_cast<int>(length);
  }
  void exchangeFailed(SMDVDevice&, const smd::framework::ExchangeFailure&) override {
    tally(Kind::kExchangeFailed, true);
  }

  int controlResult = 0;

 private:
  bool tally(Kind kind, bool answer) {
    ++counts_[static_cast<std::size_t>(kind)];
    return answer;
  }

  std::size_t counts_[static_cast<std::size_t>(Kind::kExchangeFailed) + 1] = {};
};

// A device wired to its own counting controller, as the host hands it over.
//
// A target may keep one rig for its whole run: set it up once, keep() it,
// and restore() it when each input is done (RestoredAfterInput), so that
// every input meets the device as the first one did, whatever earlier
// inputs did to it. The controller's counts go on (targets compare them
// before and after a call).
struct Rig {
  std::shared_ptr<CountingController> host = std::make_shared<CountingController>();
  std::unique_ptr<FuzzDevice> device = std::make_unique<FuzzDevice>();

  explicit Rig(unsigned int dataId) {
    device->Init(host, dataId, Json::Value(Json::objectValue));
  }

  void keep() { kept = device->save(); }
  void restore() { device->restore(kept); }

  FuzzDevice::State kept;
};

// Restores a kept rig when the input that uses it is done, on every way out.
// Done at the end rather than the start, what an input allocated in the
// device is freed within its own run: libFuzzer runs an input again, and
// then searches the heap for leaks, when a run leaves more allocations than
// it frees (and gives that up after a thousand tries).
class RestoredAfterInput {
 public:
  explicit RestoredAfterInput(Rig& rig) : rig_(rig) {}
  ~RestoredAfterInput() { rig_.restore(); }
  RestoredAfterInput(const RestoredAfterInput&) = delete;
  RestoredAfterInput& operator=(const RestoredAfterInput&) = delete;

 private:
  Rig& rig_;
};

// A complete round: RefreshStatus, then eighteen responses, each with the
// same `count` payload bytes and a length field of two units per byte.
// Returns what the last process_payload returned (0 for a completed round).
int completeRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count);

// completeRound in two parts: RefreshStatus and the seventeen responses
// before the last; then the last response, which ends the round (result as
// completeRound's). A target whose rounds all carry the same payload starts
// one round before it keeps its rig, and each input only ends it: the
// exchanges before the last fill the record's regions and move the
// exchange along, the same for every input (the commands they send carry
// the address a configuration sets, which the counting controller drops).
void startRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count);
int endRound(FuzzDevice& device, const std::uint8_t* payload, std::size_t count);

// A rig fresh from Init with startRound done, kept: each input that uses it
// (RestoredAfterInput) meets it so, and one with a round only ends it.
std::unique_ptr<Rig> keptRigInRound(unsigned int dataId, const std::uint8_t* payload,
                                    std::size_t count);

// Json::Reader::parse, with its one exception (nesting deeper than its stack
// limit) taken as a failed parse. `value` holds what was read either way.
bool parseJson(std::string_view text, Json::Value& value, bool collectComments = true);
bool parseJson(const char* begin, const char* end, Json::Value& value,
               bool collectComments = true);

// Points std::cout at a buffer that drops everything: the plug-in writes a
// line for most operations.
void silenceStdout();

// Makes a fresh directory under TMPDIR (or /dev/shm, or /tmp), with ini/
// and ini/tessan/ in it, and makes it the working directory. Once per process.
//
// Call it from LLVMFuzzerInitialize with libFuzzer's arguments: it makes the
// paths among them absolute first (inputs, corpus folders, path flags) and
// puts the artifacts in the directory the fuzzer was started in, so that
// `fuzz_x crash-…` and relative corpus folders work as usual. The directory
// goes when the process exits normally.
const std::string& enterScratchDir(int* argc, char*** argv);

// Writes `bytes` to `path`, replacing the file.
void writeFile(const std::string& path, const std::string& bytes);

// The wall clock the device reads, set by the input. Also fixes TZ=UTC0 so
// that local time is the input's time.
void installClock(std::time_t now);
void setClock(std::time_t now);
std::time_t clockNow();

}  // namespace q816fuzz
