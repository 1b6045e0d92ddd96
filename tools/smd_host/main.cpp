// smd-host: the reference host. Loads device plug-ins, polls their
// controllers on serial lines and tells what it sees.
#include <cstdint>
#include <iostream>
#include <string>

#include "tools/cli_support.h"
#include "tools/smd_host/site_host.h"
#include "tools/smd_host/status_command.h"

namespace {

// Turns the command line into an options structure and hands it to the code that does the work.
// The first argument picks the path: "status" leads to statusMain, anything else to the polling
// host. Both paths keep one order: register the options, parse, refuse leftovers, and only then
// act, so a bad command line ends before a configuration is loaded. The parser writes straight
// into the fields of the options structure, which therefore has to outlive the parse. The exit
// status is whatever the called function returns, or is settled here when parsing ends the run.
constexpr const char* kFooter = R"(Output:
  The plug-ins write their own diagnostics to standard output. The host's
  events (alarms raised and cleared, analog reports, batches, history rows,
  device states, line failures, traces) go to standard error, or to the file
  given with --events ("--events -" puts them on standard output too). Each
  event is one line: "<date> <time> <data id> <kind> <text>" (data id "-"
  for the host's own events), or with --json one JSON object with the
  members "time" (seconds since 1970), "event", "dataId" and the event's own. Start-up errors are one line on standard error starting with
  "smd-host: ".

Paths inside the site configuration are relative to its folder; paths on
the command line are relative to the current directory.

Exit status: 0 done (--check: the site would run), 1 the run broke off, a
device completed no round or history rows were not stored, 2 a bad command
line or configuration (nothing was written).

Log levels: by default the events tell the start and stop, device states,
alarms and thresholds, failures, warnings, control requests and reloads; -v
adds analog reports, batches and history rows; -vv every frame. Under
systemd each line on standard error carries its journal priority.

Status: after every round the host writes its devices' state, the age of
their last good round, their named values and their active alarms to a
status file (--status, "status" in the configuration, else
$RUNTIME_DIRECTORY/status.json under systemd, else smd-host-status.json
beside the history). "smd-host status [--json] [FILE]" shows it.

Signals: SIGINT and SIGTERM stop after the exchange under way and close the
history; SIGHUP opens the events file and the plug-in log again (log
rotation) and reloads the site configuration between rounds, telling what
it did not apply.)";

// Of the statuses listed here, statusMain itself settles only bad usage; the others come from what
// showStatus returns.
constexpr const char* kStatusFooter =
    R"(Reads the status file a running smd-host keeps and shows, per device, its
state, the age of its last good round, its rounds, its named values with
units and its active alarms and thresholds, plus the sections other parts of
the host add. FILE defaults to the one of --config SITE.json, else
/run/smd-host/status.json when it exists, else ./smd-host-status.json.

Exit status: 0 shown, the host running; 1 the host is not running (its last
status is shown) or the file cannot be read; 2 bad usage or configuration.)";

// Expects arguments already shifted by one, so that argv[0] is the word "status", which the parser
// skips as the program name. The explicit name given to the app keeps the help text at "smd-host
// status" instead of that bare word.
int statusMain(int argc, char** argv) {
  CLI::App app{"smd-host status: the state of a running host's devices", "smd-host status"};
  app.footer(kStatusFooter);
  smdhost::StatusOptions options;
  auto* file = app.add_option("FILE", options.file, "status file");
  // Both ways name the file to read, so giving FILE together with --config is a parse error rather
  // than a silent preference for one of them.
  app.add_option("--config", options.config, "site configuration whose status file to read")
      ->excludes(file);
  app.add_flag("--json", options.json, "the status as one JSON object, with ages worked out");
  q816tools::addVersion(app, "smd-host");
  q816tools::keepExtras(app);
  try {
    app.parse(argc, argv);
    // Stands inside the try block so that a CLI::ParseError for leftover arguments ends in the
    // same one-line message as one from the parse itself.
    q816tools::refuseExtras(app);
  } catch (const CLI::Success& done) {  // --help, --version
    // CLI::Success derives from CLI::ParseError, so its handler has to come first; the other way
    // round, --help would be reported as bad usage. exit() prints the requested text and returns
    // 0.
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    std::cerr << "smd-host status: " << error.what() << " (see --help)" << std::endl;
    return smdhost::kExitBadInput;
  }
  return smdhost::showStatus(options, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  // The word selects the subcommand only in first place: in "smd-host --json status" it is taken
  // as the path of a site configuration. A configuration file of that name can still be given
  // first as "./status". The argument count is tested before argv[1] is read.
  if (argc > 1 && std::string(argv[1]) == "status") return statusMain(argc - 1, argv + 1);
  CLI::App app{"smd-host: polls serial-line controllers through device plug-ins"};
  app.footer(kFooter);
  // An option that is not given leaves its field untouched, so the initial values in this
  // structure are what runHost sees for everything the user left out.
  smdhost::RunOptions options;
  q816tools::addVersion(app, "smd-host");
  // Not marked as required; the test after the parse deals with a missing path.
  app.add_option("config", options.configPath, "Site configuration (JSON)");
  app.add_flag("--check", options.check,
               "Load the configuration and configure every device, open no port, print what "
               "would run, and exit");
  app.add_option("--plugin", options.plugins,
                 "Plug-in to load instead of the configuration's \"plugins\" (repeatable)");
  app.add_option("--workdir", options.workdir,
                 "Working directory of the devices: rule files are found in DIR/ini/");
  app.add_option("--history", options.history,
                 "SQLite history file (default: the configuration's \"history\", else "
                 "./smd-host-history.db)");
  app.add_flag("--no-history", options.noHistory, "Store no history");
  app.add_option("--events", options.eventsPath,
                 "Write the events to FILE instead of standard error (\"-\": standard output)");
  app.add_flag("--json", options.json, "Events as JSON lines");
  // Zero lies outside the range and is refused, so a --rounds that was given always asks for at
  // least one round.
  app.add_option("--rounds", options.rounds, "Poll N rounds per device, then stop")
      ->check(q816tools::inRange(std::uint64_t{1}, std::uint64_t{1000000000}));
  // The lower bound is one millisecond, so zero and negative durations are refused while fractions
  // such as 0.5 pass.
  app.add_option("--duration", options.duration, "Stop after SECONDS")
      ->check(q816tools::inRange(0.001, 1e9));
  app.add_option("--simulate", options.simulate,
                 "Poll the built-in simulator on a pseudo-terminal instead of the ports: a "
                 "scenario file, or \"quiet\"");
  app.add_flag("--trace", options.trace, "Every frame in hex with its decoding, as events (-vv)");
  // The flag counts its occurrences, so "-vv" and "-v -v" both come out as two.
  app.add_flag("-v,--verbose", options.verbosity,
               "Tell analog reports, batches and history rows too; twice (-vv): every frame");
  app.add_option("--status", options.statusPath,
                 "Keep the status (\"smd-host status\") in FILE (default: the configuration's "
                 "\"status\", else $RUNTIME_DIRECTORY/status.json, else beside the history)");
  app.add_flag("--no-status", options.noStatus, "Keep no status file");
  app.add_option("--plugin-log", options.pluginLog,
                 "Append the plug-ins' own output (their standard output) to FILE");
  // A timeout of zero is refused, since no response could arrive within it, while the pause below
  // may be zero. Both end at 3600000 ms, one hour.
  app.add_option("--timeout", options.timeoutMs,
                 "Response timeout per exchange in ms (default: \"responseTimeoutMs\", else 1000)")
      ->check(q816tools::inRange(1L, 3600000L));
  app.add_option("--pause", options.pauseMs,
                 "Pause before every command in ms, for slow controllers (default: \"pauseMs\")")
      ->check(q816tools::inRange(0L, 3600000L));
  // Fractions of a second are accepted, and so is zero, which leaves no waiting time between the
  // starts of two rounds. The upper end, 86400 s, is one day.
  app.add_option("--interval", options.interval,
                 "Seconds from the start of one round of a device to its next (default: each "
                 "device's \"pollInterval\", else 5)")
      ->check(q816tools::inRange(0.0, 86400.0));
  // At least one failed round is needed before a device can count as lost, so zero is refused.
  app.add_option("--lost-after", options.lostAfter,
                 "Failed rounds in a row until a device counts as lost (default: \"lostAfter\", "
                 "else 3)")
      ->check(q816tools::inRange(1L, 1000000L));
  q816tools::keepExtras(app);
  try {
    app.parse(argc, argv);
    q816tools::refuseExtras(app);
    // An empty path given as "" is refused as well as a missing one. ValidationError is a kind of
    // ParseError, so it reaches the handler below and gets the same hint at --help. The test comes
    // after the parse, which has already left by exception for --help and --version, so these work
    // without a configuration.
    if (options.configPath.empty()) throw CLI::ValidationError("no site configuration given");
  } catch (const CLI::Success& done) {  // --help, --version
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    std::cerr << "smd-host: " << error.what() << " (see --help)" << std::endl;
    return smdhost::kExitBadInput;
  }
  // Called outside the try block, so the handlers above see errors of the command line only, and
  // nothing thrown while the host runs is reported as bad usage.
  return smdhost::runHost(options);
}
