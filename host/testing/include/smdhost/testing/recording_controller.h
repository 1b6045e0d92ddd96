// A controller that keeps every call a device makes, with its arguments, in
// order, so that a test states exactly what the host received. Answers are
// settings; a hook runs after each call is kept (to add rule values, or to
// throw as a failing host service would).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "smdhost/framework/smd_controller.h"

namespace smd::testing {

class RecordingController : public SMDController {
 public:
  enum class Kind {
    kTakeRecord,
    kSaveHistory,
    kJudgeBool,
    kJudgeThreshold,
    kReportAnalog,
    kSubmitBatch,
    kControl,
    kOpenPort,
    kClosePort,
    kSendBytes,
    kExchangeFailed,
  };
  static const char* kindName(Kind kind);

  struct Call {
    Kind kind = Kind::kTakeRecord;
    int typeCode = 0;                 // takeRecord
    bool flag = false;                // takeRecord
    std::vector<std::uint8_t> bytes;  // record, history row, or frame sent
    framework::BoolVerdict verdict;              // judgeBool
    std::string signalId;             // judgeThreshold, reportAnalog
    std::string signalName;           // judgeThreshold
    float value = 0.0f;               // judgeThreshold, reportAnalog
    int flagArg = 0;                  // judgeThreshold's last argument
    std::vector<rule_value> batch;    // submitBatch
    int code = 0;                     // control
    std::vector<std::uint8_t> input;  // control
    int outLen = 0;                   // control
    framework::ExchangeFailure failure;          // exchangeFailed
  };

  // A command frame sent by the device, decoded.
  struct Command {
    std::uint8_t ver = 0;
    std::uint8_t adr = 0;
    std::uint8_t group = 0;
    std::uint8_t command = 0;
    std::vector<std::uint8_t> info;
    bool wellFormed = false;
  };
  // The bytes of one SendData call as a command; wellFormed false (and the
  // other fields zero) when they are no well-formed frame.
  static Command commandOf(const std::vector<std::uint8_t>& bytes);

  bool takeRecord(SMDVDevice& device, int typeCode, const unsigned char* data,
                  unsigned int length, bool flag) override;
  bool saveHistory(SMDVDevice& device, const unsigned char* data, unsigned int length) override;
  bool judgeBool(SMDVDevice& device, const framework::BoolVerdict& verdict,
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

  // Everything kept so far, in order (a copy: safe while a device runs on
  // another thread).
  std::vector<Call> calls() const;
  std::vector<Call> callsOf(Kind kind) const;
  std::vector<Kind> kinds() const;
  std::vector<Command> commands() const;
  void clear();

  // Answers.
  bool recordResult = true;
  bool historyResult = true;
  bool boolResult = true;
  bool thresholdResult = true;
  bool analogResult = true;
  bool batchResult = false;
  bool openResult = true;
  int controlResult = 0;
  // Runs after a call is kept. `collected` is the device's rule value list
  // for judgeBool and judgeThreshold, nullptr otherwise.
  std::function<void(const Call&, std::vector<rule_value>* collected)> onCall;

 private:
  void keep(const Call& call, std::vector<rule_value>* collected);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace smd::testing
