// std::cout silenced while the plug-in talks: it writes its diagnostics
// there ("rvSize is ..." once a round), which a measurement must not pay
// a terminal for.
#pragma once

#include <iostream>
#include <streambuf>

namespace q816bench {

// A stream buffer that drops everything.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// std::cout goes nowhere while this lives.
class SilentCout {
 public:
  SilentCout() : saved_(std::cout.rdbuf(&null_)) {}
  ~SilentCout() { std::cout.rdbuf(saved_); }
  SilentCout(const SilentCout&) = delete;
  SilentCout& operator=(const SilentCout&) = delete;

 private:
  NullBuffer null_;
  std::streambuf* saved_;
};

}  // namespace q816bench
