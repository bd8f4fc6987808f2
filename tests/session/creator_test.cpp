// Model choice, session creation and phase messages against a scripted task service.
#include "kestrom-lr/session/creator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "kestrom-lr/context/prompt_builder.h"
#include "kestrom-lr/state/storage.h"
#include "tests/session/session_fixture.h"

namespace kestrom::lr::session {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Drives the session creator against the scripted task service. A test queues replies, makes a
// creator from the fixture's mission and milestone, calls it, then compares the recorded argv, the
// returned id or error, the milestone's session records and the mission's metadata. Replies must
// be queued before the call that uses them, since the service answers in order. The fixture's
// fixed clock makes the start times of new records predictable, and expected prompts come from a
// second prompt builder, so most checks here are about passing a prompt on, not about its wording.
// The argv below is the model lookup.
const Argv kDetectArgv = {"message", "list",    "--task-id", "lr1",     "--source",
                          "user",    "--order", "desc",      "--limit", "5"};

class CreatorTest : public SessionTest {
 protected:
  // Builds a new builder from the fixture's state at the time of the call. Tests call it after the
  // creator has run, so a mission or milestone edited in between could give a different expected
  // prompt.
  context::PromptBuilder Builder() const {
    return context::NewPromptBuilder(milestone_, mission_,
                                     state::StorageManager::NewStorageManager());
  }
  // The SessionRecord fields as one comparable line.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    // Needs an engaged session list, which the fixture's constructor provides; a test that resets
    // the list must not call this.
    for (const auto& r : *milestone_.Sessions) {
      out.push_back(r.Phase + " " + r.SessionID + " " + r.StartedAt +
                    (r.EndedAt ? " ended" : " open"));
    }
    return out;
  }
};

// Both sources are set for the first creator, so "flagged" shows that the flag beats the metadata.
// With an empty flag the stored "k1" is used. No reply is queued, because neither case may reach
// the service.
TEST_F(CreatorTest, ModelFromFlagThenMetadataWithoutExchange) {
  mission_.Metadata["lr_agent_session_id"] = "lr1";
  mission_.Metadata["model"] = "k1";
  EXPECT_EQ(NewSessionCreator(mission_, milestone_, "flagged").Model(), "flagged");
  EXPECT_EQ(NewSessionCreator(mission_, milestone_, "").Model(), "k1");
  EXPECT_TRUE(service_.calls.empty());
}

// The lookup takes the first usable agentModel in a newest-first list. In the first row message 0
// has none, message 1 gives "m2", and the older "m3" is ignored. Entries that are not objects, and
// models that are empty or not strings, are passed over. The last row puts "m6" at index 5, the
// sixth message, so the result stays empty even though the reply contains it.
TEST_F(CreatorTest, DetectsModelFromNewestUserMessages) {
  const struct {
    const char* label;
    const char* metadata_model;  // nullptr: no "model" entry
    const char* reply;
    const char* want;
  } cases[] = {
      {"second newest has it", "5",
       R"({"messages": [{"body": {"text": "hi"}}, {"body": {"agentModel": "m2"}},
                        {"body": {"agentModel": "m3"}}]})",
       "m2"},
      {"odd entries skipped", "\"\"",
       R"({"messages": ["x", {"body": "y"}, {"body": {"agentModel": ""}},
                        {"body": {"agentModel": 4}}, {"body": {"agentModel": "m5"}}]})",
       "m5"},
      {"no messages", nullptr, R"({"data": []})", ""},
      {"messages not a list", nullptr, R"({"messages": {"body": {"agentModel": "m"}}})", ""},
      {"only the five newest count", nullptr,
       R"({"messages": [{}, {}, {}, {}, {}, {"body": {"agentModel": "m6"}}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Mission state outlives a loop pass, so a model left from one row would answer the next row
    // without an exchange.
    mission_.Metadata.clear();
    mission_.Metadata["lr_agent_session_id"] = "lr1";
    // Parsing lets the table hold values that are not strings: the number 5 and the empty string
    // both fail to count as a stored model, so the lookup still runs.
    if (c.metadata_model != nullptr) mission_.Metadata["model"] = Json::parse(c.metadata_model);
    service_.calls.clear();
    service_.ReplyJson(c.reply);
    EXPECT_EQ(NewSessionCreator(mission_, milestone_, "").Model(), c.want);
    // A fatal check, because the next line indexes the first call.
    ASSERT_EQ(service_.calls.size(), 1u);
    EXPECT_EQ(service_.calls[0], kDetectArgv);
  }
}

// The lookup needs a non-empty string as session id. The four rows cover no entry, JSON null, a
// number and an empty string; each gives an empty model without an exchange.
TEST_F(CreatorTest, NoDetectionWithoutLRAgentSession) {
  for (const char* id : {"", "null", "7", "\"\""}) {
    mission_.Metadata.clear();
    // An empty row means that the entry is absent. It must skip the parser too, since empty text
    // is not valid JSON.
    if (*id != '\0') mission_.Metadata["lr_agent_session_id"] = Json::parse(id);
    EXPECT_EQ(NewSessionCreator(mission_, milestone_, "").Model(), "") << id;
  }
  // Calls are not cleared in the loop, so this one check covers all four rows.
  EXPECT_TRUE(service_.calls.empty());
}

// A failed lookup is not an error for the caller: the model is empty and one warning goes to
// stderr. The two halves cover a command that ran and exited with 1, and an exchange that failed
// before giving an exit code.
TEST_F(CreatorTest, FailedDetectionWarnsAndLeavesModelEmpty) {
  mission_.Metadata["lr_agent_session_id"] = "lr1";
  service_.Reply({"", "no such task", 1});
  // Googletest allows one stderr capture at a time, so each capture is read back before the next
  // one starts.
  CaptureStderr();
  EXPECT_EQ(NewSessionCreator(mission_, milestone_, "").Model(), "");
  EXPECT_EQ(GetCapturedStderr(),
            "Warning: failed to detect LR Agent model: kestrom task IPC exited with code 1: no "
            "such task\n");

  service_.Reply({"", "", 0, "connect: refused"});
  CaptureStderr();
  EXPECT_EQ(NewSessionCreator(mission_, milestone_, "").Model(), "");
  EXPECT_EQ(GetCapturedStderr(),
            "Warning: failed to detect LR Agent model: kestrom task IPC failed: connect: "
            "refused\n");
}

// Compares the whole argument vector, so the order of flags is part of the contract, not just
// their presence. The model flag is given, which rules out a lookup; hence the single call and the
// single queued reply.
TEST_F(CreatorTest, CreateSessionSendsExactVectorAndRecordsPlanSession) {
  mission_.Metadata["lr_agent_session_id"] = "lr1";
  auto creator = NewSessionCreator(mission_, milestone_, "m1");
  service_.ReplyJson(R"({"success": true, "taskId": "t1"})");

  auto id = creator.CreateSession("Start with the schema.");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "t1");

  const std::string prompt = Builder().BuildInitialPrompt("Start with the schema.");
  // Pins the end of the prompt literally, as the builder alone would not reveal a change of
  // wording. The fixture's Index 1 appears as 2 because the prompt counts from one.
  EXPECT_TRUE(EndsWith(prompt, "Planning milestone 2/0: Storage\n\nStart with the schema.\n"));
  const Argv want = {"task",
                     "create",
                     "--name",
                     "M2-Storage",
                     "--project-path",
                     mission_.Workspace,
                     "--worktree-path",
                     mission_.Workspace,
                     "--prompt",
                     prompt,
                     "--orchestrator-session-id",
                     "lr1",
                     "--mode",
                     "plan",
                     "--lr-milestone-phase",
                     "PLANNING",
                     "--model",
                     "m1"};
  ASSERT_EQ(service_.calls.size(), 1u);
  EXPECT_EQ(service_.calls[0], want);
  // The new record is open and starts at the fixed clock's time.
  EXPECT_EQ(Records(), std::vector<std::string>{"plan t1 2026-03-04T05:06:07Z open"});
  // A successful creation stores the model in the metadata, where a later creator without a flag
  // finds it.
  EXPECT_EQ(mission_.Metadata.at("model"), "m1");
}

// With no name, the milestone's description supplies the task name, cut to 20 characters: "A
// description longer" is exactly 20. The unknown "extra" field in the reply is ignored.
TEST_F(CreatorTest, CreateSessionWithoutOrchestratorOrModel) {
  milestone_.Name = "";
  milestone_.Description = "A description longer than twenty";
  auto creator = NewSessionCreator(mission_, milestone_, "");
  service_.ReplyJson(R"({"success": true, "taskId": "t9", "extra": 1})");
  ASSERT_TRUE(creator.CreateSession("").has_value());
  ASSERT_EQ(service_.calls.size(), 1u);
  const Argv& argv = service_.calls[0];
  // The full vector has 18 entries; leaving out the orchestrator and model pairs takes away 4.
  // Absent values drop their flag as well, so no flag is sent with an empty value.
  ASSERT_EQ(argv.size(), 14u);
  EXPECT_EQ(argv[3], "M2-A description longer");
  EXPECT_EQ(argv[9], Builder().BuildInitialPrompt(""));
  // Entry 9 is the prompt, so everything from 10 on is what follows it.
  EXPECT_EQ(Argv(argv.begin() + 10, argv.end()),
            (Argv{"--mode", "plan", "--lr-milestone-phase", "PLANNING"}));
  EXPECT_EQ(mission_.Metadata.count("model"), 0u);
}

// Success must be the JSON value true: the string "true" counts as failure. An error text is used
// when it is not empty, even if "success" is missing, and otherwise becomes "unknown error". A
// successful reply still needs a non-empty string taskId. The last two rows pass the exit status
// and the transport error through.
TEST_F(CreatorTest, CreateSessionFailuresChangeNothing) {
  const struct {
    ScriptedReply reply;
    const char* want;
  } cases[] = {
      {{R"({"success": "true", "taskId": "t1"})"}, "task create failed: unknown error"},
      {{R"({"success": false, "error": "quota exceeded"})"}, "task create failed: quota exceeded"},
      {{R"({"success": false, "error": ""})"}, "task create failed: unknown error"},
      {{R"({"error": "not started"})"}, "task create failed: not started"},
      {{"null"}, "task create failed: unknown error"},
      {{R"({"success": true})"}, "invalid response: missing 'taskId'"},
      {{R"({"success": true, "taskId": 12})"}, "invalid response: missing 'taskId'"},
      {{R"({"success": true, "taskId": ""})"}, "invalid response: missing 'taskId'"},
      {{"", "denied", 2}, "kestrom task IPC exited with code 2: denied"},
      {{"", "", 0, "dial unix /tmp/x.sock: refused"},
       "kestrom task IPC failed: dial unix /tmp/x.sock: refused"},
  };
  for (const auto& c : cases) {
    // The milestone and mission are not reset between rows, so a change made by any failed
    // creation would show up in the checks below.
    auto creator = NewSessionCreator(mission_, milestone_, "m1");
    service_.Reply(c.reply);
    auto id = creator.CreateSession("");
    ASSERT_FALSE(id.has_value()) << c.want;
    EXPECT_EQ(id.error().message(), c.want);
    EXPECT_TRUE(milestone_.Sessions->empty()) << c.want;
    // The creator was given "m1", so its absence here shows that the model is stored after a
    // successful reply and not before the request.
    EXPECT_EQ(mission_.Metadata.count("model"), 0u) << c.want;
  }
}

// Messages go to the task of the first record, "t1", although the later records name another task.
// Phase picks the mode: PLANNING is sent as "plan", the other two as "normal".
TEST_F(CreatorTest, PhaseMessagesGoToTheFirstSession) {
  AddSession("plan", "t1");
  AddSession("IMPLEMENTING", "t-later");
  AddSession("verify-test", "t-later");
  milestone_.FixAttempts = 1;
  auto creator = NewSessionCreator(mission_, milestone_, "m1");

  // An empty reply is exit code 0 with no output, so a send succeeds without any JSON to read.
  service_.Reply({});
  service_.Reply({});
  service_.Reply({});
  ASSERT_TRUE(creator.SendPhaseMessage("FIXING", "Fix the parser.").has_value());
  ASSERT_TRUE(creator.SendPhaseMessage("PLANNING", "").has_value());
  ASSERT_TRUE(creator.SendVerifyPhaseMessage("review", "Look at errors.").has_value());

  ASSERT_EQ(service_.calls.size(), 3u);
  EXPECT_EQ(service_.calls[0],
            (Argv{"message", "send", "--task-id", "t1", "--message",
                  Builder().BuildPhasePrompt("FIXING", "Fix the parser."), "--mode", "normal",
                  "--lr-milestone-phase", "FIXING", "--model", "m1"}));
  EXPECT_EQ(service_.calls[1], (Argv{"message", "send", "--task-id", "t1", "--message",
                                     "## Phase: PLANNING\n\nProceed with this phase.\n", "--mode",
                                     "plan", "--lr-milestone-phase", "PLANNING", "--model", "m1"}));
  // A verification goes out as phase VERIFYING plus a second flag for its kind, but is recorded as
  // one word, "verify-review".
  EXPECT_EQ(service_.calls[2], (Argv{"message", "send", "--task-id", "t1", "--message",
                                     Builder().BuildVerifyPhasePrompt("review", "Look at errors."),
                                     "--mode", "normal", "--lr-milestone-phase", "VERIFYING",
                                     "--lr-verification-phase", "review", "--model", "m1"}));
  // Each send appends a record with the task id t1. Earlier records stay open, so starting a phase
  // does not close the one before it.
  EXPECT_EQ(Records(), (std::vector<std::string>{
                           "plan t1 2026-01-01T00:00:00Z open",
                           "IMPLEMENTING t-later 2026-01-01T00:00:00Z open",
                           "verify-test t-later 2026-01-01T00:00:00Z open",
                           "FIXING t1 2026-03-04T05:06:07Z open",
                           "PLANNING t1 2026-03-04T05:06:07Z open",
                           "verify-review t1 2026-03-04T05:06:07Z open",
                       }));
}

// Without a model the phase value is the last argument: 10 entries for a plain phase, and 12 with
// the extra verification flag and its value.
TEST_F(CreatorTest, PhaseMessageWithoutModelEndsWithPhase) {
  AddSession("plan", "t1");
  auto creator = NewSessionCreator(mission_, milestone_, "");
  service_.Reply({});
  service_.Reply({});
  ASSERT_TRUE(creator.SendPhaseMessage("SUMMARIZING", "").has_value());
  ASSERT_TRUE(creator.SendVerifyPhaseMessage("lint", "").has_value());
  ASSERT_EQ(service_.calls.size(), 2u);
  EXPECT_EQ(service_.calls[0].back(), "SUMMARIZING");
  EXPECT_EQ(service_.calls[0].size(), 10u);
  EXPECT_EQ(service_.calls[1].back(), "lint");
  EXPECT_EQ(service_.calls[1].size(), 12u);
  EXPECT_EQ(milestone_.Sessions->back().Phase, "verify-lint");
}

// An empty list and an absent one give the same error, which names the milestone by id. It is
// returned before any exchange.
TEST_F(CreatorTest, NoActiveSession) {
  auto creator = NewSessionCreator(mission_, milestone_, "m1");
  const std::string want = "no active session for milestone mst_20260101_00000002";
  for (bool null_list : {false, true}) {
    if (null_list) milestone_.Sessions.reset();
    auto sent = creator.SendPhaseMessage("IMPLEMENTING", "");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), want);
    auto verified = creator.SendVerifyPhaseMessage("test", "");
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message(), want);
  }
  EXPECT_TRUE(service_.calls.empty());
}

// The error wraps the exchange's own message and then adds stderr and stdout, so "task is gone"
// appears twice in the first one. Both labels stay in the text when the output is empty, as after
// the transport failure.
TEST_F(CreatorTest, FailedSendRecordsNothing) {
  AddSession("plan", "t1");
  auto creator = NewSessionCreator(mission_, milestone_, "");
  service_.Reply({"partial out", "task is gone", 3});
  service_.Reply({"", "", 0, "read: connection reset"});

  auto sent = creator.SendPhaseMessage("IMPLEMENTING", "");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(),
            "message send failed: kestrom task IPC exited with code 3: task is gone (stderr: task "
            "is gone, stdout: partial out)");
  auto verified = creator.SendVerifyPhaseMessage("review", "");
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().message(),
            "message send failed: kestrom task IPC failed: read: connection reset (stderr: , "
            "stdout: )");
  // The one record left is the one seeded above; neither failed send added its own.
  EXPECT_EQ(milestone_.Sessions->size(), 1u);
}

}  // namespace
}  // namespace kestrom::lr::session
