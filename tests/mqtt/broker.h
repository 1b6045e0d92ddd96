// A mosquitto broker of the test's own on a free loopback port, with a
// generated configuration: plain or TLS (a test CA and a server certificate
// made with openssl), anonymous or with a password file made with
// mosquitto_passwd. Started and stopped by its process id.
#pragma once

#include <sys/types.h>

#include <string>

namespace mqtt_test {

// The test certificates, made once per test program in `folder`.
struct TestCertificates {
  std::string ca;        // the CA that signed the server's certificate
  std::string otherCa;   // a CA that signed nothing of the broker's
  std::string serverCert;
  std::string serverKey;
};
// False with `error` when openssl failed.
bool makeCertificates(const std::string& folder, TestCertificates& out, std::string& error);

// True when the mosquitto program is on this machine.
bool brokerAvailable();

class Broker {
 public:
  struct Options {
    bool tls = false;
    const TestCertificates* certificates = nullptr;
    std::string user;      // with password: anonymous clients are refused
    std::string password;
    bool persistence = false;  // sessions and queued messages survive a stop (SIGTERM)
    std::string extra;         // further configuration lines
  };

  Broker(std::string folder, Options options);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts it on its port (the same port again after a stop) and waits until
  // it listens. False with `error` when it does not come up.
  bool start(std::string& error);
  // SIGTERM, and waits for it: it writes its persistence file.
  void stop();
  // SIGKILL, and waits for it.
  void kill();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string log() const;

 private:
  bool writeConfiguration(std::string& error);
  void end(int signal);

  std::string folder_;
  Options options_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mqtt_test
