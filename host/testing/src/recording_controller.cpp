/*
 * Takes the host's place under a device so that a test can read back what the device asked for. A
 * service override copies its arguments into a Call, passes it to keep, and then returns the
 * answer the test has set; sendBytes has no such setting and reports the full length as sent. keep
 * appends to the log under the mutex and runs the test's hook afterwards. The readers work on a
 * copy taken by calls(), and commands are decoded from the sent bytes only when asked for.
 */
#include "smdhost/testing/recording_controller.h"

#include <cstring>

#include "smdhost/framework/frame_codec.h"

namespace smd::testing {

// The texts are service names, not the enumerators' own: kTakeRecord reads "SendSP". Only a value
// outside the enumeration reaches the "?".
const char* RecordingController::kindName(Kind kind) {
  switch (kind) {
    case Kind::kTakeRecord: return "SendSP";
    case Kind::kSaveHistory: return "SaveDeviceHistory";
    case Kind::kJudgeBool: return "CheckThresholdBool";
    case Kind::kJudgeThreshold: return "CheckThreshold";
    case Kind::kReportAnalog: return "CheckAOReport";
    case Kind::kSubmitBatch: return "DoBatchCheckThreshold";
    case Kind::kControl: return "DeviceIoControl";
    case Kind::kOpenPort: return "OpenPort";
    case Kind::kClosePort: return "ClosePort";
    case Kind::kSendBytes: return "SendData";
    case Kind::kExchangeFailed: return "process_error";
  }
  return "?";
}

void RecordingController::keep(const Call& call, std::vector<rule_value>* collected) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // The lock is released by now, because std::mutex is not recursive: a hook that calls calls() or
  // clear() would otherwise block on its own thread. If the hook throws, the call is already in
  // the log and the override's return value is never reached.
  if (onCall) {
    onCall(call, collected);
  }
}

bool RecordingController::takeRecord(SMDVDevice&, int typeCode, const unsigned char* data,
                                     unsigned int length, bool flag) {
  Call call;
  call.kind = Kind::kTakeRecord;
  call.typeCode = typeCode;
  call.flag = flag;
  // Null data still gives a kept call, with empty bytes whatever the length says. Otherwise the
  // bytes are copied, since a test reads them after the caller's buffer may be gone.
  if (data != nullptr) {
    call.bytes.assign(data, data + length);
  }
  keep(call, nullptr);
  return recordResult;
}

bool RecordingController::saveHistory(SMDVDevice&, const unsigned char* data,
                                      unsigned int length) {
  Call call;
  call.kind = Kind::kSaveHistory;
  if (data != nullptr) {
    call.bytes.assign(data, data + length);
  }
  keep(call, nullptr);
  return historyResult;
}

bool RecordingController::judgeBool(SMDVDevice&, const framework::BoolVerdict& verdict,
                                    std::vector<rule_value>& collected) {
  Call call;
  call.kind = Kind::kJudgeBool;
  call.verdict = verdict;
  // The hook receives the device's own list, so values it appends are there when the device gets
  // the verdict back. The Call holds no copy of the list.
  keep(call, &collected);
  return boolResult;
}

bool RecordingController::judgeThreshold(SMDVDevice&, const std::string& signalId,
                                         const std::string& signalName, float value, int flag,
                                         std::vector<rule_value>& collected) {
  Call call;
  call.kind = Kind::kJudgeThreshold;
  call.signalId = signalId;
  call.signalName = signalName;
  call.value = value;
  call.flagArg = flag;
  keep(call, &collected);
  return thresholdResult;
}

bool RecordingController::reportAnalog(SMDVDevice&, const std::string& signalId, float value) {
  Call call;
  call.kind = Kind::kReportAnalog;
  call.signalId = signalId;
  call.value = value;
  keep(call, nullptr);
  return analogResult;
}

bool RecordingController::submitBatch(SMDVDevice&, const std::vector<rule_value>& values) {
  Call call;
  call.kind = Kind::kSubmitBatch;
  call.batch = values;
  keep(call, nullptr);
  return batchResult;
}

int RecordingController::control(SMDVDevice&, int code, const void* in, int inLen, void*,
                                 int outLen, int& retLen) {
  Call call;
  call.kind = Kind::kControl;
  call.code = code;
  call.outLen = outLen;
  // A negative inLen would form a range that ends before it starts, so only a positive length is
  // copied.
  if (in != nullptr && inLen > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    call.input.assign(bytes, bytes + inLen);
  }
  (void)retLen;  // the reply a device prepared is left as it stands
  keep(call, nullptr);
  return controlResult;
}

bool RecordingController::openPort(SMDVDevice&) {
  Call call;
  call.kind = Kind::kOpenPort;
  keep(call, nullptr);
  return openResult;
}

void RecordingController::closePort(SMDVDevice&) {
  Call call;
  call.kind = Kind::kClosePort;
  keep(call, nullptr);
}

int RecordingController::sendBytes(SMDVDevice&, const unsigned char* data, unsigned int length) {
  Call call;
  call.kind = Kind::kSendBytes;
  if (data != nullptr) {
    call.bytes.assign(data, data + length);
  }
  keep(call, nullptr);
  // Even null data is reported as sent in full; a test makes a send fail by throwing from the
  // hook.
  return static_cast<int>(length);
}

void RecordingController::exchangeFailed(SMDVDevice&, const framework::ExchangeFailure& failure) {
  Call call;
  call.kind = Kind::kExchangeFailed;
  call.failure = failure;
  keep(call, nullptr);
}

// This copy is the one place the readers take the lock. callsOf and kinds go through it without
// locking themselves, as a second lock on the same thread would hang.
std::vector<RecordingController::Call> RecordingController::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<RecordingController::Call> RecordingController::callsOf(Kind kind) const {
  std::vector<Call> out;
  for (const Call& call : calls()) {
    if (call.kind == kind) {
      out.push_back(call);
    }
  }
  return out;
}

std::vector<RecordingController::Kind> RecordingController::kinds() const {
  std::vector<Kind> out;
  for (const Call& call : calls()) {
    out.push_back(call.kind);
  }
  return out;
}

// The frame's cid1 becomes the group and its cid2 the command. Fields are filled only after a
// successful decode, so a broken frame leaves no half-read values.
RecordingController::Command RecordingController::commandOf(const std::vector<std::uint8_t>& bytes) {
  Command command;
  const framework::frame::DecodeResult decoded = framework::frame::decode(bytes.data(), bytes.size());
  if (decoded.ok()) {
    command.ver = decoded.frame.ver;
    command.adr = decoded.frame.adr;
    command.group = decoded.frame.cid1;
    command.command = decoded.frame.cid2;
    command.info = decoded.frame.info;
    command.wellFormed = true;
  }
  return command;
}

std::vector<RecordingController::Command> RecordingController::commands() const {
  std::vector<Command> out;
  // Broken frames get an entry too, so commands()[i] always matches the i-th kSendBytes call.
  for (const Call& call : callsOf(Kind::kSendBytes)) {
    out.push_back(commandOf(call.bytes));
  }
  return out;
}

// Empties the log only; the answers and the hook stay as set.
void RecordingController::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

}  // namespace smd::testing
