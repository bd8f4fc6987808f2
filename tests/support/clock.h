// A fixed clock for tests that run code in-process.
#pragma once

#include "common/timeutil.h"

namespace kestrom::testing {

// Makes nowFunc return one moment while the object lives, and gives the previous clock back on
// destruction. nowFunc is a plain function pointer, so the moment is kept in one static: one
// FixedClock at a time.
class FixedClock {
 public:
  explicit FixedClock(TimePoint at) : saved_(nowFunc) {
    Set(at);
    nowFunc = [] { return now_; };
  }
  ~FixedClock() { nowFunc = saved_; }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  // Moves the clock to another moment.
  static void Set(TimePoint at) { now_ = at; }

 private:
  static inline TimePoint now_;
  NowFunc saved_;
};

}  // namespace kestrom::testing
