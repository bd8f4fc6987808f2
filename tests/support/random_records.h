// Records with every field and value kind varied, for tests that compare two ways of writing or
// reading them: strings needing each escape, non-ASCII, invalid UTF-8; null and empty optional
// parts; metadata of arbitrary (unsorted, nested) values.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/state/types.h"
#include "tests/support/xorshift.h"

namespace kestrom::testing {

class RandomRecords {
 public:
  explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

  unsigned Below(unsigned n) { return static_cast<unsigned>(rng_.Next() % n); }
  bool Coin() { return Below(2) == 0; }

  std::string Text() {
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
    for (unsigned i = Below(8); i > 0; --i) s += kPieces[Below(std::size(kPieces))];
    return s;
  }

  long long Int() {
    static const long long kInts[] = {
        0, 1, -1, 3, 42, -7, 9223372036854775807LL, -9223372036854775807LL - 1};
    return kInts[Below(std::size(kInts))];
  }

  std::optional<std::string> MaybeText() {
    if (Below(3) == 0) return std::nullopt;
    return Text();
  }

  std::vector<std::string> Texts() {
    std::vector<std::string> items;
    for (unsigned i = Below(4); i > 0; --i) items.push_back(Text());
    return items;
  }

  Json Any(int depth = 0) {
    switch (depth > 2 ? Below(5) : Below(7)) {
      case 0:
        return nullptr;
      case 1:
        return Coin();
      case 2:
        return static_cast<double>(Int()) / (Coin() ? 1 : 8);
      case 3:
        return Coin() ? Json(Int()) : Json(-0.0);
      case 4:
        return Text();
      case 5: {
        Json a = Json::array();
        for (unsigned i = Below(4); i > 0; --i) a.push_back(Any(depth + 1));
        return a;
      }
      default: {
        // Members in no particular order, as code may build them.
        Json o = Json::object();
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

  lr::state::Milestone Milestone() {
    lr::state::Milestone m;
    m.MilestoneID = Coin() ? fmt::format("mst_20261220_{:08x}", Below(1u << 30)) : Text();
    m.MissionID = Text();
    m.Index = Int();
    m.Name = Text();
    m.Description = Text();
    m.State = Coin() ? "PENDING" : Text();
    m.Critical = Coin();
    m.Complexity = Text();
    m.MaxFixAttempts = Int();
    m.Verifiers = Texts();
    if (Coin()) {
      lr::state::MilestonePlan p;
      p.Content = Text();
      p.Approved = Coin();
      if (Coin()) p.FilesToChange = Texts();
      p.CreatedAt = Text();
      m.Plan = p;
    }
    if (Coin()) {
      lr::state::Verification v;
      for (unsigned i = Below(3); i > 0; --i) {
        if (Below(3) == 0) {
          v.Results[Text()] = std::nullopt;
        } else {
          v.Results[Coin() ? "test" : Text()] =
              lr::state::VerifierRecord{Coin(), MaybeText(), Coin() ? 0 : Int()};
        }
      }
      m.Verification = v;
    }
    m.OutputSummary = MaybeText();
    m.FixAttempts = Int();
    m.VerifyRound = Int();
    m.Retries = Coin() ? 0 : Int();
    if (Below(4) != 0) {
      m.Sessions.emplace();
      for (unsigned i = Below(3); i > 0; --i) {
        m.Sessions->push_back({Text(), Text(), Text(), MaybeText()});
      }
    }
    if (Below(3) == 0) {
      m.PendingExchange = lr::state::PendingExchange{Text(), Text(), Text(), Text(),
                                                     Text(), Int(),  Text(), Coin() ? "" : Text()};
    }
    m.CreatedAt = Text();
    m.UpdatedAt = Text();
    m.Metadata = Metadata();
    return m;
  }

  lr::state::Mission Mission() {
    lr::state::Mission m;
    m.MissionID = Text();
    m.Workspace = Text();
    m.Description = Text();
    m.State = Text();
    if (Coin()) {
      lr::state::MissionPlan p;
      p.Approved = Coin();
      if (Coin()) p.Milestones = Texts();
      p.CreatedAt = Text();
      if (Coin()) p.WorkspacePath = Text();
      m.Plan = p;
    }
    m.CurrentMilestoneIndex = Int();
    m.CreatedAt = Text();
    m.UpdatedAt = Text();
    m.TimeoutSeconds = Int();
    m.Metadata = Metadata();
    for (unsigned i = Below(4) == 0 ? Below(3) + 1 : 0; i > 0; --i) {
      m.PendingCheckpoints.push_back({Text(), Text(), MaybeText()});
    }
    return m;
  }

 private:
  XorShift64 rng_;
};

}  // namespace kestrom::testing
