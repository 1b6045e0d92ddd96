// The command lines of smd-host, q816-sim and q816-inspect, run as
// programs: the version, and for a bad command line the first thing wrong
// named in one line on standard error with exit status 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this. It is handed to the spawned program, which so
// runs with the test's own environment.
extern char** environ;

namespace {

// A status of -1 means there was no normal exit: no scratch folder, a failed start, or an end by a
// signal. No expected status is negative, so the tests fail on it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text, just as an empty file does.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program with `args`, its outputs in files of a scratch folder.
Outcome run(const std::string& program, std::vector<std::string> args) {
  // A writable array, since mkdtemp puts the folder's real name in place of the X's.
  char folder[] = "/tmp/q816-cli-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return {};
  const std::string out = std::string(folder) + "/out";
  const std::string err = std::string(folder) + "/err";
  args.insert(args.begin(), program);
  // A cross-built program runs under the emulator the tests run under.
  std::istringstream emulator(SMD_HOST_EMULATOR);
  // Splits the emulator setting at white space and puts its words before the program: "emu -L
  // /root" gives emu, -L, /root, program, then the arguments. With no words the program itself
  // stays first. Quotes are not understood, so a path with a blank in it would come apart.
  std::vector<std::string> words;
  for (std::string word; emulator >> word;) words.push_back(word);
  args.insert(args.begin(), words.begin(), words.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is at its end from the start, so a program that reads it does not wait for
  // someone to type.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers lead into the strings of args, so args must not change from here until the
  // program is started. The list has to end in a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome result;
  // Returns 0 on success and an error number otherwise. The "p" form searches PATH for a name
  // without a slash, so an emulator may be given by its bare name.
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code means something only after a normal exit; a program killed by a signal gives
    // -1 here.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after the program has ended, so its output is complete, and before the files are deleted
  // below.
  result.out = slurp(out);
  result.err = slurp(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  ::rmdir(folder);
  return result;
}

struct Tool {
  const char* name;
  const char* path;
};

// The table of bad command lines picks programs by index: 0 is smd-host, 1 is q816-sim and 2 is
// q816-inspect. A new entry belongs at the end, or those indexes must change too.
const Tool kTools[] = {
    {"smd-host", SMD_HOST_PATH},
    {"q816-sim", Q816_SIM_PATH},
    {"q816-inspect", Q816_INSPECT_PATH},
};

TEST(CommandLine, EveryProgramTellsItsVersion) {
  for (const Tool& tool : kTools) {
    const Outcome result = run(tool.path, {"--version"});
    EXPECT_EQ(result.status, 0) << tool.name;
    EXPECT_EQ(result.out, std::string(tool.name) + " " + Q816_BUILD_VERSION + "\n");
    EXPECT_EQ(result.err, "") << tool.name;
  }
}

TEST(CommandLine, ABadCommandLineIsNamedInOneLineWithStatusTwo) {
  const struct {
    // A reference into kTools, which lives as long as the program does, so the rows hold no
    // copies.
    const Tool& tool;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      // The unknown option is named, not what is missing because of it.
      {kTools[0], {"--bogus", "site.json"}, "smd-host: unknown option --bogus (see --help)"},
      {kTools[0], {"--bogus"}, "smd-host: unknown option --bogus (see --help)"},
      {kTools[0], {"--rounds=-1", "site.json"},
       "smd-host: --rounds: -1 must lie in 1 … 1000000000 (see --help)"},
      {kTools[0], {"status", "--bogus"}, "smd-host status: unknown option --bogus (see --help)"},
      {kTools[0], {"status", "a.json", "b.json"},
       "smd-host status: unexpected argument 'b.json' (see --help)"},
      {kTools[0], {"--interval", "86401", "site.json"},
       "smd-host: --interval: 86401 must lie in 0 … 86400 (see --help)"},
      {kTools[1], {"--bogus"}, "q816-sim: unknown option --bogus (see --help)"},
      {kTools[1], {"--pty"}, "q816-sim: --pty: 1 required LINK missing (see --help)"},
      {kTools[1], {}, "q816-sim: give --port PATH or --pty LINK (see --help)"},
      {kTools[1], {"--port", "/dev/null"}, "q816-sim: port /dev/null: not a terminal"},
      {kTools[1], {"--port", "/tmp"}, "q816-sim: port /tmp: not a character device"},
      {kTools[2], {"frobnicate"},
       "q816-inspect: unknown subcommand 'frobnicate' (there are decode, lint) (see --help)"},
      {kTools[2], {"--bogus", "lint"}, "q816-inspect: unknown option --bogus (see --help)"},
      {kTools[2], {"lint", "--bogus"}, "q816-inspect: unknown option --bogus (see --help)"},
      {kTools[2], {}, "q816-inspect: give a subcommand: decode or lint (see --help)"},
      {kTools[2], {"lint"},
       "q816-inspect: lint: nothing to check: give --ini, --config or --workdir (see --help)"},
      {kTools[2], {"decode", "--db", "h.db", "--last", "0"},
       "q816-inspect: --last: 0 must lie in 1 … 1000000000 (see --help)"},
      {kTools[2], {"lint", "--workdir", ".", "--data-id", "4294967296"},
       "q816-inspect: --data-id: 4294967296 must lie in -2147483648 … 4294967295 (see --help)"},
  };
  for (const auto& c : cases) {
    const Outcome result = run(c.tool.path, c.args);
    // Names just the first argument, so several rows share a label, such as the four that begin
    // with --bogus; the error text in the failure tells them apart.
    const std::string what = std::string(c.tool.name) + " " + (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(result.status, 2) << what;
    // Compares the whole of standard error, so a second line, or a missing line end, fails as
    // well.
    EXPECT_EQ(result.err, c.line + "\n") << what;
    EXPECT_EQ(result.out, "") << what;
  }
}

}  // namespace
