// The direct record codec against the document mapping it stands in for: WriteJson writes the
// bytes EncodeIndent/EncodeCompact of ToJson would, and DecodeMission/DecodeMilestone (also into
// a record reused from the input before) give the record (or the error text) Decode followed by
// *FromJson gives, for generated records, their hand-edited forms and corruptions; and every
// member of each record is in the member list all of these are driven by.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/state/record_members.h"
#include "kestrom-lr/state/types.h"
#include "tests/support/json_equal.h"
#include "tests/support/random_records.h"

namespace kestrom::lr::state {

// Converts to any member type: counts the members a record is initialised from. Outside the
// anonymous namespace, since a conversion declared only (used unevaluated) may not have internal
// linkage.
struct AnyMember {
  template <typename T>
  operator T() const;  // declared only: used unevaluated
};

namespace {

using kestrom::testing::RandomRecords;
using kestrom::testing::StrictEqual;

template <typename Record, typename... Members>
constexpr std::size_t MemberCount() {
  if constexpr (requires { Record{Members{}..., AnyMember{}}; }) {
    return MemberCount<Record, Members..., AnyMember>();
  } else {
    return sizeof...(Members);
  }
}

template <typename Record>
std::string Written(const Record& r, int indent) {
  std::string out;
  JsonWriter w(out, indent);
  WriteJson(w, r);
  return out;
}

// The record as the member of a member, written by a writer that fills in the whole document.
template <typename Record>
std::string WrittenNested(const Record& r, int indent) {
  std::string out;
  JsonWriter w(out, indent);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  WriteJson(w, r);
  w.EndArray();
  w.Key("b");
  w.Int(1);
  w.EndObject();
  return out;
}

template <typename Record>
std::string EncodedNested(const Record& r, int indent) {
  Json doc = Json::object();
  doc["a"] = Json::array();
  doc["a"].push_back(ToJson(r));
  doc["b"] = 1;
  return indent < 0 ? EncodeCompact(doc) : EncodeIndent(doc);
}

TEST(RecordCodecTest, WritersGiveTheDocumentsBytes) {
  RandomRecords r(0x5eed1);
  for (int round = 0; round < 2000; ++round) {
    const Milestone milestone = r.Milestone();
    const Mission mission = r.Mission();
    ASSERT_EQ(Written(milestone, 2), EncodeIndent(ToJson(milestone)));
    ASSERT_EQ(Written(milestone, -1), EncodeCompact(ToJson(milestone)));
    ASSERT_EQ(Written(mission, 2), EncodeIndent(ToJson(mission)));
    ASSERT_EQ(Written(mission, -1), EncodeCompact(ToJson(mission)));
    ASSERT_EQ(WrittenNested(milestone, 2), EncodedNested(milestone, 2));
    ASSERT_EQ(WrittenNested(mission, -1), EncodedNested(mission, -1));
  }
}

template <typename Decoded>
void ExpectSame(const Decoded& fast, const Decoded& general, const std::string& text) {
  ASSERT_EQ(fast.has_value(), general.has_value())
      << "input: " << text << "\n"
      << (fast ? general.error().message() : fast.error().message());
  if (fast) {
    EXPECT_TRUE(StrictEqual(ToJson(*fast), ToJson(*general)))
        << "input: " << text << "\nfast:    " << EncodeCompact(ToJson(*fast))
        << "\ngeneral: " << EncodeCompact(ToJson(*general));
  } else {
    EXPECT_EQ(fast.error().message(), general.error().message()) << "input: " << text;
  }
}

// Decoding into a record that holds the previous input's record (or what is left of one moved
// from, as a listing leaves it) gives the record a fresh decode gives.
Result<Milestone> DecodedIntoReused(const std::string& text) {
  static Milestone reused;
  static unsigned calls = 0;
  if (++calls % 3 == 0) {
    const Milestone taken = std::move(reused);
  }
  if (auto ok = DecodeMilestoneInto(text, reused); !ok) return std::unexpected(ok.error());
  return reused;
}

void ExpectSameDecode(const std::string& text) {
  const auto general = DecodeMilestoneGeneral(text);
  ExpectSame(DecodeMilestone(text), general, text);
  ExpectSame(DecodedIntoReused(text), general, text);
  ExpectSame(DecodeMission(text), DecodeMissionGeneral(text), text);
}

// Values of every kind and spelling a hand-edited file might hold where a record expects one.
const std::vector<std::string>& OddValues() {
  static const std::vector<std::string> values = {"null",
                                                  "true",
                                                  "false",
                                                  "\"3\"",
                                                  "\"\"",
                                                  "0",
                                                  "-0",
                                                  "3",
                                                  "1.0",
                                                  "1e2",
                                                  "01",
                                                  "-",
                                                  "9223372036854775807",
                                                  "9223372036854775808",
                                                  "-9223372036854775808",
                                                  "-9223372036854775809",
                                                  "18446744073709551616",
                                                  "[]",
                                                  "[null]",
                                                  "[1]",
                                                  "[\"a\", null]",
                                                  "{}",
                                                  "{\"x\": 1}",
                                                  "{\"passed\": true}",
                                                  "{\"a\": {\"b\": [1, 2.5, -0]}}",
                                                  "\"\\u00e9\\ud800\"",
                                                  "nul",
                                                  "tru"};
  return values;
}

// Every object in the document, for mutations at any depth.
void Objects(Json& v, std::vector<Json*>& out) {
  if (v.is_object()) out.push_back(&v);
  if (v.is_object() || v.is_array()) {
    for (Json& child : v) Objects(child, out);
  }
}

// A hand edit of one object somewhere in the record: a member set to null or to an odd value,
// removed, renamed to another letter case, or joined by an unknown member.
std::string Edited(RandomRecords& r, Json doc) {
  std::vector<Json*> objects;
  Objects(doc, objects);
  Json& obj = *objects[r.Below(static_cast<unsigned>(objects.size()))];
  if (obj.empty()) {
    obj["extra"] = 1;
    return EncodeIndent(doc);
  }
  auto it = obj.begin();
  std::advance(it, r.Below(static_cast<unsigned>(obj.size())));
  const std::string key = it.key();
  const auto& odd = OddValues();
  switch (r.Below(5)) {
    case 0:
      *it = nullptr;
      break;
    case 1:
      *it = Decode(odd[r.Below(static_cast<unsigned>(odd.size()))]).value_or(Json("x"));
      break;
    case 2:
      obj.erase(key);
      break;
    case 3: {
      Json value = *it;
      obj.erase(key);
      std::string renamed = key;
      renamed[0] =
          static_cast<char>(renamed[0] >= 'a' && renamed[0] <= 'z' ? renamed[0] - 32 : renamed[0]);
      obj[renamed] = std::move(value);
      break;
    }
    default:
      obj["unknown_" + key] = "x";
  }
  return r.Coin() ? EncodeIndent(doc) : EncodeCompact(doc);
}

// The same key twice, with any value first: of duplicates the last one counts.
std::string Duplicated(RandomRecords& r, const Json& doc, const std::string& text) {
  auto it = doc.begin();
  std::advance(it, r.Below(static_cast<unsigned>(doc.size())));
  const auto& odd = OddValues();
  const std::string member =
      EncodeCompact(Json(it.key())) + ": " + odd[r.Below(static_cast<unsigned>(odd.size()))];
  std::string out = text;
  if (r.Coin()) {
    out.insert(1, member + ",");
  } else {
    out.insert(out.rfind('}'), "," + member);
  }
  return out;
}

template <typename Record>
void CheckVariants(RandomRecords& r, const Record& record) {
  const Json doc = ToJson(record);
  const std::string text = EncodeIndent(doc);
  ExpectSameDecode(text);
  ExpectSameDecode(EncodeCompact(doc));
  ExpectSameDecode(" \r\n\t" + text + "\n\n");
  ExpectSameDecode(Edited(r, doc));
  ExpectSameDecode(Duplicated(r, doc, text));
  ExpectSameDecode(text.substr(0, r.Below(static_cast<unsigned>(text.size()))));
  const std::string noise = "{}[],:\"\\ 0-.eEtfnu\xff\x01";
  std::string changed = text;
  changed[r.Below(static_cast<unsigned>(changed.size()))] = noise[r.Below(noise.size())];
  ExpectSameDecode(changed);
  std::string inserted = text;
  inserted.insert(r.Below(static_cast<unsigned>(text.size()) + 1), 1, noise[r.Below(noise.size())]);
  ExpectSameDecode(inserted);
}

TEST(RecordCodecTest, DecodersAgreeWithTheGeneralPath) {
  RandomRecords r(0x5eed2);
  for (int round = 0; round < 800; ++round) {
    CheckVariants(r, r.Milestone());
    CheckVariants(r, r.Mission());
  }
}

TEST(RecordCodecTest, DecodersAgreeOnWholeDocumentEdgeCases) {
  const std::vector<std::string> cases = {
      "",
      " ",
      "null",
      " null ",
      "[]",
      "\"x\"",
      "3",
      "{}",
      " {} ",
      "{} {}",
      "{}x",
      "{",
      "{\"mission_id\"}",
      "{\"mission_id\":}",
      "{\"mission_id\": \"a\",}",
      "{,}",
      "{\"milestone_id\": \"a\" \"name\": \"b\"}",
      "\xef\xbb\xbf{}",
      "{\"metadata\": {\"a\": " + std::string(300, '[') + std::string(300, ']') + "}}",
      "{\"metadata\": {\"a\": " + std::string(1001, '[') + std::string(1001, ']') + "}}",
      "{\"metadata\": {\"caf\xc3\xa9\": \"\xff\", \"n\": 12345678901234567890}}",
      "{\"sessions\": [null, {}, {\"ended_at\": \"x\"}]}",
      "{\"sessions\": [1]}",
      "{\"verifiers\": null}",
      "{\"verifiers\": [null, \"a\"]}",
      "{\"verification\": {\"results\": {\"a\": null, \"a\": {\"passed\": true}}}}",
      "{\"verification\": {\"results\": {\"a\": {\"passed\": 1}}}}",
      "{\"plan\": {\"milestones\": [\"m\", null]}, \"current_milestone_index\": -0}",
      "{\"index\": 1, \"index\": null}",
      "{\"index\": null, \"index\": 2}",
      "{\"mission_id\": \"\\ud83d\\ude00 \\u0000 \\/\"}"};
  for (const std::string& c : cases) ExpectSameDecode(c);
}

// A member added to a record but not to its member list would be neither written nor read.
template <typename Record>
void ExpectEveryMemberListed(const Record& full, const char* kind) {
  EXPECT_EQ(ToJson(full).size(), MemberCount<Record>())
      << kind << ": a member of the struct is missing from its member list (or the record "
      << "here leaves a member that is omitted when empty at its zero value)";
}

TEST(RecordCodecTest, EveryMemberIsInTheMemberList) {
  PendingCheckpoint checkpoint{"mst_1", "M1: a", "failed"};
  Mission mission;
  mission.PendingCheckpoints = {checkpoint};
  Milestone milestone;
  milestone.Verifiers = {"test"};
  milestone.Retries = 1;
  milestone.PendingExchange = PendingExchange{.Reason = "r"};
  Event event;
  event.MilestoneID = "mst_1";

  ExpectEveryMemberListed(mission, "Mission");
  ExpectEveryMemberListed(MissionPlan{.WorkspacePath = "/w"}, "MissionPlan");
  ExpectEveryMemberListed(checkpoint, "PendingCheckpoint");
  ExpectEveryMemberListed(milestone, "Milestone");
  ExpectEveryMemberListed(MilestonePlan{}, "MilestonePlan");
  ExpectEveryMemberListed(Verification{}, "Verification");
  ExpectEveryMemberListed(VerifierRecord{.Round = 2}, "VerifierRecord");
  ExpectEveryMemberListed(SessionRecord{}, "SessionRecord");
  ExpectEveryMemberListed(PendingExchange{.Reason = "r"}, "PendingExchange");
  ExpectEveryMemberListed(event, "Event");
}

// The generated records vary every listed member (each takes more than one encoded form, left
// out counting as one), so a member added to a list is exercised by the tests above unedited.
template <typename Record>
void ExpectEveryMemberVaries(RandomRecords& r, const char* kind) {
  std::map<std::string, std::set<std::string>> forms;
  for (int round = 0; round < 300; ++round) {
    const Json doc = ToJson(r.Draw<Record>());
    Record probe;
    VisitMembers(probe, [&](const Field& field, const auto& /*member*/) {
      const std::string name(field.name);
      forms[name].insert(doc.contains(name) ? EncodeCompact(doc[name]) : "(left out)");
      return true;
    });
  }
  for (const auto& [name, seen] : forms) {
    EXPECT_GE(seen.size(), 2u) << kind << " member " << name << " is always " << *seen.begin();
  }
}

TEST(RecordCodecTest, GeneratedRecordsVaryEveryMember) {
  RandomRecords r(0x5eed3);
  ExpectEveryMemberVaries<Mission>(r, "Mission");
  ExpectEveryMemberVaries<MissionPlan>(r, "MissionPlan");
  ExpectEveryMemberVaries<PendingCheckpoint>(r, "PendingCheckpoint");
  ExpectEveryMemberVaries<Milestone>(r, "Milestone");
  ExpectEveryMemberVaries<MilestonePlan>(r, "MilestonePlan");
  ExpectEveryMemberVaries<VerifierRecord>(r, "VerifierRecord");
  ExpectEveryMemberVaries<Verification>(r, "Verification");
  ExpectEveryMemberVaries<SessionRecord>(r, "SessionRecord");
  ExpectEveryMemberVaries<PendingExchange>(r, "PendingExchange");
  ExpectEveryMemberVaries<Event>(r, "Event");
}

}  // namespace
}  // namespace kestrom::lr::state
