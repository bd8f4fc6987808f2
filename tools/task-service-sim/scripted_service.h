// The simulated desktop task service: the task-CLI commands the LR tools send, answered as a
// scripted child agent would answer them. Pure bookkeeping in memory, apart from the small work
// file a child writes into its workspace while it implements or fixes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/timeutil.h"

namespace kestrom::sim {

struct ServiceOptions {
  // Model key reported as "agentModel" when a task names none.
  std::string default_model = "sim-model";
  // A session that exists from the start, standing for the LR Agent that drives the mission, so
  // that its model can be looked up with "message list --source user".
  std::string lr_agent_session = "lr-sim-agent";
  // 1-based milestone number (from a task named "M<n>-...") whose first test round fails; 0 for
  // none.
  int fail_first_test = 0;
  // 1-based milestone number whose every test round fails; 0 for none.
  int fail_tests = 0;
  // 1-based milestone number whose first fail_test_rounds test rounds fail, counted over every
  // task of that milestone (a retried milestone's new task goes on counting); 0 for none.
  int fail_test_rounds_milestone = 0;
  int fail_test_rounds = 0;
  // 1-based milestone number whose first fail_review_rounds review rounds report a blocking
  // finding, counted over every task of that milestone; 0 for none.
  int fail_review = 0;
  int fail_review_rounds = 1;
  // Phases whose answers are held until ReleaseHeld(): "PLANNING", "IMPLEMENTING", "FIXING",
  // "SUMMARIZING", "test", "review", "visual", or "all".
  std::set<std::string> hold;
  // Whether children write their work file into the worktree.
  bool write_files = true;
};

// What one command printed and how it ended.
struct Reply {
  std::string out;
  std::string err;
  int exit_code = 0;
  // One line for the request log ("created sim-task-0001").
  std::string note;
};

class ScriptedService {
 public:
  explicit ScriptedService(ServiceOptions options);

  // Runs one task-CLI command (argv without a program name). Never fails: problems are replies
  // with text on stderr and a non-zero exit code.
  Reply Handle(const std::vector<std::string>& argv);

  // Gives the answers held back so far, oldest first, each timed now. Returns how many.
  int ReleaseHeld();

  // Forgets every task but the LR Agent's session, as a restarted desktop app that lost them
  // would; held answers go with them. Returns how many tasks were dropped.
  int ForgetTasks();

 private:
  struct Message {
    std::string id;
    std::string source;  // "user" or "agent"
    std::string created_at;
    TimePoint time;
    Json body;
  };
  struct Task {
    std::string id;
    std::string name;
    std::string project_path;
    std::string worktree_path;
    std::string orchestrator;
    std::string model;
    std::string phase;
    int milestone_number = 0;  // from the "M<n>-" name label; 0 when there is none
    std::string title;         // the name without its label
    int test_rounds = 0;
    int fix_rounds = 0;
    std::vector<Message> messages;
  };
  using Flags = std::map<std::string, std::string>;

  Reply TaskCreate(const Flags& flags);
  Reply TaskList();
  Reply MessageSend(const Flags& flags);
  Reply MessageControl(const Flags& flags);
  Reply MessageList(const Flags& flags);

  Task* FindTask(const std::string& id);
  void AddMessage(Task& task, std::string source, Json content);
  // The child's answer to a phase message (or to the planning prompt of "task create").
  void Respond(Task& task, const std::string& phase, const std::string& verification_phase,
               const std::string& text);
  // Writes or extends the task's work file; returns what to tell the LR Agent about it.
  std::string WriteWorkFile(const Task& task, const std::string& line);
  std::string WorkFileName(const Task& task) const;
  std::string Label(const Task& task) const;
  TimePoint NextTime();
  bool Holds(const std::string& phase, const std::string& verification) const;

  struct HeldAnswer {
    std::string task_id;
    std::string phase;
    std::string verification;
    std::string text;
  };

  ServiceOptions options_;
  std::vector<Task> tasks_;
  int next_task_ = 1;
  int next_message_ = 1;
  int next_tool_use_ = 1;
  TimePoint last_time_;
  std::vector<HeldAnswer> held_;
  // Test and review rounds per milestone number, over all of its tasks.
  std::map<int, int> milestone_test_rounds_;
  std::map<int, int> milestone_review_rounds_;
};

}  // namespace kestrom::sim
