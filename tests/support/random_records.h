// Records with every field and value kind varied, for tests that compare two ways of writing or
// reading them: strings needing each escape, non-ASCII, invalid UTF-8; null and empty optional
// parts; metadata of arbitrary (unsorted, nested) values. The members come from each record's
// member list (state/record_members.h), so every stored member is varied.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/state/record_members.h"
#include "kestrom-lr/state/types.h"
#include "tests/support/xorshift.h"

namespace kestrom::testing {

class RandomRecords {
 public:
  explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must not be zero, since it is the divisor.
  unsigned Below(unsigned n) { return static_cast<unsigned>(rng_.Next() % n); }
  bool Coin() { return Below(2) == 0; }

  std::string Text() {
    // No piece starts with a continuation byte, so the lone "\xC3" stays invalid UTF-8 whatever
    // piece follows it.
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "step",
                                          "\n",
                                          "\t",
                                          "\"",
                                          "\\",
                                          "<",
                                          ">",
                                          "&",
                                          "\x01",
                                          "\x7f",
                                          "/",
                                          "\xC3\xA9",
                                          "\xE2\x80\xA8",
                                          "\xF0\x9F\x98\x80",
                                          "\xff",
                                          "\xC3",
                                          "0123456789abcdef"};
    std::string s;
    // The count is drawn once, 0 to 7, so the empty string is among the results.
    for (unsigned i = Below(8); i > 0; --i) s += kPieces[Below(std::size(kPieces))];
    return s;
  }

  long long Int() {
    // The smallest value is written as a subtraction because 9223372036854775808 does not fit in a
    // long long literal.
    static const long long kInts[] = {
        0, 1, -1, 3, 42, -7, 9223372036854775807LL, -9223372036854775807LL - 1};
    return kInts[Below(std::size(kInts))];
  }

  Json Any(int depth = 0) {
    // Depths 0 to 2 may hold arrays and objects. At depth 3 the range shrinks to the five scalar
    // cases, which ends the recursion.
    switch (depth > 2 ? Below(5) : Below(7)) {
      case 0:
        return nullptr;
      case 1:
        return Coin();
      case 2:
        // Dividing by 8 gives exact fractions, such as 42 / 8 = 5.25. The largest integers are
        // rounded by the conversion to double.
        return static_cast<double>(Int()) / (Coin() ? 1 : 8);
      case 3:
        // Both branches are wrapped in Json because a bare long long and double would both become
        // double, and the integer kind would be lost.
        return Coin() ? Json(Int()) : Json(-0.0);
      case 4:
        return Text();
      case 5: {
        // Made an array explicitly, so that zero elements give [] and not null.
        Json a = Json::array();
        for (unsigned i = Below(4); i > 0; --i) a.push_back(Any(depth + 1));
        return a;
      }
      default: {
        // Members in no particular order, as code may build them.
        Json o = Json::object();
        // Keys "k0" to "k8" can repeat, and a repeated key replaces the earlier value, so the
        // object may hold fewer members than were drawn.
        for (unsigned i = Below(4); i > 0; --i)
          o[Coin() ? Text() : fmt::format("k{}", Below(9))] = Any(depth + 1);
        return o;
      }
    }
  }

  lr::state::Metadata Metadata() {
    lr::state::Metadata m;
    for (unsigned i = Below(4); i > 0; --i) m[Coin() ? Text() : "acceptance_criteria"] = Any();
    return m;
  }

  // A record of any stored kind, each member drawn by its type as the record's member list
  // gives it: a new stored member is drawn without an edit here (a member of a new type fails to
  // compile until Value below draws that type).
  template <lr::state::StoredRecord Record>
  Record Draw() {
    Record record;
    lr::state::VisitMembers(record, [&](const lr::state::Field& field, auto& member) {
      // A member left out while empty is often empty, so both forms are written and read.
      if (!field.omit_empty || Coin()) Value(field, member);
      return true;
    });
    return record;
  }

  lr::state::Milestone Milestone() { return Draw<lr::state::Milestone>(); }
  lr::state::Mission Mission() { return Draw<lr::state::Mission>(); }

 private:
  // Some members take a value a store typically holds half the time, so that listings filtering
  // on them find records.
  void Value(const lr::state::Field& field, std::string& out) {
    if (field.name == "state" && Coin()) {
      out = "PENDING";
    } else if (field.name == "milestone_id" && Coin()) {
      out = fmt::format("mst_20261220_{:08x}", Below(1u << 30));
    } else {
      out = Text();
    }
  }
  void Value(const lr::state::Field& /*field*/, bool& out) { out = Coin(); }
  void Value(const lr::state::Field& /*field*/, long long& out) { out = Int(); }
  void Value(const lr::state::Field& /*field*/, lr::state::Metadata& out) { out = Metadata(); }

  // Null a third of the time.
  template <typename T>
  void Value(const lr::state::Field& field, std::optional<T>& out) {
    if (Below(3) == 0) {
      out.reset();
    } else {
      Value(field, out.emplace());
    }
  }

  template <typename T>
  void Value(const lr::state::Field& field, std::vector<T>& out) {
    out.clear();
    for (unsigned i = Below(4); i > 0; --i) Value(field, out.emplace_back());
  }

  // Keyed maps (a verification's results by verifier kind): a real key or any text.
  template <typename T>
  void Value(const lr::state::Field& field, std::map<std::string, T>& out) {
    out.clear();
    for (unsigned i = Below(3); i > 0; --i) Value(field, out[Coin() ? "test" : Text()]);
  }

  template <lr::state::StoredRecord Record>
  void Value(const lr::state::Field& /*field*/, Record& out) {
    out = Draw<Record>();
  }

  XorShift64 rng_;
};

}  // namespace kestrom::testing
