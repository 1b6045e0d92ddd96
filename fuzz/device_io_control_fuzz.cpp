// DeviceIoControl with arbitrary codes, inputs and buffers, between rounds
// and changes of the signal object.
//
// Input:  mode  op…       (mode bit 0: b_mode_ 5, else 1; at most 64 ops)
//   op % 8 = 0 … 4: a request with code 0x136, 0x140, 0x321, 0x323, or u32
//                   in:  shape u8, then for shape % 4 = 0: len u8 and len bytes
//                        (with shape bit 2, then u8: that many more copies)
//                        0 the bytes, 1 null with inLen > 0 (u16 + 1),
//                        2 the bytes with inLen < 0 (-1 - u16), 3 null with 0
//                   out: alloc u16 % 4097, shape u8, then
//                        0 outLen = alloc, 1 outLen = u16 % (alloc + 1),
//                        2 outLen = -1 - u16, 3 null with outLen u16
//   op % 8 = 5:     a complete round a few seconds later (u8 + 1), with
//                   u8 % 129 payload bytes per response
//   op % 8 = 6:     the host writes the signal object through the address of
//                   code 0x323: flag u8, key (u8 % 16 bytes), JSON (u8 bytes)
//   op % 8 = 7:     b_mode_ = u8 % 7
//
// Buffers are exactly as large as the request says or larger, never smaller;
// bytes at or beyond outLen must stay as they were. Every request writes one
// log line, first; replies follow the request's rules; the first read after
// a round stamps "更新时间" with the round's time.
//
// Steps that can only be costly again are skipped (their bytes still read):
// after four throws of the JSON library in one input, a read or round while
// the host has made the signal object a text or an array; after one, a
// control request whose input has more brackets than the JSON reader's
// nesting limit (the reader throws from that depth, and the device refuses
// it). Each costs an unwinding, the second through a thousand frames (about
// 5 ms under ASan, as much as twenty-five other inputs); inputs of
// sixty-four of them crowded out the others as a campaign went on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

#include "fuzz/fuzz_support.h"

namespace {

using q816fuzz::check;
using Kind = q816fuzz::CountingController::Kind;

constexpr unsigned int kDataId = 1001;
constexpr int kMaxOps = 64;
constexpr int kHostResult = 7;  // what the host base answers: tells "passed on" apart
constexpr int kRetLenUntouched = 0x5A5A5A5A;
constexpr std::uint8_t kCanary = 0xA5;
constexpr std::size_t kMaxOutAlloc = 4096;
constexpr int kCodes[] = {0x136, 0x140, 0x321, 0x323};

// What the device writes to std::cout since the last clear(), in a string
// whose room is kept from request to request.
class CapturedLog : public std::streambuf {
 public:
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 protected:
  int overflow(int c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    text_.append(bytes, static_cast<std::size_t>(count));
    return count;
  }

 private:
  std::string text_;
};

CapturedLog capturedLog;
// A round ended since the last read: the next read stamps the object.
bool roundSinceRead = false;

// Costly steps this input (above), and how many of each an input may have.
int throwsThisInput = 0;
int deepThisInput = 0;
constexpr int kMaxThrows = 4;
constexpr int kMaxDeep = 1;
constexpr std::size_t kReaderDepthLimit = 1000;

// A read or round now can only throw, and enough have.
bool onlyThrows(const q816fuzz::FuzzDevice& device) {
  const Json::Value& signals = device.signalJson_;
  return throwsThisInput >= kMaxThrows && !signals.isObject() && !signals.isNull();
}

// The text may nest past the reader's limit: counted, and skipped once
// enough have.
bool skipDeep(std::string_view text) {
  if (text.size() <= kReaderDepthLimit) return false;
  const auto brackets = static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; }));
  if (brackets <= kReaderDepthLimit) return false;
  return deepThisInput++ >= kMaxDeep;
}

// "2023-11-14 22:13:21" for the clock's time (UTC here), no leading zeros.
std::string updateTimeText() {
  const std::time_t now = q816fuzz::clockNow();
  std::tm t{};
  gmtime_r(&now, &t);
  return std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) + "-" +
         std::to_string(t.tm_mday) + " " + std::to_string(t.tm_hour) + ":" +
         std::to_string(t.tm_min) + ":" + std::to_string(t.tm_sec);
}

// The first read after a round writes the round's time into the object.
void checkStamp(const q816fuzz::FuzzDevice& device) {
  if (!roundSinceRead) return;
  roundSinceRead = false;
  const Json::Value& signals = device.signalJson_;
  check(signals.isObject(), "the first read after a round left no object");
  const Json::Value& stamp = signals["更新时间"];
  check(stamp.isString() && stamp.asString() == updateTimeText(),
        "the first read after a round did not write the round's time");
}

struct Request {
  int code = 0;
  std::unique_ptr<char[]> inBuffer;
  const void* in = nullptr;
  int inLen = 0;
  std::unique_ptr<std::uint8_t[]> outBuffer;
  std::size_t outAlloc = 0;
  void* out = nullptr;
  int outLen = 0;
  std::string_view inText;  // what in/inLen describe, when they describe bytes
  bool inWellFormed = true;
};

Request readRequest(q816fuzz::ByteReader& in, unsigned kind) {
  Request r;
  r.code = kind < 4 ? kCodes[kind] : static_cast<int>(in.u32());
  const std::uint8_t inShape = in.u8();
  switch (inShape % 4) {
    case 0: {
      std::size_t unitSize = 0;
      const std::uint8_t* unit = in.view(in.u8(), unitSize);
      // Repeated, the bytes reach nesting past the JSON reader's limit.
      const std::size_t copies = (inShape & 4) != 0 ? 1u + in.u8() : 1u;
      const std::size_t size = unitSize * copies;
      r.inBuffer.reset(new char[size]);
      for (std::size_t copy = 0; copy < copies; ++copy) {
        if (unitSize > 0) std::memcpy(r.inBuffer.get() + copy * unitSize, unit, unitSize);
      }
      r.in = r.inBuffer.get();
      r.inLen = static_cast<int>(size);
      r.inText = std::string_view(r.inBuffer.get(), size);
      break;
    }
    case 1:
      r.inLen = in.u16() + 1;
      r.inWellFormed = false;
      break;
    case 2:
      r.inBuffer.reset(new char[1]{'{'});
      r.in = r.inBuffer.get();
      r.inLen = -1 - in.u16();
      r.inWellFormed = false;
      break;
    default:
      break;
  }
  r.outAlloc = in.u16() % (kMaxOutAlloc + 1);
  r.outBuffer.reset(new std::uint8_t[r.outAlloc]);
  std::memset(r.outBuffer.get(), kCanary, r.outAlloc);
  r.out = r.outBuffer.get();
  switch (in.u8() % 4) {
    case 0:
      r.outLen = static_cast<int>(r.outAlloc);
      break;
    case 1:
      r.outLen = static_cast<int>(in.u16() % (r.outAlloc + 1));
      break;
    case 2:
      r.outLen = -1 - in.u16();
      break;
    default:
      r.out = nullptr;
      r.outLen = in.u16();
      break;
  }
  return r;
}

// A request the device may pass on: JSON that is an object or null.
bool passable(std::string_view text) {
  Json::Value value;
  return q816fuzz::parseJson(text, value) && (value.isObject() || value.isNull());
}

const std::uint8_t* outBytes(const Request& r) { return static_cast<std::uint8_t*>(r.out); }

// Nothing at or beyond outLen (or anywhere, when `untouched`) may change.
// One comparison with a block of canary bytes, not a test per byte.
void checkCanary(const Request& r, bool untouched) {
  static const std::vector<std::uint8_t> canaries(kMaxOutAlloc, kCanary);
  if (r.out == nullptr) return;
  const std::size_t from = untouched || r.outLen < 0 ? 0 : static_cast<std::size_t>(r.outLen);
  if (from >= r.outAlloc) return;
  check(std::memcmp(r.outBuffer.get() + from, canaries.data(), r.outAlloc - from) == 0,
        "a byte outside the reply was written");
}

void checkControl(const q816fuzz::FuzzDevice& device, const Request& r, int result, int retLen,
                  std::size_t passedOn) {
  check(device.pollStep_ == r.code, "a control code did not take pollStep_");
  check(device.controlResult_ == -1, "a control code did not reset controlResult_");
  const bool lenient = r.code == 0x140 && device.b_mode_ == 1;
  if (result == kHostResult) {
    check(passedOn == 1, "a control code answered the host's result without asking it");
    if (!lenient) {
      check(r.inWellFormed, "a control code passed a null or negative input on");
      check(passable(r.inText), "a control code passed input on that is no JSON object");
    }
    return;
  }
  check(result == -1 && passedOn == 0, "a refused control code asked the host");
  check(!lenient || !r.inWellFormed, "0x140 in mode 1 refused well-formed input");
  check(retLen == kRetLenUntouched, "a refused control code set retLen");
  checkCanary(r, true);
}

// The reply is one line of JSON text that reads back as the signal object.
// The writer's spelling (escapes, number format) is the device's business.
void checkText(const q816fuzz::FuzzDevice& device, const char* text, int size) {
  check(size > 0 && text[size - 1] == '\n', "0x321 text does not end in a line feed");
  const std::string_view line(text, static_cast<std::size_t>(size - 1));
  check(line.find('\n') == std::string_view::npos, "0x321 text is more than one line");
  Json::Value back;
  check(q816fuzz::parseJson(line, back, false), "0x321 text does not parse");
  check(back == device.signalJson_, "0x321 text is not the signal object");
}

void checkReadText(q816fuzz::FuzzDevice& device, const Request& r, int result, int retLen) {
  check(retLen > 0, "0x321 retLen is not a text size");
  if (result == 0) {
    check(r.out != nullptr && retLen <= r.outLen, "0x321 wrote more than the buffer holds");
    checkText(device, static_cast<const char*>(r.out), retLen);
    checkCanary(r, false);
    return;
  }
  check(result == -1, "0x321 answered neither 0 nor -1");
  check(r.out == nullptr || r.outLen < retLen, "0x321 refused a buffer large enough");
  checkCanary(r, true);
  // Asked again with the size it named, in the same round, it answers.
  std::unique_ptr<char[]> again(new char[static_cast<std::size_t>(retLen)]);
  int againLen = 0;
  check(device.DeviceIoControl(0x321, nullptr, 0, again.get(), retLen, againLen) == 0 &&
            againLen == retLen,
        "0x321 refused the size it asked for");
  checkText(device, again.get(), againLen);
}

void checkReadAddress(const q816fuzz::FuzzDevice& device, const Request& r, int result,
                      int retLen) {
  constexpr int kPointer = static_cast<int>(sizeof(Json::Value*));
  check(retLen == kPointer, "0x323 retLen is not the size of a pointer");
  if (r.out == nullptr || r.outLen < kPointer) {
    check(result == -1, "0x323 answered 0 without room for the address");
    checkCanary(r, true);
    return;
  }
  check(result == 0, "0x323 refused a buffer large enough");
  const Json::Value* address = nullptr;
  std::memcpy(&address, r.out, sizeof address);
  check(address == &device.signalJson_, "0x323 reply is not the signal object's address");
  checkCanary(r, false);
}

void checkPassedOn(const Request& r, int result, int retLen, std::size_t passedOn) {
  check(result == kHostResult && passedOn == 1, "an unknown code was not passed on");
  if (r.out != nullptr && r.outLen >= 4) {
    std::int32_t word = 0;
    std::memcpy(&word, outBytes(r), sizeof word);
    check(word == -1 && retLen == 4, "an unknown code's reply does not start with -1");
  } else {
    check(retLen == 0, "an unknown code with a small buffer set retLen");
  }
  checkCanary(r, r.out == nullptr || r.outLen < 4);
}

void request(q816fuzz::Rig& rig, q816fuzz::ByteReader& in, unsigned kind) {
  q816fuzz::FuzzDevice& device = *rig.device;
  const Request r = readRequest(in, kind);
  const bool read = r.code == 0x321 || r.code == 0x323;
  if (read && onlyThrows(device)) return;
  if ((r.code == 0x136 || r.code == 0x140) && skipDeep(r.inText)) return;
  const std::size_t before = rig.host->count(Kind::kControl);
  capturedLog.clear();
  int retLen = kRetLenUntouched;
  int result = 0;
  try {
    result = device.DeviceIoControl(r.code, r.in, r.inLen, r.out, r.outLen, retLen);
  } catch (const std::exception&) {
    // The JSON library's error passes to the host for a signal object the
    // host made a text or an array, which takes no "更新时间" member. Control
    // input the reader cannot take is refused with -1, never thrown.
    const Json::Value& signals = device.signalJson_;
    check(read && !signals.isObject() && !signals.isNull(),
          "a request threw for no reason of the JSON library");
    if (read) roundSinceRead = false;
    ++throwsThisInput;
    return;
  }
  char line[48];
  const int length = std::snprintf(line, sizeof line, "Q816_305C2::DeviceIoControl %d\n", r.code);
  check(capturedLog.text() == std::string_view(line, static_cast<std::size_t>(length)),
        "not exactly one log line for the request");
  const std::size_t passedOn = rig.host->count(Kind::kControl) - before;
  switch (r.code) {
    case 0x136:
    case 0x140:
      checkControl(device, r, result, retLen, passedOn);
      break;
    case 0x321:
      check(passedOn == 0, "0x321 asked the host");
      checkStamp(device);
      checkReadText(device, r, result, retLen);
      break;
    case 0x323:
      check(passedOn == 0, "0x323 asked the host");
      checkStamp(device);
      checkReadAddress(device, r, result, retLen);
      break;
    default:
      checkPassedOn(r, result, retLen, passedOn);
      break;
  }
}

void round(q816fuzz::FuzzDevice& device, q816fuzz::ByteReader& in) {
  const std::time_t next = q816fuzz::clockNow() + in.u8() + 1;
  std::size_t count = 0;
  const std::uint8_t* payload = in.view(in.u8() % 129u, count);
  // A round skipped leaves the clock too: the next stamp is the last round's.
  if (onlyThrows(device)) return;
  q816fuzz::setClock(next);
  try {
    q816fuzz::completeRound(device, payload, count);
  } catch (const std::exception&) {
    // A signal object the host made a non-object makes the round's lookups fail.
    ++throwsThisInput;
  }
  roundSinceRead = true;
}

// The address a host keeps from code 0x323.
Json::Value* signalAddress(q816fuzz::FuzzDevice& device) {
  Json::Value* signals = nullptr;
  int retLen = 0;
  device.DeviceIoControl(0x323, nullptr, 0, &signals, sizeof signals, retLen);
  check(signals == &device.signalJson_, "no address for the host to write through");
  return signals;
}

// What a host holding that address may do to the object.
void hostWritesSignals(Json::Value* signals, q816fuzz::ByteReader& in) {
  const std::uint8_t flag = in.u8();
  const std::string key = in.bytes(in.u8() % 16u);
  std::size_t size = 0;
  const auto* text = reinterpret_cast<const char*>(in.view(in.u8(), size));
  Json::Value value;
  q816fuzz::parseJson(text, text + size, value);
  if ((flag & 1) != 0) {
    *signals = std::move(value);
  } else if (signals->isObject() || signals->isNull()) {
    (*signals)[key] = std::move(value);
  }
}

// One device for the whole run, put back after each input as it was after
// Init, and the address a host keeps from code 0x323.
std::unique_ptr<q816fuzz::Rig> rig;
Json::Value* signalObject = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::cout.rdbuf(&capturedLog);
  q816fuzz::enterScratchDir(argc, argv);  // mode 1 finds no rule file here
  q816fuzz::installClock(1700000000);
  rig = std::make_unique<q816fuzz::Rig>(kDataId);
  rig->host->controlResult = kHostResult;
  // Asked before the first round, the address request changes nothing.
  signalObject = signalAddress(*rig->device);
  rig->keep();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::setClock(1700000000);
  roundSinceRead = false;
  throwsThisInput = 0;
  deepThisInput = 0;
  q816fuzz::ByteReader in(data, size);
  const q816fuzz::RestoredAfterInput restored(*rig);
  q816fuzz::FuzzDevice& device = *rig->device;
  device.b_mode_ = (in.u8() & 1) != 0 ? 5 : 1;

  for (int ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
    const unsigned kind = in.u8() % 8u;
    if (kind <= 4) {
      request(*rig, in, kind);
    } else if (kind == 5) {
      round(device, in);
    } else if (kind == 6) {
      hostWritesSignals(signalObject, in);
    } else {
      device.b_mode_ = in.u8() % 7;
    }
    capturedLog.clear();
  }
  return 0;
}
