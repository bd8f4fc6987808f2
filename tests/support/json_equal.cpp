/*
 * Walks two JSON trees in step and stops at the first difference in type, size, member name or
 * value.
 */
#include "tests/support/json_equal.h"

#include <bit>
#include <cstdint>

namespace kestrom::testing {

bool StrictEqual(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.cbegin();
      auto ib = b.cbegin();
      // Only ia is tested against its end; the equal sizes checked above keep ib in range.
      for (; ia != a.cend(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !StrictEqual(*ia, *ib)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!StrictEqual(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      // Comparing bits keeps 0.0 and -0.0 apart, which == calls equal, and lets a NaN equal an
      // identical NaN.
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

}  // namespace kestrom::testing
