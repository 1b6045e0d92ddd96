// q816-inspect: shows what a device record holds, and checks rule files and
// configurations before they reach a device. The work is in q816inspect;
// this file only reads the command line.
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "tools/cli_support.h"

#include "tools/inspect/decode_command.h"
#include "tools/inspect/lint_command.h"

namespace {

// Printed by the command-line parser below decode's option list on --help. The raw string goes out
// as it stands, so its line breaks are the layout on screen. Its numbers are plain text: no
// constant or table feeds them, so a change of the record size or the alarm rows must be carried
// over here by hand.
constexpr const char* kDecodeFooter = R"(Prints one 611-byte record as named fields: data id, time stamp, the
eighteen regions (poll step, group and command in hex, record offset, size,
bytes in hex) and the forty alarms by name, active ones first, marked "*".
FILE is a raw record; "-" or no FILE reads standard input. With --db the
records come from the reference host's history database instead, opened
read-only: the newest Q816-305C2 record (type code 5156), the newest N with
--last N, oldest first, only those of one device with --data-id, or the row
with --id. --json writes one JSON object (with --db: an array of them).
--config SITE.json adds the values the site configuration's "signals" name
for the device with the record's data id: key, name (the entry's, else its
rule file's), value with its unit, offset and type ("values" in JSON).

Exit status: 0 printed, 1 refused (not 611 bytes, no such row, a row of
another record type), 2 a bad command line, the input unreadable or a bad
site configuration.)";

constexpr const char* kLintFooter = R"(Checks, reading the files as data and running nothing:
  rule files (--ini): a missing or empty [AI] or [ALARM]; [ALARM] keys that
    are not one of the forty alarm names (the nearest name suggested, hidden
    blanks shown as \uXXXX); empty [ALARM] signal ids; [AI] signal ids
    shorter than nine characters; [AI] values without ","; entries before
    the first section; repeated keys and sections and every other line that
    makes the device's INI reader reject the file; a byte-order mark;
  configurations (--config): a device configuration ("appSetting",
    "thresholdSetting") or a site file of smd-host, whose q816_305c2 devices
    carry one under "config": a "b_mode" that is not a whole number or no
    mode (1, 3, 5); threshold entries that are no object, with a missing or
    empty "ID" or "SignalName", incomplete limits, non-numeric values or
    levels, recovery values above an upper / below a lower threshold; in
    mode 3 a missing "NMAlarmID", "ID" or "SignalNumber"; repeated members and
    JSON syntax. In a site file also what smd-host refuses it for: members
    it does not know (the nearest known name suggested), a data id used
    twice, a host threshold whose "lower" is not below its "upper", a signal
    that runs past the device's record, and mode-5 "SignalName"s and rule
    file [AI] keys without a "signals" entry. For each mode-1 device of a
    site file, its rule file in the site's "workdir" as below;
  a working directory (--workdir with --data-id): which of the eight
    candidates ./ini/ and ./ini/tessan/ + data id or q816_305c2 + .yaml or
    .ini the device takes, a ".yaml" that shadows an ".ini", and the rule
    file it reads.
Each finding is one line: FILE:LINE: KEY: what the device will do.

Exit status: 0 clean, 1 findings, 2 a bad command line or an input
unreadable.)";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Decode Q816-305C2 device records; check rule files and configurations.",
               "q816-inspect"};
  q816tools::addVersion(app, "q816-inspect");
  // Zero subcommands are allowed here so that a bare call reaches the check after parse() and gets
  // that check's wording; more than one is refused by the parser.
  app.require_subcommand(0, 1);

  q816inspect::DecodeOptions decode;
  CLI::App* decodeCmd = app.add_subcommand("decode", "print a device record as named fields");
  decodeCmd->footer(kDecodeFooter);
  CLI::Option* input =
      decodeCmd->add_option("FILE", decode.input, "record file, or - for standard input");
  CLI::Option* db = decodeCmd->add_option("--db", decode.database, "history database (SQLite)");
  CLI::Option* last =
      decodeCmd->add_option("--last", decode.last, "the N newest rows of the history (default 1)")
          ->check(q816tools::inRange(1, 1000000000));
  // Kept apart from decode.rowId, which is set after parsing and only if --id was given, so the 0
  // here is never taken for a requested row.
  long long rowId = 0;
  CLI::Option* id = decodeCmd->add_option("--id", rowId, "the history row with this id");
  // A 64-bit variable, so that a number too large for a data id can be held and refused by the
  // range check. With it, 4294967296 is an error; cast straight to 32 bits it would become 0, the
  // id of another device.
  long long historyDataId = 0;
  CLI::Option* historyData =
      decodeCmd->add_option("--data-id", historyDataId, "with --db: only this device's rows")
          ->check(q816tools::inRange(
              0LL, static_cast<long long>(std::numeric_limits<std::uint32_t>::max())));
  decodeCmd->add_flag("--json", decode.json, "machine-readable output");
  decodeCmd->add_option("--config", decode.config,
                        "site configuration of smd-host: print the record's named values too");
  // A record comes either from a file or from the database, so the two inputs shut each other out.
  // The row filters make sense only with --db. As --id already picks one row, it cannot be
  // combined with --last or --data-id.
  db->excludes(input);
  last->needs(db);
  id->needs(db);
  last->excludes(id);
  historyData->needs(db);
  historyData->excludes(id);

  q816inspect::LintOptions lint;
  CLI::App* lintCmd =
      app.add_subcommand("lint", "check rule files, configurations and a working directory");
  lintCmd->footer(kLintFooter);
  lintCmd->add_option("--ini", lint.ruleFiles, "rule file (repeatable)");
  lintCmd->add_option("--config", lint.configs, "device or site configuration, JSON (repeatable)");
  CLI::Option* workdir =
      lintCmd->add_option("--workdir", lint.workdir, "the device's working directory");
  // The range runs from the smallest signed to the largest unsigned 32-bit number, so an id may be
  // typed in either reading: -1 and 4294967295 name the same device after the cast below.
  long long dataId = 0;
  CLI::Option* dataIdOpt =
      lintCmd->add_option("--data-id", dataId, "the device's data id, for --workdir")
          ->check(q816tools::inRange(
              static_cast<long long>(std::numeric_limits<std::int32_t>::min()),
              static_cast<long long>(std::numeric_limits<std::uint32_t>::max())));
  // needs() works in one direction only, so it is stated both ways: neither option is accepted
  // without the other.
  workdir->needs(dataIdOpt);
  dataIdOpt->needs(workdir);

  q816tools::keepExtras(app);
  try {
    app.parse(argc, argv);
    q816tools::refuseExtras(app);
    // Thrown inside the try, so this ends in the ParseError branch below like the parser's own
    // errors: same message form, same exit status.
    if (!decodeCmd->parsed() && !lintCmd->parsed()) {
      throw CLI::ValidationError("give a subcommand: decode or lint");
    }
    // --data-id needs no test of its own here, because it is refused without --workdir.
    if (lintCmd->parsed() && lint.ruleFiles.empty() && lint.configs.empty() &&
        lint.workdir.empty()) {
      throw CLI::ValidationError("lint: nothing to check: give --ini, --config or --workdir");
    }
  } catch (const CLI::Success& e) {  // --help, --version
    // CLI::Success derives from CLI::ParseError, so this handler must stay first; otherwise --help
    // would be reported as a bad command line. exit() prints the requested text and returns 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "q816-inspect: " << e.what() << " (see --help)\n";
    return q816tools::kExitUsage;
  }

  if (decodeCmd->parsed()) {
    // Asks whether the option was given, not what its value is, so an explicit 0 still counts as a
    // filter.
    if (id->count() > 0) decode.rowId = rowId;
    if (historyData->count() > 0) decode.dataId = static_cast<std::uint32_t>(historyDataId);
    return q816inspect::runDecode(decode, std::cout, std::cerr);
  }
  // A negative data id is the one the device writes as its 32-bit pattern.
  lint.dataId = static_cast<std::uint32_t>(dataId);
  // Reached only for lint: a call with neither subcommand was refused above, and decode has
  // returned.
  return q816inspect::runLint(lint, std::cout, std::cerr);
}
