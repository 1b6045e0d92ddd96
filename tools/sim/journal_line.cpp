/*
 * Formats one journal entry as a JSON object, with the payload bytes as upper-case hex and the
 * fault by its name from faultName.
 */
#include <json/value.h>
#include <json/writer.h>

#include "tools/sim/simulator.h"

namespace q816sim {

std::string journalLine(const JournalEntry& entry) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string payload;
  payload.reserve(entry.payload.size() * 2);
  for (std::uint8_t b : entry.payload) {
    payload.push_back(kDigits[b >> 4]);
    payload.push_back(kDigits[b & 0xF]);
  }
  Json::Value line(Json::objectValue);
  line["round"] = static_cast<Json::UInt64>(entry.round);
  line["step"] = entry.step;
  line["group"] = entry.group;
  line["command"] = entry.command;
  line["fault"] = faultName(entry.fault);
  line["sent"] = entry.sent;
  line["payload"] = payload;
  line["wire"] = entry.wire;
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the object on a single line, which a file of one
  // entry per line depends on.
  builder["indentation"] = "";
  return Json::writeString(builder, line);
}

}  // namespace q816sim
