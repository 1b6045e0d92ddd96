// The seam between a device and the host program that runs it. Every host
// service that leaves the device object goes through here: the record sink,
// the history, the alarm verdicts, the analog reports, the batch submission,
// the control exchange and the port. The reference host implements it for
// real; tests use smd::testing::RecordingController.
#pragma once

#include <string>
#include <vector>

#include "smdhost/framework/rule_value.h"
#include "smdhost/framework/export.h"

class SMDVDevice;

namespace smd::framework {

// One boolean alarm verdict, as CheckThresholdBool receives it.
struct BoolVerdict {
  int level = 0;
  std::string signalId;
  std::string alarmId;
  std::string valueText;    // the alarm name, or the value as text
  std::string description;  // the alarm name again, or the alarm text
  bool active = false;
  unsigned short seq = 0;
};

// The same verdict with the device's own texts, read in place for the
// length of the call; nothing of it may be kept past the call.
struct BoolVerdictView {
  BoolVerdictView(int level, const std::string& signalId, const std::string& alarmId,
                  const std::string& valueText, const std::string& description, bool active,
                  unsigned short seq)
      : level(level),
        signalId(signalId),
        alarmId(alarmId),
        valueText(valueText),
        description(description),
        active(active),
        seq(seq) {}
  explicit BoolVerdictView(const BoolVerdict& verdict)
      : BoolVerdictView(verdict.level, verdict.signalId, verdict.alarmId, verdict.valueText,
                        verdict.description, verdict.active, verdict.seq) {}

  BoolVerdict copy() const {
    return BoolVerdict{level, signalId, alarmId, valueText, description, active, seq};
  }

  int level;
  const std::string& signalId;
  const std::string& alarmId;
  const std::string& valueText;
  const std::string& description;
  bool active;
  unsigned short seq;
};

// Why an exchange failed, as the protocol base saw it.
struct ExchangeFailure {
  int step = 0;         // the poll step whose response was awaited
  std::string reason;   // "timeout", a frame error name, or "rtn 0x.."
};

}  // namespace smd::framework

class SMD_FRAMEWORK_API SMDController {
 public:
  virtual ~SMDController() = default;

  // SendSP: the device hands over its record.
  virtual bool takeRecord(SMDVDevice& device, int typeCode, const unsigned char* data,
                          unsigned int length, bool flag) = 0;
  // SaveDeviceHistory: one stored record.
  virtual bool saveHistory(SMDVDevice& device, const unsigned char* data,
                           unsigned int length) = 0;
  // CheckThresholdBool: the verdict of one boolean alarm; the controller may
  // add rule values to `collected` (the device's ruleValues_).
  virtual bool judgeBool(SMDVDevice& device, const smd::framework::BoolVerdict& verdict,
                         std::vector<rule_value>& collected) = 0;
  // What CheckThresholdBool calls: the same verdict, its texts read in place.
  // This one hands a copy to judgeBool; a controller that keeps none of the
  // texts overrides it and spares the four string copies per verdict.
  virtual bool judgeVerdict(SMDVDevice& device, const smd::framework::BoolVerdictView& verdict,
                            std::vector<rule_value>& collected) {
    return judgeBool(device, verdict.copy(), collected);
  }
  // CheckThreshold: the host's own threshold rules for one analog value.
  virtual bool judgeThreshold(SMDVDevice& device, const std::string& signalId,
                              const std::string& signalName, float value, int flag,
                              std::vector<rule_value>& collected) = 0;
  // SMDVDevice::CheckAOReport: one analog report.
  virtual bool reportAnalog(SMDVDevice& device, const std::string& signalId, float value) = 0;
  // DoBatchCheckThreshold: the rule values of one round.
  virtual bool submitBatch(SMDVDevice& device, const std::vector<rule_value>& values) = 0;
  // SMDVDevice::DeviceIoControl: a request the device passed on.
  virtual int control(SMDVDevice& device, int code, const void* in, int inLen, void* out,
                      int outLen, int& retLen) = 0;
  // The device's serial port.
  virtual bool openPort(SMDVDevice& device) = 0;
  virtual void closePort(SMDVDevice& device) = 0;
  virtual int sendBytes(SMDVDevice& device, const unsigned char* data, unsigned int length) = 0;
  // process_error: an exchange of the device failed.
  virtual void exchangeFailed(SMDVDevice& device, const smd::framework::ExchangeFailure& failure) {
    (void)device;
    (void)failure;
  }
};
