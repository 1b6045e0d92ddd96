/*
 * Runs a real mosquitto as a child process for the tests. A Broker picks its port once at
 * construction; start() writes the configuration, forks the program and polls the port until a
 * connection succeeds, while stop() and kill() both go through end(), which signals and reaps the
 * child. The process id is the shared state: it is positive just while an unreaped child is held,
 * and start() and end() return early on it. The certificate helper runs openssl through the same
 * fork-and-wait function as the password tool.
 */
#include "tests/mqtt/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace mqtt_test {

namespace {

// Binding to port 0 lets the kernel choose a free port, and getsockname() reads back which one.
// The socket is closed again so that mosquitto can bind the number. 0 means failure, which start()
// reports.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed TCP connection is the proof that something listens; no MQTT is spoken.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Runs a program with its output to `logPath`; its exit status, -1 when it
// could not run.
int runQuiet(const std::vector<std::string>& args, const std::string& logPath) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // The pointers refer to the strings in args, which live on in the child until exec replaces
    // its memory. exec needs the closing null pointer.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // _exit() skips the exit handlers and stdio buffers copied from the test program, which a
    // plain exit() would run and flush a second time. The parent sees status 127, so a failed exec
    // counts as a failed command.
    _exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // -1 stands for a child ended by a signal, which has no exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool brokerAvailable() {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/usr/local/sbin/"}) {
    if (::access((std::string(folder) + "mosquitto").c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string brokerProgram() {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/usr/local/sbin/"}) {
    const std::string path = std::string(folder) + "mosquitto";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "mosquitto";
}

// The order matters: the last step signs the server's request with the CA made in the first. The
// chain stops at the first failure, and `out` is filled in just when all four commands succeeded.
bool makeCertificates(const std::string& folder, TestCertificates& out, std::string& error) {
  const std::string log = folder + "/openssl.log";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    if (runQuiet(args, log) == 0) return true;
    // After the insertion above args[0] is "openssl" and args[1] the subcommand, such as "req".
    error = "openssl " + args[1] + " failed, see " + log;
    return false;
  };
  const std::string f = folder + "/";
  std::ofstream(f + "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  // -nodes leaves the private keys unencrypted, so mosquitto can load the server's key without
  // asking for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto withKey = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  if (!run(withKey({"req", "-x509"}, {"-keyout", f + "ca.key", "-out", f + "ca.pem", "-days", "2",
                                      "-subj", "/CN=smd test CA"})) ||
      !run(withKey({"req", "-x509"}, {"-keyout", f + "other.key", "-out", f + "other.pem", "-days",
                                      "2", "-subj", "/CN=smd other CA"})) ||
      !run(withKey({"req"}, {"-keyout", f + "server.key", "-out", f + "server.csr", "-subj",
                             "/CN=localhost"})) ||
      !run({"x509", "-req", "-in", f + "server.csr", "-CA", f + "ca.pem", "-CAkey", f + "ca.key",
            "-CAcreateserial", "-out", f + "server.pem", "-days", "2", "-extfile",
            f + "server.ext"})) {
    return false;
  }
  out.ca = f + "ca.pem";
  out.otherCa = f + "other.pem";
  out.serverCert = f + "server.pem";
  out.serverKey = f + "server.key";
  return true;
}

// The port is fixed here, so a site file can name it before the broker runs and a restart comes
// back under the same number.
Broker::Broker(std::string folder, Options options)
    : folder_(std::move(folder)), options_(std::move(options)), port_(freePort()) {}

Broker::~Broker() { kill(); }

bool Broker::writeConfiguration(std::string& error) {
  std::ofstream conf(folder_ + "/mosquitto.conf");
  // Run as root (as CI does), mosquitto would switch to its own user and
  // could not read the test's files.
  if (::geteuid() == 0) conf << "user root\n";
  conf << "listener " << port_ << " 127.0.0.1\n";
  conf << "log_dest file " << folder_ << "/mosquitto.log\n";
  conf << "log_type error\nlog_type warning\nlog_type notice\n";
  // Zero lifts mosquitto's limits, so messages queued for a subscriber that is away are not
  // dropped for their number.
  conf << "max_queued_messages 0\nmax_inflight_messages 0\n";
  if (options_.persistence) {
    conf << "persistence true\npersistence_location " << folder_ << "/\n";
  } else {
    conf << "persistence false\n";
  }
  // With tls set, certificates must point to an object that lives through each start(), as the
  // paths are read anew every time.
  if (options_.tls) {
    conf << "cafile " << options_.certificates->ca << "\n"
         << "certfile " << options_.certificates->serverCert << "\n"
         << "keyfile " << options_.certificates->serverKey << "\n";
  }
  if (!options_.user.empty()) {
    // The file is removed and made again at each start, so it holds just the user of the current
    // options.
    const std::string passwords = folder_ + "/passwords";
    ::unlink(passwords.c_str());
    if (runQuiet({"mosquitto_passwd", "-b", "-c", passwords, options_.user, options_.password},
                 folder_ + "/mosquitto_passwd.log") != 0) {
      error = "mosquitto_passwd failed";
      return false;
    }
    conf << "allow_anonymous false\npassword_file " << passwords << "\n";
  } else {
    conf << "allow_anonymous true\n";
  }
  conf << options_.extra;
  return static_cast<bool>(conf);
}

bool Broker::start(std::string& error) {
  if (pid_ > 0) return true;
  if (port_ == 0) {
    error = "no free loopback port";
    return false;
  }
  if (!writeConfiguration(error)) return false;
  const std::string program = brokerProgram();
  const std::string conf = folder_ + "/mosquitto.conf";
  const std::string out = folder_ + "/mosquitto.out";
  pid_ = ::fork();
  if (pid_ == 0) {
    const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execl(program.c_str(), program.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (listening(port_)) return true;
    int status = 0;
    // The child has ended and is now reaped, so its id must be forgotten: a later end() could
    // otherwise signal an unrelated process that was given the same number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error = "mosquitto ended at start: " + log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "mosquitto does not listen on port " + std::to_string(port_);
  // Leaves no child behind; a pid_ still set would also make the next start() return true at once.
  end(SIGKILL);
  return false;
}

void Broker::end(int signal) {
  // More than a shortcut: kill() with -1 would signal every process the user may signal, and with
  // 0 the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Broker::stop() { end(SIGTERM); }
void Broker::kill() { end(SIGKILL); }

std::string Broker::log() const {
  std::ostringstream text;
  for (const char* name : {"/mosquitto.out", "/mosquitto.log"}) {
    std::ifstream in(folder_ + name);
    text << in.rdbuf();
  }
  return text.str();
}

}  // namespace mqtt_test
