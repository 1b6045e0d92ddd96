// q816-inspect's `decode` of a record file, with the named values of a site
// configuration and the names its rule file gives, and smd-host's check of
// that rule file against the site's signals. The files are written to a
// scratch folder in memory (/dev/shm where there is one) for each input.
//
// Input:  selector  [u16 n, n bytes: site.json]  [u16 m, m bytes: ini/1001.ini]  record…
//   selector bit 0: JSON output instead of text
//            bit 1: with --config site.json (its workdir taken from the scratch folder)
//            bit 2: a rule file for data id 1001 in the scratch folder, else none
//            bit 3: the record named is a file that is not there
//            bit 4: the record named is the scratch folder
//
// A refused input gives one error line and nothing else: a site the loader
// refuses (status 2, the line names the site file), a record of any length
// but 611 (status 1, the line names the file and the length), a record that
// cannot be read (status 2, the line names the file). A site decode
// takes, the loader takes too. An accepted record reads back from the output: the
// regions' hex (JSON) or rows (text) are the record's bytes, the data id and
// the alarms are those bytes, and the named values are the site's signals
// of that data id, each decoded from the record as smd-host does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <json/reader.h>
#include <unistd.h>
#include <json/value.h>

#include "device/alarm_table.h"
#include "device/poll_table.h"
#include "fuzz/fuzz_input.h"
#include "smdhost/runtime/signal_decoder.h"
#include "tools/inspect/decode_command.h"
#include "tools/smd_host/site_config.h"

namespace {

using q816fuzz::check;

constexpr std::size_t kRecordSize = 611;

// The oracle's own branches give the fuzzer no coverage to chase (they
// follow the output, not new paths of decode) and cost time on every input.
#define ORACLE __attribute__((no_sanitize("coverage")))

struct Paths {
  std::string dir, record, site, rules;
};

const Paths& paths() {
  static const Paths p = [] {
    Paths out;
    out.dir = std::filesystem::path(q816fuzz::scratchDatabase("decode")).parent_path().string();
    out.record = out.dir + "/record.bin";
    out.site = out.dir + "/site.json";
    out.rules = out.dir + "/ini/1001.ini";
    std::filesystem::create_directories(out.dir + "/ini");
    return out;
  }();
  return p;
}

// A scratch file that holds what it was last given, written again only
// when that changes: kept open, overwritten in place and cut to its length.
class ScratchFile {
 public:
  explicit ScratchFile(std::string path) : path_(std::move(path)) {}

  void put(const std::string& bytes) {
    if (fd_ >= 0 && bytes == bytes_) return;
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd_ >= 0 &&
              ::pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
              (bytes.size() >= bytes_.size() || ::ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0),
          "cannot write a scratch file");
    bytes_ = bytes;
  }

  void remove() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
    bytes_.clear();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string bytes_;  // what the file holds while it is there
};

// The lines of `text` as getline gives them: a last line without a line
// feed counts, nothing after a last line feed does.
ORACLE std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text, at, end - at);
    at = end + 1;
  }
  return lines;
}

ORACLE unsigned hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  q816fuzz::fail("a record byte is not written as upper-case hex");
}

// "0A1B…" or "0A 1B …" as bytes.
ORACLE std::string fromHex(const std::string& text) {
  std::string bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    check(i + 1 < text.size(), "a record byte written with one digit");
    bytes += static_cast<char>(hexDigit(text[i]) << 4 | hexDigit(text[i + 1]));
    i += 2;
  }
  return bytes;
}

const smdhost::DeviceConfig* deviceOf(const smdhost::SiteConfig& site, std::uint32_t dataId) {
  for (const auto& device : site.devices) {
    if (device.dataId == dataId) return &device;
  }
  return nullptr;
}

ORACLE void checkJson(const std::string& out, const std::string& record, bool named,
               const smdhost::DeviceConfig* device) {
  Json::Value shown;
  static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  check(reader->parse(out.data(), out.data() + out.size(), &shown, nullptr) && shown.isObject(),
        "decode --json printed no JSON object");
  check(shown["source"].asString() == paths().record, "the JSON does not name the record file");
  std::string back(kRecordSize, '\0');
  std::string seen(kRecordSize, '\0');
  for (const Json::Value& region : shown["regions"]) {
    const std::string bytes = fromHex(region["hex"].asString());
    const auto offset = region["offset"].asUInt();
    check(bytes.size() == region["size"].asUInt() && offset + bytes.size() <= kRecordSize,
          "a region's hex is not its size");
    back.replace(offset, bytes.size(), bytes);
    seen.replace(offset, bytes.size(), std::string(bytes.size(), '\1'));
  }
  for (std::size_t i = 0; i < kRecordSize; ++i) {
    check(seen[i] == '\0' || back[i] == record[i], "a region's hex is not the record's bytes");
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(record.data());
  const std::uint32_t dataId = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  check(shown["dataId"].asUInt() == dataId, "the data id is not the record's first four bytes");
  check(shown["alarms"].size() == q816::kAlarmRows.size(), "not every alarm is listed");
  int active = 0;
  for (const Json::Value& alarm : shown["alarms"]) {
    const unsigned value = b[alarm["offset"].asUInt()];
    check(alarm["value"].asUInt() == value && alarm["active"].asBool() == (value != 0),
          "an alarm is not the record's byte at its offset");
    active += value != 0 ? 1 : 0;
  }
  check(shown["activeAlarms"].asInt() == active, "the count of active alarms is wrong");
  if (!named) {
    check(!shown.isMember("values"), "values without a site configuration");
    return;
  }
  const Json::Value& values = shown["values"];
  check(values.isArray() && values.size() == (device ? device->host.signals.size() : 0u),
        "the named values are not the device's signals");
  for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
    const auto& signal = device->host.signals[i];
    double value = 0.0;
    const bool decoded = smd::runtime::decodeSignal(
        signal, reinterpret_cast<const unsigned char*>(record.data()), record.size(), value);
    check(values[i]["key"].asString() == signal.key, "a named value under another key");
    check(values[i].isMember("value") == decoded, "a value shown beyond the record, or missing");
    if (decoded && std::isfinite(value)) {
      check(values[i]["value"].asDouble() == value, "a named value is not the record's");
    }
  }
}

// A row of the text, "    123: 0A 1B …": the offset and where its bytes start.
ORACLE bool hexRow(const std::string& out, std::size_t at, std::size_t end, std::size_t& offset,
            std::size_t& bytesAt) {
  while (at < end && out[at] == ' ') ++at;
  const std::size_t digits = at;
  offset = 0;
  while (at < end && out[at] >= '0' && out[at] <= '9') offset = offset * 10 + (out[at++] - '0');
  if (at == digits || at + 1 >= end || out[at] != ':' || out[at + 1] != ' ') return false;
  bytesAt = at + 2;
  return true;
}

ORACLE void checkText(const std::string& out, const std::string& record, bool named,
               const smdhost::DeviceConfig* device) {
  const std::string first = "record: " + paths().record + " (611 bytes)\n";
  check(out.compare(0, first.size(), first) == 0, "the text does not start with the record's source");
  std::size_t rows = 0, alarms = 0, values = 0;
  bool inValues = false;
  for (std::size_t at = 0, end = 0; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::size_t offset = 0, bytesAt = 0;
    if (!inValues && hexRow(out, at, end, offset, bytesAt)) {
      for (std::size_t i = bytesAt; i < end; i += 3, ++offset) {
        check(i + 1 < end && (i + 2 == end || out[i + 2] == ' ') && offset < kRecordSize,
              "a row of hex is not bytes of the record");
        check(static_cast<std::uint8_t>(record[offset]) == (hexDigit(out[i]) << 4 | hexDigit(out[i + 1])),
              "a row of hex is not the record's bytes");
      }
      ++rows;
    } else if (out.compare(at, 12, "named values") == 0) {
      inValues = true;
    } else if (inValues) {
      ++values;
    } else if (out.compare(at, 4, "    ") == 0 || out.compare(at, 4, "  * ") == 0) {
      ++alarms;
    }
  }
  check(rows > 0 && alarms == q816::kAlarmRows.size(), "the text lacks rows or alarms");
  if (!named) {
    check(!inValues, "named values without a site configuration");
    return;
  }
  check(inValues, "no named values with a site configuration");
  // A key, name or unit with a line break in it spans lines of its own.
  if (device != nullptr) {
    for (const auto& signal : device->host.signals) {
      if ((signal.key + signal.name + signal.unit).find_first_of("\r\n") != std::string::npos) return;
    }
  }
  const std::size_t expected = device == nullptr ? 0u
                               : device->host.signals.empty() ? 1u
                                                              : device->host.signals.size();
  check(values == expected, "the named values are not the device's signals");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Paths& p = paths();
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t selector = in.u8();
  const bool named = (selector & 2) != 0;
  const std::string site = named ? in.bytes(in.u16()) : std::string();
  const bool rules = (selector & 4) != 0;
  const std::string ruleText = rules ? in.bytes(in.u16()) : std::string();
  const std::string record = in.rest();

  // Only what changed is written again: many inputs keep the record, the
  // site or the rule file of the one before.
  static ScratchFile recordFile(p.record), siteFile(p.site), rulesFile(p.rules);
  recordFile.put(record);
  if (named) siteFile.put(site);
  if (rules) {
    rulesFile.put(ruleText);
  } else {
    rulesFile.remove();
  }

  q816inspect::DecodeOptions options;
  options.input = (selector & 8) != 0 ? p.dir + "/none.bin" : (selector & 16) != 0 ? p.dir : p.record;
  options.json = (selector & 1) != 0;
  if (named) options.config = p.site;
  std::ostringstream out, err;
  const int status = q816inspect::runDecode(options, out, err);
  const std::vector<std::string> errors = linesOf(err.str());
  // A site is read before the record: a refused one is told first.
  const std::string cannotRead = "q816-inspect: " + options.input + ": cannot read: ";
  const bool unreadable = errors.size() == 1 && errors[0].rfind(cannotRead, 0) == 0;
  if (named && status == 2 && !(options.input != p.record && unreadable)) {
    check(out.str().empty() && errors.size() == 1 &&
              errors[0].rfind("q816-inspect: ", 0) == 0 &&
              errors[0].find("site configuration '" + p.site + "'") != std::string::npos,
          "a refused site is not one line naming the site file");
    return 0;
  }

  if (options.input != p.record) {
    check(status == 2 && out.str().empty() && unreadable,
          "an unreadable record is not one line naming the file");
    return 0;
  }
  if (record.size() != kRecordSize) {
    check(status == 1 && out.str().empty() && errors.size() == 1 &&
              errors[0] == "q816-inspect: " + p.record + ": " + std::to_string(record.size()) +
                               " bytes, a record is 611",
          "a record of another length is not one line naming the file and the length");
    return 0;
  }
  check(status == 0 && errors.empty(), "a whole record was refused");
  // What the loader makes of the site decode took, for the oracle; then
  // smd-host's check of the rule file on it, as at its start. Made for each
  // input that needs it: kept from one input to the next, a larger site
  // looked like a leak to libFuzzer, which ran the whole input again.
  smdhost::SiteConfig loaded;
  if (named) {
    std::string error;
    if (!smdhost::loadSiteConfig(p.site, loaded, error)) {
      q816fuzz::fail("decode took a site the loader refuses: " + error);
    }
    if (!smdhost::checkRuleFiles(loaded, error)) {
      check(error.find('\n') == std::string::npos &&
                error.rfind("site configuration '" + p.site + "': devices[", 0) == 0,
            "a rule file's problem is not one line naming the site and the device");
    }
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(record.data());
  const std::uint32_t dataId = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  const smdhost::DeviceConfig* device = named ? deviceOf(loaded, dataId) : nullptr;
  if (options.json) {
    checkJson(out.str(), record, named, device);
  } else {
    checkText(out.str(), record, named, device);
  }
  return 0;
}
