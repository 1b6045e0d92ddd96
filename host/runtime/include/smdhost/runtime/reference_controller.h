// The reference host's controller of one device: it does for real what the
// device's host services promise. Alarm verdicts become raise and clear
// events, the host's threshold rules judge analog values and collect rule
// values, analog reports and batches are told, records go to the SQLite
// history, frames go out on the serial line.
//
// Every operation runs on the device's polling thread; the event log and the
// history store it shares with other devices are safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "smdhost/framework/frame_codec.h"
#include "smdhost/framework/smd_controller.h"
#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/history_store.h"
#include "smdhost/runtime/host_settings.h"
#include "smdhost/runtime/host_status.h"
#include "smdhost/runtime/host_thresholds.h"
#include "smdhost/runtime/line_health.h"
#include "smdhost/runtime/serial_port.h"

class PMBusProtocol;

namespace smd::runtime {

// DeviceIoControl code that hands out the address of the device's signal
// object (a Json::Value*), for use on the polling thread only.
constexpr int kSignalObjectAddressCode = 0x323;

// The payload a poll step's response should carry: the size of the record
// region it fills. The device's own tables know them; the host hands them
// over, so that a controller that answers short, long or empty is told.
struct ExpectedPayload {
  int step = 0;
  std::uint8_t group = 0;  // CID1 of the step's command and response
  std::size_t bytes = 0;
  std::string region;  // the region's name, for the message
};

class ReferenceController : public SMDController {
 public:
  struct Options {
    bool trace = false;                   // every frame in hex with its decoding
    std::chrono::milliseconds pause{0};   // before every command, for slow controllers
    bool tolerateLengthChecksum = false;  // for the frame decoder
    // Checked against every good response of a listed step; empty: no check.
    std::vector<ExpectedPayload> expectedPayloads;
    unsigned lengthWarningBurst = 3;  // then one a minute, with the number held back
    std::chrono::milliseconds lengthWarningInterval{60000};
  };

  // `history` may be null: records are then not stored.
  ReferenceController(EventLog& events, HistoryStore* history, Options options);

  // Keeps the signal definitions and the threshold rules; the report
  // settings and signal tables are the device's (applyHostTables).
  void setSettings(const HostSettings& settings);
  const std::vector<SignalDefinition>& signals() const { return definitions_; }
  void attachHistory(HistoryStore* history) { history_ = history; }
  // Told of every record the device hands over, with the round's time and
  // the named values decoded from it (an object, empty without "signals");
  // on the polling thread. Set before polling starts.
  using RecordListener = std::function<void(std::uint32_t dataId, std::time_t time,
                                            const unsigned char* data, unsigned int length,
                                            const Json::Value& values)>;
  void setRecordListener(RecordListener listener) { recordListener_ = std::move(listener); }
  // The line the device's frames go out on; not owned.
  void attachPort(SerialPort* port) { port_ = port; }

  // For the polling loop.
  std::uint64_t commandsSent() const { return commandsSent_; }
  bool sendFailed() const { return sendFailed_; }
  void beginRound() { sendFailed_ = false; }
  const framework::ExchangeFailure& lastFailure() const { return lastFailure_; }
  // Received bytes, before the device gets them: traced, and each good
  // response's payload checked against its step's expected length.
  void received(SMDVDevice& device, const std::uint8_t* bytes, std::size_t count);

  // State, for the host program and tests.
  bool alarmActive(const std::string& alarmId) const;
  std::size_t activeAlarms() const { return alarms_.size(); }
  HostThresholds::Side thresholdSide(const std::string& signalId) const {
    return rules_.side(signalId);
  }
  // Rows of this device the history committed.
  std::uint64_t historyRows() const;
  // The history's open batch is written now (a device changed state).
  void commitHistorySoon();
  // The named values of the last record and the alarms active now, for the
  // status view; on the polling thread.
  void fillStatus(DeviceStatus& status) const;

  bool takeRecord(SMDVDevice& device, int typeCode, const unsigned char* data, unsigned int length,
                  bool flag) override;
  bool saveHistory(SMDVDevice& device, const unsigned char* data, unsigned int length) override;
  bool judgeBool(SMDVDevice& device, const framework::BoolVerdict& verdict,
                 std::vector<rule_value>& collected) override;
  bool judgeVerdict(SMDVDevice& device, const framework::BoolVerdictView& verdict,
                    std::vector<rule_value>& collected) override;
  bool judgeThreshold(SMDVDevice& device, const std::string& signalId,
                      const std::string& signalName, float value, int flag,
                      std::vector<rule_value>& collected) override;
  bool reportAnalog(SMDVDevice& device, const std::string& signalId, float value) override;
  bool submitBatch(SMDVDevice& device, const std::vector<rule_value>& values) override;
  int control(SMDVDevice& device, int code, const void* in, int inLen, void* out, int outLen,
              int& retLen) override;
  bool openPort(SMDVDevice& device) override;
  void closePort(SMDVDevice& device) override;
  int sendBytes(SMDVDevice& device, const unsigned char* data, unsigned int length) override;
  void exchangeFailed(SMDVDevice& device, const framework::ExchangeFailure& failure) override;

 private:
  void emit(const SMDVDevice& device, const char* kind, std::string text, Json::Value fields);
  // judgeVerdict's raise or clear of the alarm `id`.
  [[gnu::noinline]] bool alarmChanged(SMDVDevice& device,
                                       const framework::BoolVerdictView& verdict,
                                       const std::string& id);
  [[gnu::noinline]] void beforeSending(SMDVDevice& device, const unsigned char* data,
                                       unsigned int length);
  [[gnu::noinline]] void receivedTraced(SMDVDevice& device, const std::uint8_t* bytes,
                                        std::size_t count);
  void traceFrame(SMDVDevice& device, bool received, const std::string& raw,
                  const smd::framework::frame::DecodeResult& decoded);
  void decodeSignals(SMDVDevice& device, const unsigned char* data, unsigned int length);
  void writeSignals(Json::Value& signals) const;
  // Decodes the signal into decoded_[signal]; false when it lies outside
  // the record.
  bool decodeCached(std::size_t signal, const unsigned char* data, std::size_t length);
  void checkPayload(SMDVDevice& device, int step, const framework::frame::Frame& frame);
  void findFrames(SMDVDevice& device, const std::uint8_t* bytes, std::size_t count);
  void keepFrameBytes(const std::uint8_t* bytes, std::size_t count);
  void growFrameBytes(const std::uint8_t* bytes, std::size_t count);
  void checkFrame(SMDVDevice& device, const std::uint8_t* raw, std::size_t size);
  [[gnu::noinline]] void checkFrameOfOtherLength(SMDVDevice& device, const std::uint8_t* raw,
                                                 std::size_t size, int step);
  const ExpectedPayload* expectedFor(int step, int group) const;
  // The device's poll step; the protocol base looked up once per device.
  int stepOf(SMDVDevice& device);
  // The configured signal a key, a signal id or a derived id names; null
  // when none does.
  const SignalDefinition* signalFor(const std::string& idOrKey) const;

  EventLog& events_;
  HistoryStore* history_;
  RecordListener recordListener_;
  Options options_;
  // The places of options_.expectedPayloads, by step and in list order
  // within a step.
  std::vector<std::size_t> expectedByStep_;
  // Where each step's places begin in expectedByStep_, from firstStep_ on,
  // and their end last; empty when the steps lie too far apart.
  std::vector<std::size_t> stepStarts_;
  int firstStep_ = 0;
  // The step and group of each place of expectedByStep_, side by side, for
  // the look-up of every response.
  struct ExpectedSlot {
    int step;
    int group;
  };
  std::vector<ExpectedSlot> expectedSlots_;
  SerialPort* port_ = nullptr;
  std::vector<SignalDefinition> definitions_;
  // Every name a signal goes by (its key, its id, the id derived from that:
  // its 4th character 6 and its 9th 1), as the definition and which of its
  // names, sorted by the name and, among equal names, in the order they are
  // taken (signalFor finds the first). Eight bytes a name and the derived
  // ids never written out: a device's state is counted in bytes. The name's
  // first four bytes, as one number that orders as they do, settle most
  // comparisons without reading the name (most names asked for are alarm
  // ids, which are no signal's).
  struct SignalName {
    std::uint32_t head;   // the first four bytes, big-endian, zero past the end
    std::uint32_t place;  // in definitions_, times 4, plus which name:
                          // 0 the key, 1 the id, 2 the derived id
  };
  std::vector<SignalName> signalNames_;
  // The name against a text, as std::string_view::compare orders them.
  int compareName(SignalName name, std::string_view text) const;
  static std::uint32_t headOf(std::string_view text);
  // Each definition's last decoding: the bytes it read (one to four, as
  // one word) and the value they gave, and whether this round decoded it
  // (then that value is this round's), for writing into the signal object
  // once all are decoded.
  struct SignalDecoding {
    double value = 0.0;
    std::uint32_t bytes = 0;
    bool valid = false;
    bool now = false;
  };
  std::vector<SignalDecoding> decoded_;
  // The places in definitions_ in the order of their keys, as an object
  // orders its members (stable: of two with one key the later comes last).
  std::vector<std::uint32_t> keyOrder_;
  HostThresholds rules_;
  // A raised alarm as the status shows it, less what its place tells: the
  // id is its key, the kind its map. A device alarm's text is mostly its
  // name, which is then not kept twice.
  struct HeldAlarm {
    std::string name;
    std::string text;  // empty while textIsName
    std::string unit;
    double value = 0.0;
    std::int64_t since = 0;
    int level = 0;
    bool hasValue = false;
    bool textIsName = false;
    void setText(const std::string& newText);
    void fill(StatusAlarm& alarm, const char* kind, const std::string& id) const;
  };
  std::map<std::string, HeldAlarm> alarms_;      // raised device alarms, by alarm id
  std::map<std::string, HeldAlarm> thresholds_;  // raised host thresholds, by signal id
  // Decoded from the last record: the signal's place in definitions_, its value.
  struct Reading {
    std::size_t signal;
    double value;
  };
  std::vector<Reading> readings_;
  int typeCode_ = 0;                               // of the record handed over last
  std::uint64_t commandsSent_ = 0;
  bool sendFailed_ = false;
  std::uint32_t historyDataId_ = 0;
  bool commitWithNextRow_ = false;  // an alarm or threshold changed this round
  framework::ExchangeFailure lastFailure_;
  bool askingSignalObject_ = false;
  // The signal object the device handed out by address, and that device.
  const SMDVDevice* signalsDevice_ = nullptr;
  Json::Value* signals_ = nullptr;
  bool warnedSignalObject_ = false;
  std::set<std::string> warnedSignals_;
  framework::frame::StreamDecoder decoder_;  // traced frames
  // The bytes received since the last CR, untraced (findFrames): the first
  // frameSize_ bytes.
  std::vector<std::uint8_t> frame_;
  std::size_t frameSize_ = 0;
  const SMDVDevice* protocolDevice_ = nullptr;
  const PMBusProtocol* protocol_ = nullptr;
  RateLimiter lengthWarnings_;
};

}  // namespace smd::runtime
