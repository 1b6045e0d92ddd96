#include "tools/inspect/decode_command.h"

#include <json/writer.h>

#include <memory>

#include "device/q816_305c2.h"
#include "tools/inspect/history_reader.h"
#include "tools/inspect/read_file.h"
#include "tools/inspect/record_view.h"

namespace q816inspect {
namespace {

void writeJson(const Json::Value& value, std::ostream& out) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(value, &out);
  out << '\n';
}

int decodeInput(const DecodeOptions& options, std::ostream& out, std::ostream& err) {
  const std::string name = options.input == "-" ? "stdin" : options.input;
  std::string bytes;
  std::string why;
  if (!readWhole(options.input, bytes, why)) {
    err << "q816-inspect: " << name << ": cannot read: " << why << '\n';
    return 2;
  }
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
    writeJson(recordJson(record, source), out);
  } else {
    out << formatRecordText(record, source);
  }
  return 0;
}

// Every row asked for is printed that can be; a row that is no Q816-305C2
// record, or not 611 bytes, is named on `err` and makes the status 1.
int decodeHistory(const DecodeOptions& options, std::ostream& out, std::ostream& err) {
  const std::string& db = options.database;
  HistoryQuery query;
  query.rowId = options.rowId;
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
        << (options.rowId ? "no row " + std::to_string(*options.rowId)
                          : std::string("no Q816-305C2 record") +
                                (options.dataId ? " of data id " + std::to_string(*options.dataId)
                                                : ""))
        << '\n';
    return 1;
  }
  int status = 0;
  Json::Value all(Json::arrayValue);
  bool first = true;
  for (const HistoryRow& row : rows) {
    const std::string where = "q816-inspect: " + db + ": row " + std::to_string(row.rowId) + ": ";
    if (row.typeCode != kQ816RecordType) {
      err << where << "type code " << row.typeCode << ", not a Q816-305C2 record ("
          << kQ816RecordType << ")\n";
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
      all.append(recordJson(record, source));
    } else {
      out << (first ? "" : "\n") << formatRecordText(record, source);
      first = false;
    }
  }
  if (options.json) writeJson(all, out);
  return status;
}

}  // namespace

int runDecode(const DecodeOptions& options, std::ostream& out, std::ostream& err) {
  return options.database.empty() ? decodeInput(options, out, err)
                                  : decodeHistory(options, out, err);
}

}  // namespace q816inspect
