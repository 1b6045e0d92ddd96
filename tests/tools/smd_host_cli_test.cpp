// smd-host given bad input: one line on standard error naming the input,
// exit status 2, and nothing written: no history, no event file, not even
// the plug-in's diagnostics.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tests start the smd-host binary as a child process in a scratch folder and judge it from
// outside, by exit status, captured output and the files it leaves. SetUp makes a pseudo-terminal
// and two folders, write() and site() lay down the configurations, and run() starts the program
// and brings back a ChildRun. Captured output goes to the second folder, so a listing of the work
// folder shows what the tests and the program put there and nothing else. A test that checks for
// stray files takes its first listing after its last write() and before its first run().
struct ChildRun {
  // Stays -1 when the child was ended by a signal, so a crash cannot pass for an expected 0 or 2.
  int status = -1;
  std::string out;
  std::string err;
};

// A missing file gives an empty string, just as an empty one does, so callers cannot tell the two
// apart.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names alone, without going into subfolders, and as a set, so that two listings compare equal
// whatever order readdir() gives. A folder that cannot be opened gives an empty set.
std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

class SmdHostCliTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so the members must hold
  // values it can cope with.
  void SetUp() override {
    // A terminal for the devices' "port": the slave of a pseudo-terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // The slave cannot be opened until the master has been granted and unlocked. ptsname() returns
    // static storage, which the std::string copies.
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    tty_ = ::ptsname(master_);
    // mkdtemp() writes the chosen name over the X's, so the templates are writable arrays and not
    // pointers to literals.
    char work[] = "/tmp/smd-host-cli-XXXXXX";
    char logs[] = "/tmp/smd-host-cli-logs-XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    ASSERT_NE(mkdtemp(logs), nullptr);
    work_ = work;
    logs_ = logs;
  }
  void TearDown() override {
    // The master stays open for the whole test, because the slave's name goes away when it closes.
    if (master_ >= 0) ::close(master_);
    for (const std::string& folder : {work_, logs_}) {
      // unlink() does not remove folders and rmdir() wants an empty one, so a test that makes a
      // subfolder has to remove it itself.
      for (const std::string& name : listing(folder)) ::unlink((folder + "/" + name).c_str());
      ::rmdir(folder.c_str());
    }
  }

  // The temporary stream closes at the end of the statement, so the text is on file before the
  // program is started. A name with a folder in it needs that folder to exist.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(work_ + "/" + name) << text;
  }

  // A site whose one device is as given; the plug-in is the real one.
  std::string site(const std::string& device, const std::string& plugin = Q816_PLUGIN_PATH) {
    // `device` is pasted in as it stands, so it has to be a complete JSON object with its closing
    // brace.
    return R"({"plugins": [")" + plugin + R"("], "devices": [)" + device + "]}";
  }

  // smd-host in the work folder, asked to write events and history there.
  ChildRun run(std::vector<std::string> args) {
    // The program's path goes in front of the arguments, then the emulator's words in front of
    // that, so the order is emulator, program, arguments, output options. Without emulator words,
    // execvp() starts the program itself.
    args.insert(args.begin(), SMD_HOST_PATH);
    std::istringstream emulator(SMD_HOST_EMULATOR);
    std::vector<std::string> words;
    for (std::string word; emulator >> word;) words.push_back(word);
    args.insert(args.begin(), words.begin(), words.end());
    // Relative names, which the child resolves after its chdir(), so a file made too early would
    // turn up in the work folder's listing. They are added even when `args` is empty.
    args.insert(args.end(), {"--events", "events.log", "--history", "history.db"});
    const std::string outPath = logs_ + "/out";
    const std::string errPath = logs_ + "/err";
    const pid_t child = ::fork();
    if (child == 0) {
      // The child leaves by _exit() so that it does not run the test program's exit handlers or
      // flush its copied buffers. 99 and 98 differ from the statuses the tests expect.
      if (::chdir(work_.c_str()) != 0) _exit(99);
      // Every run uses the same two files, and O_TRUNC clears what the run before left in them.
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv;
      // The pointers lead into the child's own copy of `args`, which lasts until execvp() replaces
      // the process.
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      // Reached only if execvp() failed.
      _exit(98);
    }
    ChildRun result;
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code has a meaning only if the child exited. The two files are read after
    // waitpid(), when the child has finished writing.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
  }

  // A device on the terminal, in mode 1.
  std::string goodDevice() const {
    // The outer object is left open: callers append further members, or nothing, and then the
    // closing brace.
    return R"({"dataId": 1001, "type": "q816_305c2", "port": ")" + tty_ +
           R"(", "config": {"appSetting": {"b_mode": "1"}})";
  }

  int master_ = -1;
  std::string tty_;
  std::string work_;
  std::string logs_;
};

TEST_F(SmdHostCliTest, BadInputGivesOneLineAndStatus2AndWritesNothing) {
  const std::string kGoodDevice = goodDevice() + "}";
  // Cut off inside the array, so the parser itself fails. The next file is valid JSON of the wrong
  // shape.
  write("broken.json", R"({"devices": [)");
  write("notanobject.json", "[1, 2]");
  write("baddevice.json", site(R"({"dataId": "x", "type": "q816_305c2", "port": "/dev/null"})"));
  write("noplugin.json", site(kGoodDevice, "/nonexistent/q816_305c2.so"));
  // A real shared library that lacks the plug-in's entry point, so this gets further than the
  // missing file above.
  write("notaplugin.json", site(kGoodDevice, SMDHOST_LIBRARY_PATH));
  write("noport.json",
        site(R"({"dataId": 1001, "type": "q816_305c2", "port": "/dev/smd-no-such-port"})"));
  write("notype.json", site(R"({"dataId": 1001, "type": "nope", "port": ")" + tty_ + "\"}"));
  write("refused.json", site(R"({"dataId": 1001, "type": "q816_305c2", "port": ")" + tty_ +
                             R"(", "config": {"appSetting": {"b_mode": [5]}}})"));
  // The path exists and is a character device but no terminal, while /tmp below is not even a
  // character device. Each stops at a different port check.
  write("nullport.json",
        site(R"({"dataId": 1001, "type": "q816_305c2", "port": "/dev/null"})"));
  write("dirport.json", site(R"({"dataId": 1001, "type": "q816_305c2", "port": "/tmp"})"));
  write("misspelt.json", site(goodDevice() + R"(, "pollIntervl": 2})"));
  write("lowr.json", site(goodDevice() + R"(, "thresholds": {"0406101011": {"lowr": 1}}})"));
  // Either limit would do alone; it is the pair that is refused.
  write("order.json",
        site(goodDevice() + R"(, "thresholds": {"0406101011": {"lower": 9, "upper": 1}}})"));
  // An f32le takes 4 bytes, so 610 + 4 = 614 runs past 611; the last offset that fits is 607.
  write("offset.json",
        site(goodDevice() + R"(, "signals": {"dcVoltage": {"offset": 610, "type": "f32le"}}})"));
  write("mode5.json", site(R"({"dataId": 1001, "type": "q816_305c2", "port": ")" + tty_ +
                           R"(", "config": {"appSetting": {"b_mode": "5"}, "thresholdSetting": )"
                           R"({"dc": {"ID": "0406105001", "SignalName": "dcVoltage"}}}})"));
  write("twice.json", R"({"plugins": [")" + std::string(Q816_PLUGIN_PATH) + R"("], "devices": [)" +
                          kGoodDevice + "," + kGoodDevice + "]}");
  // Nothing is wrong with this one, so the cases that use it are refused for their command line.
  write("good.json", site(kGoodDevice));
  // The brackets balance, so the depth is what is refused and not the syntax.
  write("deep.json", R"({"devices": )" + std::string(2000, '[') + std::string(2000, ']') + "}");
  // Taken once, after the last input file, and compared after every run. The missing.json case
  // relies on that name not being written above.
  const std::set<std::string> before = listing(work_);

  // `prefix` is for messages whose tail is not pinned down here, such as the reason that follows a
  // failed plug-in load.
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole line, or its start when `prefix`
    bool prefix;
  };
  const std::string plugin = Q816_PLUGIN_PATH;
  const std::string library = SMDHOST_LIBRARY_PATH;
  // A site file is named as it was typed, but the values of --plugin and --workdir come back with
  // the work folder in front.
  const Case cases[] = {
      {{"missing.json"},
       "smd-host: cannot read site configuration 'missing.json': No such file or directory",
       false},
      {{"broken.json"}, "smd-host: site configuration 'broken.json' is not valid JSON: ", true},
      // A folder opens, but its read fails.
      {{"."}, "smd-host: cannot read site configuration '.': Is a directory", false},
      {{"deep.json"},
       "smd-host: site configuration 'deep.json' is nested deeper than 64 levels",
       false},
      {{"notanobject.json"},
       "smd-host: site configuration 'notanobject.json': top level: must be an object",
       false},
      {{"baddevice.json"},
       "smd-host: site configuration 'baddevice.json': devices[0].dataId: must be an integer in "
       "0 … 4294967295",
       false},
      {{"twice.json"},
       "smd-host: site configuration 'twice.json': devices[1].dataId: data id 1001 is used twice "
       "(also devices[0])",
       false},
      {{"noplugin.json"}, "smd-host: cannot load plug-in '/nonexistent/q816_305c2.so': ", true},
      {{"notaplugin.json"},
       "smd-host: plug-in '" + library + "' does not export get_providers: ",
       true},
      {{"good.json", "--plugin", "nowhere.so"},
       "smd-host: cannot load plug-in '" + work_ + "/nowhere.so': ",
       true},
      {{"noport.json"},
       "smd-host: serial port '/dev/smd-no-such-port' of device 1001: No such file or directory",
       false},
      {{"notype.json"}, "smd-host: device 1001: no plug-in provides the type 'nope'", false},
      {{"good.json", "--workdir", "nowhere"},
       "smd-host: working directory '" + work_ + "/nowhere': No such file or directory",
       false},
      {{"good.json", "--simulate", "nowhere.json"}, "smd-host: ", true},
      {{"refused.json", "--check"}, "smd-host: device 1001: configuration refused: ", true},
      {{"nullport.json"}, "smd-host: serial port '/dev/null' of device 1001: not a terminal",
       false},
      {{"nullport.json", "--check"},
       "smd-host: serial port '/dev/null' of device 1001: not a terminal", false},
      {{"dirport.json"}, "smd-host: serial port '/tmp' of device 1001: not a character device",
       false},
      {{"misspelt.json"},
       "smd-host: site configuration 'misspelt.json': devices[0].pollIntervl: unknown member, "
       "did you mean \"pollInterval\"?",
       false},
      {{"lowr.json", "--check"},
       "smd-host: site configuration 'lowr.json': devices[0].thresholds.0406101011.lowr: "
       "unknown member, did you mean \"lower\"?",
       false},
      {{"order.json"},
       "smd-host: site configuration 'order.json': devices[0].thresholds.0406101011: \"lower\" "
       "9 is not below \"upper\" 1",
       false},
      {{"offset.json"},
       "smd-host: site configuration 'offset.json': devices[0].signals.dcVoltage.offset: a f32le "
       "at 610 ends at byte 614, past the 611-byte record",
       false},
      {{"mode5.json"},
       "smd-host: site configuration 'mode5.json': devices[0].config.thresholdSetting.dc."
       "SignalName: \"dcVoltage\" has no \"signals\" entry, so the device never judges it",
       false},
      // The command line: the first thing wrong is named.
      {{"good.json", "--rounds", "0"},
       "smd-host: --rounds: 0 must lie in 1 … 1000000000 (see --help)", false},
      {{"good.json", "--duration", "2e9"},
       "smd-host: --duration: 2e9 must lie in 0.001 … 1000000000 (see --help)", false},
      {{"good.json", "--timeout", "soon"},
       "smd-host: --timeout: soon is not a number (see --help)", false},
      {{"--no-such-option", "good.json"},
       "smd-host: unknown option --no-such-option (see --help)", false},
      {{"--no-such-option"}, "smd-host: unknown option --no-such-option (see --help)", false},
      {{"good.json", "other.json"}, "smd-host: unexpected argument 'other.json' (see --help)",
       false},
      {{}, "smd-host: no site configuration given (see --help)", false},
  };
  for (const Case& c : cases) {
    const ChildRun result = run(c.args);
    const std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
    EXPECT_EQ(result.status, 2) << what;
    // Stops the test here because size() - 1 below would wrap round on an empty string.
    ASSERT_FALSE(result.err.empty()) << what;
    // The first newline must also be the last character: "ab\n" gives 2 and 3 - 1, while "a\nb\n"
    // gives 1 and 3. Text without a newline fails too, as find() then returns npos.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << what << ": " << result.err;
    const std::string line = result.err.substr(0, result.err.size() - 1);
    if (c.prefix) {
      // rfind() from position 0 can match only at the start, which makes it a starts-with test.
      EXPECT_EQ(line.rfind(c.line, 0), 0u) << what << ": " << line;
    } else {
      EXPECT_EQ(line, c.line) << what;
    }
    EXPECT_EQ(result.out, "") << what;
    EXPECT_EQ(listing(work_), before) << what;
  }
}

// --check loads the site and configures the devices (the plug-in tells of
// its rule file), reports what would run, and opens or writes nothing.
TEST_F(SmdHostCliTest, CheckReportsWhatWouldRunAndWritesNothing) {
  // The folder and rule file are made before the listing, so they belong to the expected state.
  ASSERT_EQ(::mkdir((work_ + "/ini").c_str(), 0700), 0);
  write("ini/q816_305c2.ini", "[AI]\ndcVoltage = 0406105001,直流电压\n[ALARM]\n门禁告警 = 1\n");
  write("good.json", site(goodDevice() + R"(, "address": 3, "pollInterval": 2.5,)"
                                         R"( "signals": {"dcVoltage": {"offset": 109, "type": "f32le"}}})"));
  const std::set<std::string> before = listing(work_);
  const ChildRun result = run({"good.json", "--check"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("parse ini/yaml filename:./ini/q816_305c2.ini\n"), std::string::npos)
      << result.out;
  // Address, interval and signal count come from the site written above. It sets no baud and no
  // thresholds, so 9600 and 0 are what the program reports by itself.
  const std::string report =
      "site configuration " + work_ + "/good.json: every device took its configuration\n"
      "plug-in " + std::string(Q816_PLUGIN_PATH) + "\n"
      "working directory " + work_ + "\n"
      "device 1001: q816_305c2 on " + tty_ + ", address 3, a round every 2.5 s, mode 1 with "
      "rule file " + work_ + "/ini/q816_305c2.ini; 1 signal, 0 thresholds, 0 report settings\n"
      "line " + tty_ + ": 9600 baud, 1 device\n"
      "history " + work_ + "/history.db (to be made)\n"
      "events: " + work_ + "/events.log\n"
      "would poll 1 device on 1 line; no port was opened\n";
  // Guards the subtraction below, which would wrap round on shorter output. Only the tail is
  // compared, since the plug-in's own lines come before the report.
  ASSERT_GE(result.out.size(), report.size());
  EXPECT_EQ(result.out.substr(result.out.size() - report.size()), report);
  EXPECT_EQ(listing(work_), before);
  ::unlink((work_ + "/ini/q816_305c2.ini").c_str());
  ::rmdir((work_ + "/ini").c_str());
}

// A mode-1 device without a rule file runs, with a warning at start that
// names where the rule file was looked for; with one there is none.
TEST_F(SmdHostCliTest, ModeOneWithoutARuleFileIsWarnedOfAtStart) {
  write("good.json", site(goodDevice() +
                          R"(, "signals": {"dcVoltage": {"offset": 109, "type": "f32le"}}})"));
  const std::string warning = "1001 warning mode 1 without a rule file (none in " + work_ +
                              "/ini/ or ini/tessan/): no alarm or analog signal has an id";
  // One simulated round with no pause, so the program ends by itself and run() returns.
  const std::vector<std::string> args = {"good.json", "--simulate", "quiet", "--rounds", "1",
                                         "--interval", "0"};
  ChildRun result = run(args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(slurp(work_ + "/events.log").find(warning), std::string::npos)
      << slurp(work_ + "/events.log");

  ASSERT_EQ(::mkdir((work_ + "/ini").c_str(), 0700), 0);
  write("ini/q816_305c2.ini", "[AI]\ndcVoltage = 0406105001,直流电压\n[ALARM]\n门禁告警 = 1\n");
  ::unlink((work_ + "/events.log").c_str());
  // The first run's event file is gone by now, so a warning found below can only come from this
  // run.
  result = run(args);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string events = slurp(work_ + "/events.log");
  // Shows that the run got to its end and logged it; without this, an empty file would pass the
  // check for no warnings.
  EXPECT_NE(events.find(" stop "), std::string::npos) << events;
  EXPECT_EQ(events.find(" warning "), std::string::npos) << events;
  ::unlink((work_ + "/ini/q816_305c2.ini").c_str());
  ::rmdir((work_ + "/ini").c_str());
}

TEST_F(SmdHostCliTest, HelpDescribesTheOutputsAndExitsZero) {
  // run() still adds --events and --history, and no site is given, so --help has to win over the
  // missing site.
  const ChildRun result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("--events"), std::string::npos);
  EXPECT_NE(result.out.find("standard error"), std::string::npos);
  EXPECT_NE(result.out.find("Exit status"), std::string::npos);
}

}  // namespace
