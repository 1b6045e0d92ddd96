// Every one of the 2^32 float bit patterns through a check, on every core:
// for the by-hand tests that hold a float's text or value to a reference.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace q816test {

struct EveryFloatResult {
  std::uint64_t failed = 0;
  std::uint32_t first = 0;  // the lowest failing pattern a thread saw first
};

// `holds(pattern)` is true where the check holds; it runs on several threads.
template <typename Check>
EveryFloatResult checkEveryFloat(Check holds) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint32_t> first{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([t, threads, &holds, &failed, &first] {
      for (std::uint64_t pattern = t; pattern <= 0xFFFFFFFFu; pattern += threads) {
        if (!holds(static_cast<std::uint32_t>(pattern)) && failed++ == 0) {
          first = static_cast<std::uint32_t>(pattern);
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return {failed.load(), first.load()};
}

}  // namespace q816test
