// q816-sim: the controller simulator as a program. See tools/sim/README.md.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "smdhost/runtime/port_check.h"
#include "tools/cli_support.h"
#include "tools/sim/scenario.h"
#include "tools/sim/simulator.h"

namespace {

constexpr const char* kDescription =
    "q816-sim: a Q816-305C2 power-supply and site controller on a serial line.\n"
    "Answers the eighteen commands of a poll round (VER 0x22, the scenario's address)\n"
    "with the scenario's payloads, paced at the line speed, and injects faults on\n"
    "request. Serve a real serial port (--port) or a pseudo-terminal reached through a\n"
    "symbolic link (--pty), which survives the hangup fault.";

// The limits quoted here are enforced by parseFaultRule and the scenario parser, so the text has
// to change along with them.
constexpr const char* kFooter =
    "Scenario file (JSON; tools/sim/README.md has the whole of it):\n"
    "  {\"name\": \"...\", \"description\": \"...\", \"address\": 1,\n"
    "   \"rounds\": [ {\"alarms\": {\"门禁告警\": 1}, \"dcSwitch\": \"00 01 00 00 00 00\"}, ... "
    "],\n"
    "   \"analog\": [ {\"region\": \"dcAnalog\", \"offset\": 0, \"type\": \"f32le\",\n"
    "                \"values\": [53.5, 53.4]} ],\n"
    "   \"faults\": [\"lost@13#2\"] }\n"
    "  Each round starts from the bytes of the round before; the first from full-size\n"
    "  payloads (outside the alarm regions each byte is the low byte of its record\n"
    "  offset, alarm bytes are 0). A round may give a region (acAnalog … envParam) as hex\n"
    "  and set alarms by name (true/false or 0…255). Analog value k is written in round\n"
    "  k and the last one holds. The cycle is as long as the longest of these lists and\n"
    "  repeats. Types: u8 s8 u16le s16le u32le s32le f32le; optional \"scale\" divides.\n"
    "Fault spec NAME[@STEP][#ROUND][:RATE]: NAME one of lost, bad-chksum, bad-lchksum,\n"
    "  bad-rtn, short, long, late, split, hangup; STEP 11…28 (default every step);\n"
    "  ROUND n only in the n-th round; RATE 0<r<=1 a chance per response (default\n"
    "  always), drawn from --seed so runs repeat. Example: --fault lost@13 --fault late:0.05\n"
    "Exit status: 0 done, 1 the run broke off, 2 a bad command line or input.";

// A signal handler receives no context of its own, so it finds the simulator here. Null outside
// the time it is served.
q816sim::Simulator* gSimulator = nullptr;

extern "C" void onSignal(int) {
  if (gSimulator != nullptr) gSimulator->stop();
}

// B0 stands for a rate not in the list. On a real line it would mean hang up, so openPort turns it
// away before it reaches the line settings.
speed_t termiosSpeed(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// Opens a real serial line raw, 8N1 at `baud`. Returns -1 with `error` set.
int openPort(const std::string& path, int baud, std::string& error) {
  const speed_t speed = termiosSpeed(baud);
  if (speed == B0) {
    error = "--baud " + std::to_string(baud) +
            ": a serial port runs at 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";
    return -1;
  }
  const std::string problem = smd::runtime::portProblem(path, true);
  if (!problem.empty()) {
    error = "port " + path + ": " + problem;
    return -1;
  }
  // O_NONBLOCK keeps open() from waiting for a modem's carrier, and the descriptor stays
  // non-blocking afterwards. O_NOCTTY keeps the line from becoming the controlling terminal, whose
  // hang-up would signal this process.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "port " + path + ": " + std::strerror(errno);
    return -1;
  }
  termios mode{};
  // Fetches the present settings to modify, and also weeds out paths that are no terminal:
  // tcgetattr fails on a plain file.
  if (::tcgetattr(fd, &mode) != 0) {
    error = "port " + path + ": not a serial line (" + std::strerror(errno) + ")";
    ::close(fd);
    return -1;
  }
  ::cfmakeraw(&mode);
  // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
  // turns the receiver on.
  mode.c_cflag |= CLOCAL | CREAD;
  // cfmakeraw has chosen eight data bits but leaves stop bits and hardware flow control as it
  // found them. Clearing these gives one stop bit and no waiting for CTS.
  mode.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  ::cfsetispeed(&mode, speed);
  ::cfsetospeed(&mode, speed);
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    error = "port " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  ::tcflush(fd, TCIOFLUSH);
  // The caller owns the descriptor from here on; the failing paths above have closed theirs.
  return fd;
}

// One line on standard error; the exit status: by default that of a bad
// command line or input (scenario, fault, port, link, journal).
int complain(const std::string& line, int status = q816tools::kExitUsage) {
  std::cerr << "q816-sim: " << line << '\n';
  return status;
}

}  // namespace

// Settles the input before it touches a line: options, scenario, extra faults, the journal file,
// and then the port or pseudo-terminal. Whatever is refused up to there ends with the usage
// status; a failure from building the simulator on ends with kExitFailed. The signal handlers are
// installed last, when there is a simulator for them to stop.
int main(int argc, char** argv) {
  CLI::App app{kDescription, "q816-sim"};
  app.footer(kFooter);
  q816tools::addVersion(app, "q816-sim");
  std::string port;
  std::string ptyLink;
  std::string scenarioPath;
  std::vector<std::string> faultSpecs;
  std::string journalPath;
  q816sim::Options options;
  bool noPacing = false;
  // Kept so that --pty can exclude it: giving both is a parse error, and giving neither is caught
  // after parsing.
  auto* portOption = app.add_option("--port", port, "serve this serial device (raw, 8N1 at --baud)")
                         ->type_name("PATH");
  app.add_option("--pty", ptyLink,
                 "create a pseudo-terminal behind this symbolic link and serve it")
      ->type_name("LINK")
      ->excludes(portOption);
  app.add_option("--baud", options.baud, "line speed, for pacing and for --port")
      ->type_name("BAUD")
      ->default_val(9600);
  app.add_option("--scenario", scenarioPath, "scenario file (default: the built-in quiet site)")
      ->type_name("FILE");
  app.add_option("--fault", faultSpecs, "inject a fault: NAME[@STEP][#ROUND][:RATE], repeatable")
      ->type_name("SPEC");
  app.add_option("--seed", options.seed, "seed of the fault draws")->type_name("N")->default_val(1);
  app.add_flag("--no-pacing", noPacing, "answer at once instead of at line speed (--pty)");
  app.add_option("--rounds", options.rounds, "stop after this many rounds (0: run until stopped)")
      ->type_name("N")
      ->default_val(0);
  app.add_option("--journal", journalPath, "write every response as a JSON line to this file")
      ->type_name("FILE");
  q816tools::keepExtras(app);
  // CLI::Success derives from CLI::ParseError, so its handler has to come first, or --help would
  // end as a complaint with status 2.
  try {
    app.parse(argc, argv);
    q816tools::refuseExtras(app);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return complain(std::string(e.what()) + " (see --help)");
  }
  if (port.empty() && ptyLink.empty())
    return complain("give --port PATH or --pty LINK (see --help)");
  // openPort accepts only the listed rates, but a pseudo-terminal does not pass through it, so
  // this is the check that keeps zero and negative rates from its pacing.
  if (options.baud <= 0)
    return complain("--baud " + std::to_string(options.baud) + ": must be above 0");

  q816sim::Scenario scenario;
  try {
    scenario =
        scenarioPath.empty() ? q816sim::quietScenario() : q816sim::loadScenario(scenarioPath);
  } catch (const q816sim::ScenarioError& e) {
    return complain(e.what());
  }
  // Faults from the command line are added after those of the scenario file and do not replace
  // them.
  for (const std::string& spec : faultSpecs) {
    try {
      scenario.faults.push_back(q816sim::parseFaultRule(spec));
    } catch (const std::invalid_argument& e) {
      return complain(std::string("--fault: ") + e.what());
    }
  }
  // A long run keeps no journal in memory; the file, if any, has it all.
  options.keepJournal = false;
  std::ofstream journal;
  if (!journalPath.empty()) {
    journal.open(journalPath, std::ios::out | std::ios::trunc);
    if (!journal) return complain("journal " + journalPath + ": " + std::strerror(errno));
    options.onJournal = [&journal](const q816sim::JournalEntry& entry) {
      // Flushed line by line, so the file can be followed during a run and holds the entries
      // written so far if the run is cut short.
      journal << q816sim::journalLine(entry) << '\n' << std::flush;
    };
  }
  // A real port is paced by its own line; only a pty needs the simulator to.
  options.paced = !noPacing && port.empty();

  int portFd = -1;
  std::unique_ptr<q816sim::PtyLine> line;
  if (!port.empty()) {
    std::string error;
    portFd = openPort(port, options.baud, error);
    if (portFd < 0) return complain(error);
  } else {
    try {
      line = std::make_unique<q816sim::PtyLine>(ptyLink);
    } catch (const std::exception& e) {
      return complain(e.what());
    }
  }

  // Declared after the journal and the line, so it is destroyed before both; the journal callback
  // holds a reference to the stream.
  std::unique_ptr<q816sim::Simulator> made;
  try {
    made = std::make_unique<q816sim::Simulator>(scenario, options);
  } catch (const std::exception& e) {
    return complain(e.what(), q816tools::kExitFailed);
  }
  q816sim::Simulator& simulator = *made;
  // Set before the handlers are installed, so that a signal arriving at once already finds the
  // simulator.
  gSimulator = &simulator;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  // Worked out once here, for the error message after serving.
  const std::string where = line ? "pty " + line->path() : "port " + port;
  std::cerr << "q816-sim: scenario \"" << scenario.name << "\", address "
            << static_cast<int>(scenario.address) << ", " << scenario.rounds.size()
            << (scenario.rounds.size() == 1 ? " round" : " rounds") << " per cycle, "
            << options.baud << " baud" << (options.paced ? ", paced" : "") << '\n';
  if (line) {
    // The link and the device behind it go to standard output, apart from the messages on standard
    // error. std::endl flushes, so a script reading a pipe gets the line before serving begins.
    std::cout << line->path() << " -> " << line->slavePath() << std::endl;
    simulator.serve(*line);
    // Let the host read the last response before the line goes away.
    line->waitUntilRead(std::chrono::seconds(2));
  } else {
    // A real line cannot hang up from here: after the fault it stays
    // silent for the rest of the round.
    while (simulator.serve(portFd)) {
    }
    ::close(portFd);
  }
  // The handlers stay installed, so a signal from here on is caught and does nothing while the
  // summary is printed.
  gSimulator = nullptr;

  const q816sim::Stats stats = simulator.stats();
  std::cerr << "q816-sim: " << stats.rounds << " rounds, " << stats.commands << " commands, "
            << stats.responses << " responses, " << stats.faults << " faults, " << stats.badCommands
            << " bad frames\n";
  // The statistics are printed even when the run broke off; this error alone decides between the
  // two exit statuses.
  const std::string error = simulator.lastError();
  if (!error.empty()) return complain(where + ": " + error, q816tools::kExitFailed);
  return q816tools::kExitOk;
}
