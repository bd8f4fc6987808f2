// JSON mapping of the store's records: exact text, round trips, lenient keys, strict types.
#include "kestrom-lr/state/types.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace kestrom::lr::state {
namespace {

// A text that does not decode is reported as a non-fatal failure and yields a null Json, so the
// caller goes on and its own checks run against null. ASSERT_TRUE cannot be used here, because it
// returns without a value.
Json Parse(std::string_view text) {
  auto j = Decode(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Verification and Sessions are set but empty, so they are written as {"results": {}} and []; left
// unset they would be null, as Plan and OutputSummary are. Two tests build on this record, so
// changing a field here means changing both expected texts.
Milestone FreshMilestone() {
  Milestone m;
  m.MilestoneID = "mst_20261220_0a1b2c3d";
  m.MissionID = "mis_20261220_deadbeef";
  m.Index = 0;
  m.Name = "Auth <login>";
  m.Description = "Add login & logout";
  m.State = "PENDING";
  m.Critical = true;
  m.Complexity = "medium";
  m.MaxFixAttempts = 3;
  m.Verification = Verification{};
  m.Sessions = std::vector<SessionRecord>{};
  m.CreatedAt = "2026-12-20T04:39:58Z";
  m.UpdatedAt = "2026-12-20T04:39:58Z";
  return m;
}

// Pins key order, the two-space indent and the lack of a final newline. An empty value takes three
// forms here: plan is null, metadata is {}, and verifiers has no key at all.
TEST(RecordJson, FreshMilestoneExactText) {
  EXPECT_EQ(EncodeIndent(ToJson(FreshMilestone())),
            R"({
  "milestone_id": "mst_20261220_0a1b2c3d",
  "mission_id": "mis_20261220_deadbeef",
  "index": 0,
  "name": "Auth \u003clogin\u003e",
  "description": "Add login \u0026 logout",
  "state": "PENDING",
  "critical": true,
  "complexity": "medium",
  "max_fix_attempts": 3,
  "plan": null,
  "verification": {
    "results": {}
  },
  "output_summary": null,
  "fix_attempts": 0,
  "verify_round": 0,
  "sessions": [],
  "created_at": "2026-12-20T04:39:58Z",
  "updated_at": "2026-12-20T04:39:58Z",
  "metadata": {}
})");
}

TEST(RecordJson, FullMilestoneExactTextAndRoundTrip) {
  Milestone m = FreshMilestone();
  // A vector keeps its own order, so "visual" stays ahead of "test" in the text, while the
  // verification results below come out sorted by key: review, test, visual.
  m.Verifiers = {"visual", "test"};
  m.Plan = MilestonePlan{"# Plan", true, std::nullopt, "2026-12-20T05:00:00Z"};
  m.Verification->Results["test"] = VerifierRecord{true, "2026-12-20T06:00:00Z"};
  // An entry without a record is not the same as no entry: its key is written with the value null.
  m.Verification->Results["review"] = std::nullopt;
  // Recorded after two fixes: "round" follows "last_run"; round 0 is left out (test above).
  m.Verification->Results["visual"] = VerifierRecord{false, std::nullopt, 2};
  m.OutputSummary = "done";
  m.Sessions->push_back(SessionRecord{"plan", "task-1", "2026-12-20T05:00:00Z", std::nullopt});
  // Keys go in unsorted at three levels: zeta before acceptance_criteria, b before a, y before x.
  // The expected text has them sorted at each level, so the output does not depend on insertion
  // order.
  m.Metadata["zeta"] = Parse(R"({"b": 1, "a": [{"y": 1, "x": 2}]})");
  m.Metadata["acceptance_criteria"] = Parse(R"(["works"])");

  const std::string text = EncodeIndent(ToJson(m));
  EXPECT_EQ(text, R"({
  "milestone_id": "mst_20261220_0a1b2c3d",
  "mission_id": "mis_20261220_deadbeef",
  "index": 0,
  "name": "Auth \u003clogin\u003e",
  "description": "Add login \u0026 logout",
  "state": "PENDING",
  "critical": true,
  "complexity": "medium",
  "max_fix_attempts": 3,
  "verifiers": [
    "visual",
    "test"
  ],
  "plan": {
    "content": "# Plan",
    "approved": true,
    "files_to_change": null,
    "created_at": "2026-12-20T05:00:00Z"
  },
  "verification": {
    "results": {
      "review": null,
      "test": {
        "passed": true,
        "last_run": "2026-12-20T06:00:00Z"
      },
      "visual": {
        "passed": false,
        "last_run": null,
        "round": 2
      }
    }
  },
  "output_summary": "done",
  "fix_attempts": 0,
  "verify_round": 0,
  "sessions": [
    {
      "phase": "plan",
      "session_id": "task-1",
      "started_at": "2026-12-20T05:00:00Z",
      "ended_at": null
    }
  ],
  "created_at": "2026-12-20T04:39:58Z",
  "updated_at": "2026-12-20T04:39:58Z",
  "metadata": {
    "acceptance_criteria": [
      "works"
    ],
    "zeta": {
      "a": [
        {
          "x": 2,
          "y": 1
        }
      ],
      "b": 1
    }
  }
})");

  auto back = MilestoneFromJson(Parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Decoding turns the metadata number 1 into floating point, yet it must still be written as 1
  // and not 1.0, or this comparison fails.
  EXPECT_EQ(EncodeIndent(ToJson(*back)), text);
  EXPECT_FALSE(back->Plan->FilesToChange.has_value());
  // The null entry has to survive as a key with an unset value; if decoding dropped the key, at()
  // would throw.
  EXPECT_FALSE(back->Verification->Results.at("review").has_value());
}

// No pending_checkpoints key is expected, since the mission owes none, whereas the unset plan
// still appears as null.
TEST(RecordJson, MissionExactTextAndPlanForms) {
  Mission m;
  m.MissionID = "mis_20261220_deadbeef";
  m.Workspace = "/w";
  m.Description = "Build it";
  m.State = "PLANNING";
  m.CreatedAt = m.UpdatedAt = "2026-12-20T04:39:58Z";
  m.TimeoutSeconds = 86400;
  EXPECT_EQ(EncodeIndent(ToJson(m)), R"({
  "mission_id": "mis_20261220_deadbeef",
  "workspace": "/w",
  "description": "Build it",
  "state": "PLANNING",
  "plan": null,
  "current_milestone_index": 0,
  "created_at": "2026-12-20T04:39:58Z",
  "updated_at": "2026-12-20T04:39:58Z",
  "timeout_seconds": 86400,
  "metadata": {}
})");

  // Unset list is null, empty list is [], empty workspace path is left out.
  m.Plan = MissionPlan{};
  // An empty created_at is written as "", unlike an empty workspace path, so the two strings
  // follow different rules.
  EXPECT_EQ(EncodeCompact(ToJson(*m.Plan)),
            R"({"approved":false,"milestones":null,"created_at":""})");
  m.Plan->Milestones = std::vector<std::string>{};
  m.Plan->WorkspacePath = ".kestrom/lr/x/mission-plan.md";
  EXPECT_EQ(EncodeCompact(ToJson(*m.Plan)), R"({"approved":false,"milestones":[],"created_at":"",)"
                                            R"("workspace_path":".kestrom/lr/x/mission-plan.md"})");

  // The Json value goes straight to the decoder without passing through text, so a failure here
  // lies in the record mapping and not in parsing.
  auto back = MissionFromJson(ToJson(m));
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->Plan.has_value());
  ASSERT_TRUE(back->Plan->Milestones.has_value());
  // The list must come back set and empty. If decoding made it unset, the next write would turn []
  // into null.
  EXPECT_TRUE(back->Plan->Milestones->empty());
  EXPECT_EQ(back->Plan->WorkspacePath, ".kestrom/lr/x/mission-plan.md");
}

TEST(RecordJson, EventCompactFormOmitsEmptyMilestone) {
  // The fields are filled by position, and five of them in a row are strings, so reordering the
  // struct could still compile while putting values under the wrong keys. The fourth, the
  // milestone ID, is empty on purpose.
  Event e{"evt_1_ab", "2026-12-20T04:39:58Z", "mis_x", "", "mission.created", {}};
  // The line break is written as the two characters \n, which keeps an encoded event on a single
  // line. The key b is added second but comes out first.
  e.Data["description"] = "a\nb";
  e.Data["b"] = 1;
  EXPECT_EQ(EncodeCompact(ToJson(e)),
            R"({"event_id":"evt_1_ab","timestamp":"2026-12-20T04:39:58Z","mission_id":"mis_x",)"
            R"("event_type":"mission.created","data":{"b":1,"description":"a\nb"}})");
  e.MilestoneID = "mst_y";
  // Once set, milestone_id stands between mission_id and event_type rather than at the end.
  EXPECT_EQ(EncodeCompact(ToJson(e)),
            R"({"event_id":"evt_1_ab","timestamp":"2026-12-20T04:39:58Z","mission_id":"mis_x",)"
            R"("milestone_id":"mst_y","event_type":"mission.created",)"
            R"("data":{"b":1,"description":"a\nb"}})");
}

// The same rule as for lists inside a record, here for a list that is the whole document: unset
// gives null, set but empty gives [].
TEST(RecordJson, MilestoneListNullVersusEmpty) {
  EXPECT_EQ(EncodeCompact(ToJson(std::optional<std::vector<Milestone>>())), "null");
  EXPECT_EQ(EncodeCompact(ToJson(std::optional<std::vector<Milestone>>(std::vector<Milestone>{}))),
            "[]");
}

// The known keys here all differ in case from the written form, in the plan and session objects as
// well as at the top, so matching has to ignore case at each depth. The unknown key holds nested
// data to show that its content is skipped without an error.
TEST(RecordDecode, KeysMatchCaseInsensitivelyAndUnknownKeysAreIgnored) {
  auto m = MilestoneFromJson(Parse(R"({
    "Milestone_ID": "mst_a", "INDEX": 4, "Name": "N", "Verifiers": ["test"],
    "Plan": {"CONTENT": "c", "Files_To_Change": ["a.go"]},
    "SESSIONS": [{"Session_Id": "s1"}], "unknown": {"deep": [1, 2]}
  })"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->MilestoneID, "mst_a");
  EXPECT_EQ(m->Index, 4);
  EXPECT_EQ(m->Name, "N");
  EXPECT_EQ(m->Verifiers, std::vector<std::string>{"test"});
  ASSERT_TRUE(m->Plan.has_value());
  EXPECT_EQ(m->Plan->Content, "c");
  EXPECT_EQ(m->Plan->FilesToChange, std::vector<std::string>{"a.go"});
  ASSERT_TRUE(m->Sessions.has_value());
  ASSERT_EQ(m->Sessions->size(), 1u);
  EXPECT_EQ((*m->Sessions)[0].SessionID, "s1");
}

// The variant "State" comes first both in the text and in byte order, so a decoder that took the
// first match ignoring case would return EXECUTING.
TEST(RecordDecode, ExactKeyWinsOverCaseVariant) {
  auto m = MissionFromJson(Parse(R"({"State": "EXECUTING", "state": "PLANNING"})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->State, "PLANNING");
}

TEST(RecordDecode, AbsentAndNullLeaveZeroValues) {
  auto m = MilestoneFromJson(Parse(
      R"({"milestone_id": null, "index": null, "sessions": null, "verification": null,
          "plan": null, "metadata": null, "verifiers": null, "critical": null})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->MilestoneID, "");
  EXPECT_EQ(m->Index, 0);
  EXPECT_FALSE(m->Sessions.has_value());
  EXPECT_FALSE(m->Verification.has_value());
  EXPECT_FALSE(m->Plan.has_value());
  EXPECT_TRUE(m->Metadata.empty());
  // A null list is written back as null, not [].
  EXPECT_EQ(ToJson(*m)["sessions"], Json(nullptr));

  // A null document gives a record of zero values, while an array, string or number at the top is
  // an error, as the WrongTypesAreErrors cases show.
  auto zero = MilestoneFromJson(Json(nullptr));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->MilestoneID, "");
}

TEST(RecordDecode, MetadataNumbersBecomeFloatingPoint) {
  auto m = MilestoneFromJson(Parse(R"({"metadata": {"depends_on": [0, 2], "t": 60,
                                                   "n": {"b": 1, "a": true}}})"));
  ASSERT_TRUE(m.has_value());
  // Code that reads metadata must not expect integer values after a load: 60 is stored as 60.0, so
  // a test for an integer type would fail.
  EXPECT_TRUE(m->Metadata.at("t").is_number_float());
  // The conversion also reaches into arrays and nested objects, while the boolean beside "b" stays
  // a boolean and is written as true.
  EXPECT_TRUE(m->Metadata.at("depends_on")[0].is_number_float());
  EXPECT_TRUE(m->Metadata.at("n")["b"].is_number_float());
  // Still written as integers, with nested keys sorted.
  EXPECT_EQ(EncodeCompact(ToJson(m->Metadata)),
            R"({"depends_on":[0,2],"n":{"a":true,"b":1},"t":60})");
}

// Error texts are compared in full. A field is named by its path from the record, with dots for
// objects and zero-based brackets for lists. Numbers are quoted in the message and strings are
// not.
TEST(RecordDecode, WrongTypesAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A number with a fraction part is refused for an int even when it is whole: 3.0 fails and is
  // reported as 3. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, and
  // must be reported unwrapped. In [null, "s"] the null element is accepted, so the error names
  // sessions[1].
  const Case cases[] = {
      {R"({"index": "1"})", R"(json: cannot unmarshal string into field "index" of type int)"},
      {R"({"index": 1.5})", R"(json: cannot unmarshal number 1.5 into field "index" of type int)"},
      {R"({"index": 3.0})", R"(json: cannot unmarshal number 3 into field "index" of type int)"},
      {R"({"index": 18446744073709551615})",
       R"(json: cannot unmarshal number 18446744073709551615 into field "index" of type int)"},
      {R"({"name": 7})", R"(json: cannot unmarshal number 7 into field "name" of type string)"},
      {R"({"critical": "yes"})",
       R"(json: cannot unmarshal string into field "critical" of type bool)"},
      {R"({"verifiers": "test"})",
       R"(json: cannot unmarshal string into field "verifiers" of type array)"},
      {R"({"verifiers": ["test", 1]})",
       R"(json: cannot unmarshal number 1 into field "verifiers[1]" of type string)"},
      {R"({"plan": []})", R"(json: cannot unmarshal array into field "plan" of type object)"},
      {R"({"plan": {"approved": 1}})",
       R"(json: cannot unmarshal number 1 into field "plan.approved" of type bool)"},
      {R"({"verification": {"results": {"test": true}}})",
       R"(json: cannot unmarshal bool into field "verification.results.test" of type object)"},
      {R"({"verification": {"results": {"test": {"last_run": 5}}}})",
       R"(json: cannot unmarshal number 5 into field "verification.results.test.last_run" of type string)"},
      {R"({"verification": {"results": {"test": {"round": "1"}}}})",
       R"(json: cannot unmarshal string into field "verification.results.test.round" of type int)"},
      {R"({"sessions": {}})",
       R"(json: cannot unmarshal object into field "sessions" of type array)"},
      {R"({"sessions": [null, "s"]})",
       R"(json: cannot unmarshal string into field "sessions[1]" of type object)"},
      {R"({"metadata": []})",
       R"(json: cannot unmarshal array into field "metadata" of type object)"},
      {"[]", "json: cannot unmarshal array into value of type Milestone"},
      {R"("x")", "json: cannot unmarshal string into value of type Milestone"},
      {"42", "json: cannot unmarshal number 42 into value of type Milestone"},
  };
  for (const auto& c : cases) {
    auto m = MilestoneFromJson(Parse(c.text));
    // A text that is wrongly accepted ends the whole test here, because error() must not be called
    // on a result that holds a value. A wrong message lets the remaining cases run.
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().message(), c.error) << c.text;
  }

  auto mission = MissionFromJson(Parse(R"({"timeout_seconds": "86400"})"));
  ASSERT_FALSE(mission.has_value());
  EXPECT_EQ(mission.error().message(),
            R"(json: cannot unmarshal string into field "timeout_seconds" of type int)");
  // The path must include the outer object: the bad element is reported as plan.milestones[0], not
  // milestones[0].
  auto plan = MissionFromJson(Parse(R"({"plan": {"milestones": [1]}})"));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(),
            R"(json: cannot unmarshal number 1 into field "plan.milestones[0]" of type string)");
  auto event = EventFromJson(Parse(R"({"data": 1})"));
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message(),
            R"(json: cannot unmarshal number 1 into field "data" of type object)");
}

// Commits owed by completed milestones: listed only while there are any, each error only once
// an attempt has failed, so the records of missions that owe none keep their bytes.
TEST(RecordJson, PendingCheckpointsAreWrittenOnlyWhileOwed) {
  Mission m;
  m.MissionID = "mis_x";
  // The first entry has no error and so no "error" key in the text, unlike an unset plan, which is
  // written as null.
  m.PendingCheckpoints = {{"mst_a", "M1: Schema", std::nullopt},
                          {"mst_b", "M2: API", "git add failed: exit status 128 (locked)"}};
  const std::string text = EncodeIndent(ToJson(m));
  // The json delimiter is needed because the text contains a closing parenthesis followed by a
  // quote, after "locked", which would end a plain raw string early.
  const std::string tail = R"json(  "metadata": {},
  "pending_checkpoints": [
    {
      "milestone_id": "mst_a",
      "title": "M1: Schema"
    },
    {
      "milestone_id": "mst_b",
      "title": "M2: API",
      "error": "git add failed: exit status 128 (locked)"
    }
  ]
})json";
  // Compares just the end of the text, which also pins the list as the last key. The min stops the
  // unsigned subtraction from wrapping: with 50 bytes of text and a 200-byte tail it gives start 0
  // and a readable mismatch, not an exception from substr.
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail);
  // Both decoders get the same text and must agree, down to the bytes written back.
  for (const auto& back : {DecodeMission(text), DecodeMissionGeneral(text)}) {
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->PendingCheckpoints.size(), 2u);
    EXPECT_EQ(back->PendingCheckpoints[0].Title, "M1: Schema");
    EXPECT_FALSE(back->PendingCheckpoints[0].Error.has_value());
    // An unset optional never equals a string, so this also fails when the error is missing.
    EXPECT_EQ(back->PendingCheckpoints[1].Error, "git add failed: exit status 128 (locked)");
    EXPECT_EQ(EncodeIndent(ToJson(*back)), text);
  }
  m.PendingCheckpoints.clear();
  // An emptied list must remove the key altogether; no other key or value of this mission contains
  // the word.
  EXPECT_EQ(EncodeIndent(ToJson(m)).find("pending"), std::string::npos);
}

}  // namespace
}  // namespace kestrom::lr::state
