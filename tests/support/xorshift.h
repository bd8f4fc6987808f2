// A small deterministic generator for tests that build many inputs: a seed gives the same cases on
// every run and every machine.
#pragma once

#include <cstdint>

namespace kestrom::testing {

// xorshift64 (shifts 13, 7, 17). The seed must not be zero.
class XorShift64 {
 public:
  explicit constexpr XorShift64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

}  // namespace kestrom::testing
