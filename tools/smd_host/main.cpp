// smd-host: the reference host. Loads device plug-ins, polls their
// controllers on serial lines and tells what it sees.
#include <cstdint>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/smd_host/site_host.h"

namespace {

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

Exit status: 0 done, 1 the run broke off or history rows were not stored,
2 bad input (nothing was written), 3 a device completed no round.

Signals: SIGINT and SIGTERM stop after the exchange under way and close the
history; SIGHUP reloads the site configuration between rounds.)";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"smd-host: polls serial-line controllers through device plug-ins"};
  app.footer(kFooter);
  smdhost::RunOptions options;
  app.add_option("config", options.configPath, "Site configuration (JSON)")->required();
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
  app.add_option("--rounds", options.rounds, "Poll N rounds per device, then stop")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1000000000}));
  app.add_option("--duration", options.duration, "Stop after SECONDS")
      ->check(CLI::Range(0.001, 1e9));
  app.add_option("--simulate", options.simulate,
                 "Poll the built-in simulator on a pseudo-terminal instead of the ports: a "
                 "scenario file, or \"quiet\"");
  app.add_flag("--trace", options.trace, "Every frame in hex with its decoding, as events");
  app.add_option("--timeout", options.timeoutMs,
                 "Response timeout per exchange in ms (default: \"responseTimeoutMs\", else 1000)")
      ->check(CLI::Range(1L, 3600000L));
  app.add_option("--pause", options.pauseMs,
                 "Pause before every command in ms, for slow controllers (default: \"pauseMs\")")
      ->check(CLI::Range(0L, 3600000L));
  app.add_option("--interval", options.interval,
                 "Seconds from the start of one round of a device to its next (default: each "
                 "device's \"pollInterval\", else 5)")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--lost-after", options.lostAfter,
                 "Failed rounds in a row until a device counts as lost (default: \"lostAfter\", "
                 "else 3)")
      ->check(CLI::Range(1L, 1000000L));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::cerr << "smd-host: " << error.what() << " (see --help)" << std::endl;
    return smdhost::kExitBadInput;
  }
  return smdhost::runHost(options);
}
