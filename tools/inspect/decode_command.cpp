/*
 * Decodes device records, either one from a file or standard input or rows of a history database,
 * and writes them as text or JSON. runDecode loads the optional site configuration first, then
 * hands over to the path for a single input or for history rows. Both turn bytes into a RecordView
 * before printing, and add named values only if a configuration was loaded. Results go to one
 * stream and refusals to the other.
 */
#include "tools/inspect/decode_command.h"

#include <json/writer.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <unistd.h>

#include "device/q816_305c2.h"
#include "generic_device/config/rule_file.h"
#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/signal_decoder.h"
#include "tools/inspect/history_reader.h"
#include "tools/inspect/read_file.h"
#include "tools/inspect/record_view.h"
#include "tools/smd_host/site_config.h"

namespace q816inspect {
namespace {

// The named values of a site configuration, per data id.
class NamedValues {
 public:
  // An empty path succeeds but leaves loaded_ false, which is how callers know to print no named
  // values at all.
  bool load(const std::string& path, std::ostream& err) {
    if (path.empty()) return true;
    std::string error;
    if (!smdhost::loadSiteConfig(path, site_, error)) {
      err << "q816-inspect: " << error << '\n';
      return false;
    }
    loaded_ = true;
    // Missing names are filled in once here, so json() and text() can stay const and just read
    // site_.
    for (smdhost::DeviceConfig& device : site_.devices) nameFromRuleFile(device);
    return true;
  }
  bool loaded() const { return loaded_; }

  // An unknown data id gives an empty array. A signal that does not decode keeps its entry but has
  // no "value", so a reader must test for that member.
  Json::Value json(const RecordView& record) const {
    Json::Value out(Json::arrayValue);
    const smdhost::DeviceConfig* device = find(record.dataId);
    if (device == nullptr) return out;
    for (const auto& signal : device->host.signals) {
      double value = 0.0;
      Json::Value item;
      item["key"] = signal.key;
      item["name"] = signal.name.empty() ? signal.key : signal.name;
      item["unit"] = signal.unit;
      item["offset"] = static_cast<Json::UInt>(signal.offset);
      item["type"] = smd::runtime::signalTypeName(signal.type);
      if (smd::runtime::decodeSignal(signal, record.bytes.data(), record.bytes.size(), value)) {
        item["value"] = value;
      }
      out.append(item);
    }
    return out;
  }

  std::string text(const RecordView& record) const {
    const smdhost::DeviceConfig* device = find(record.dataId);
    if (device == nullptr) {
      return "named values: no device with data id " + std::to_string(record.dataId) + " in " +
             site_.path + "\n";
    }
    std::string out = "named values (" + site_.path + "):\n";
    if (device->host.signals.empty()) out += "  none: the device has no \"signals\"\n";
    // The longest key sets the column. With keys of 4 and 7 bytes the padding is 5 and 2 spaces,
    // so what follows lines up; the subtraction cannot wrap, as keyWidth is at least each key's
    // size.
    std::size_t keyWidth = 0;
    for (const auto& signal : device->host.signals)
      keyWidth = std::max(keyWidth, signal.key.size());
    for (const auto& signal : device->host.signals) {
      double value = 0.0;
      std::string line = "  " + signal.key + std::string(keyWidth + 2 - signal.key.size(), ' ');
      if (!signal.name.empty() && signal.name != signal.key) line += signal.name + "  ";
      if (smd::runtime::decodeSignal(signal, record.bytes.data(), record.bytes.size(), value)) {
        line += smd::runtime::shortNumber(value) + (signal.unit.empty() ? "" : " " + signal.unit);
      } else {
        line += "(beyond the record)";
      }
      line += "  [offset " + std::to_string(signal.offset) + " " +
              smd::runtime::signalTypeName(signal.type) +
              (signal.scale != 1.0 ? " x" + smd::runtime::shortNumber(signal.scale) : "") + "]";
      out += line + "\n";
    }
    return out;
  }

 private:
  // The first device wins if two share a data id. The pointer refers into site_, so it holds only
  // while the device list is unchanged.
  const smdhost::DeviceConfig* find(std::uint32_t dataId) const {
    for (const auto& device : site_.devices) {
      if (device.dataId == dataId) return &device;
    }
    return nullptr;
  }

  // Names the signals lack come from the device's rule file ("[AI]" key =
  // id,name), looked for in the site's working directory as the device does.
  void nameFromRuleFile(smdhost::DeviceConfig& device) const {
    // Candidates are tried in order, and the first that exists ends the search, whether or not it
    // yields names.
    for (const std::string& candidate :
         q816::config::ruleFileCandidates(device.dataId, device.type)) {
      // The candidate's first two characters are dropped before the directory is put in front, so
      // it must have at least two.
      const std::string path = site_.workdir + "/" + candidate.substr(2);
      if (::access(path.c_str(), F_OK) != 0) continue;
      // An existing file of another kind ends the search without names. The size test comes first
      // because size() - 4 would wrap on a shorter path.
      if (path.size() < 4 || path.compare(path.size() - 4, 4, ".ini") != 0) return;
      try {
        const q816::config::RuleFile rules = q816::config::readRuleFile(path);
        for (auto& signal : device.host.signals) {
          for (const auto& [key, idAndName] : rules.ai) {
            // A name given in the configuration is kept, and the first non-empty name found for a
            // key stays.
            if (key == signal.key && signal.name.empty()) signal.name = idAndName.second;
          }
        }
      } catch (const std::exception&) {
        // `lint` is where a broken rule file is told.
      }
      return;
    }
  }

  smdhost::SiteConfig site_;
  bool loaded_ = false;
};

void writeJson(const Json::Value& value, std::ostream& out) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(value, &out);
  out << '\n';
}

int decodeInput(const DecodeOptions& options, const NamedValues& named, std::ostream& out,
                std::ostream& err) {
  const std::string name = options.input == "-" ? "stdin" : options.input;
  std::string bytes;
  std::string why;
  if (!readWhole(options.input, bytes, why)) {
    err << "q816-inspect: " << name << ": cannot read: " << why << '\n';
    return 2;
  }
  // Declared outside the try so that it can be printed below; nothing reaches `out` until decoding
  // has succeeded.
  RecordView record{};
  try {
    record = decodeRecord(bytes);
  } catch (const RecordLengthError& e) {
    err << "q816-inspect: " << name << ": " << e.what() << '\n';
    return 1;
  }
  RecordSource source;
  source.name = name;
  if (options.json) {
    Json::Value json = recordJson(record, source);
    if (named.loaded()) json["values"] = named.json(record);
    writeJson(json, out);
  } else {
    out << formatRecordText(record, source);
    if (named.loaded()) out << named.text(record);
  }
  return 0;
}

// Every row asked for is printed that can be; a row that is no Q816-305C2
// record, or not 611 bytes, is named on `err` and makes the status 1.
int decodeHistory(const DecodeOptions& options, const NamedValues& named, std::ostream& out,
                  std::ostream& err) {
  const std::string& db = options.database;
  HistoryQuery query;
  query.rowId = options.rowId;
  // Zero or less becomes one row. SQLite would return nothing for a LIMIT of 0 and take a negative
  // one as no limit.
  query.last = options.last > 0 ? options.last : 1;
  query.typeCode = kQ816RecordType;
  query.dataId = options.dataId;
  std::vector<HistoryRow> rows;
  std::string error;
  if (!readHistory(db, query, rows, error)) {
    err << "q816-inspect: " << db << ": cannot read the history: " << error << '\n';
    return 2;
  }
  if (rows.empty()) {
    err << "q816-inspect: " << db << ": "
        << (options.rowId
                ? "no row " + std::to_string(*options.rowId)
                : std::string("no Q816-305C2 record") +
                      (options.dataId ? " of data id " + std::to_string(*options.dataId) : ""))
        << '\n';
    return 1;
  }
  int status = 0;
  Json::Value all(Json::arrayValue);
  bool first = true;
  for (const HistoryRow& row : rows) {
    const std::string where = "q816-inspect: " + db + ": row " + std::to_string(row.rowId) + ": ";
    // Needed for a row asked for by id, since that query does not filter on the type code.
    if (row.typeCode != kQ816RecordType) {
      err << where << "type code " << row.typeCode << ", not a Q816-305C2 record ("
          << kQ816RecordType << ")\n";
      // A refused row does not stop the loop, and no later row sets the status back to 0.
      status = 1;
      continue;
    }
    RecordView record{};
    try {
      record = decodeRecord(row.record);
    } catch (const RecordLengthError& e) {
      err << where << e.what() << '\n';
      status = 1;
      continue;
    }
    RecordSource source;
    source.name = db;
    source.fromHistory = true;
    source.rowId = row.rowId;
    source.dataId = row.dataId;
    source.typeCode = row.typeCode;
    source.time = row.time;
    if (options.json) {
      Json::Value json = recordJson(record, source);
      if (named.loaded()) json["values"] = named.json(record);
      all.append(std::move(json));
    } else {
      // The blank line goes between printed records only: `first` changes after a record is
      // printed, so refused rows leave no gap.
      out << (first ? "" : "\n") << formatRecordText(record, source);
      if (named.loaded()) out << named.text(record);
      first = false;
    }
  }
  // Written once after the loop so that the output is one JSON array, which is empty if every row
  // was refused.
  if (options.json) writeJson(all, out);
  return status;
}

}  // namespace

int runDecode(const DecodeOptions& options, std::ostream& out, std::ostream& err) {
  NamedValues named;
  if (!named.load(options.config, err)) return 2;
  return options.database.empty() ? decodeInput(options, named, out, err)
                                  : decodeHistory(options, named, out, err);
}

}  // namespace q816inspect
