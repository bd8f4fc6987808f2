/*
 * Plays the desktop task service from memory: Handle turns an argument vector into a Reply, going
 * through ParseFlags to the handler of the command. Handlers check their flags before changing
 * anything, then work on tasks_, where each task keeps its messages in time order. A created task
 * or a sent message first stores the user's message and then either calls Respond, which appends
 * the scripted agent answer, or parks the answer in held_ until ReleaseHeld. Round counters kept
 * per task and per milestone decide when a test or review reports a failure.
 */
#include "tools/task-service-sim/scripted_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "common/fileio.h"
#include "common/text.h"

namespace kestrom::sim {
namespace {

using Flags = std::map<std::string, std::string>;

// A refusal: the text on stderr and as the request log line.
Reply ErrorReply(std::string text, int exit_code) {
  Reply r;
  r.err = text + "\n";
  r.exit_code = exit_code;
  // The move comes last because err is built from the same text.
  r.note = std::move(text);
  return r;
}

Reply UsageError(std::string text) { return ErrorReply(std::move(text), 2); }

Reply Failure(std::string text) { return ErrorReply(std::move(text), 1); }

Reply JsonReply(const Json& value, std::string note) {
  Reply r;
  r.out = EncodeIndent(value) + "\n";
  r.note = std::move(note);
  return r;
}

// Flags of one command: every flag takes a value, as "--name value" or "--name=value"; the last
// of repeated flags wins. Anything not in allowed is refused, so a caller's typo shows up here
// instead of being silently ignored.
Result<Flags> ParseFlags(const std::vector<std::string>& argv, std::size_t first,
                         std::initializer_list<std::string_view> allowed) {
  Flags flags;
  for (std::size_t i = first; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Positional arguments and a bare "--" are both refused here; the commands take nothing but
    // flags.
    if (!StartsWith(arg, "--") || arg.size() == 2) {
      return Failf("unexpected argument {}", Quote(arg));
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Checked before a value is fetched, so a misspelt last flag is reported as unknown and not as
    // lacking its argument.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Failf("unknown flag: --{}", EscapeControls(name));
    }
    if (!has_value) {
      if (i + 1 >= argv.size()) return Failf("flag needs an argument: --{}", name);
      // The next argument is taken as the value whatever it looks like, so a prompt or message may
      // begin with "--".
      value = argv[++i];
    }
    flags[name] = std::move(value);
  }
  return flags;
}

// A missing flag and one given as "--name=" both read as an empty string; callers that must tell
// them apart ask Has.
std::string Get(const Flags& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

bool Has(const Flags& flags, const std::string& name) { return flags.contains(name); }

// Collects the missing names and reports them together. A value of nothing but white space counts
// as missing.
Result<void> RequireFlags(const Flags& flags, std::initializer_list<std::string_view> names) {
  std::vector<std::string> missing;
  for (auto name : names) {
    if (TrimSpace(Get(flags, std::string(name))).empty())
      missing.push_back("--" + std::string(name));
  }
  if (missing.empty()) return {};
  return Failf("missing required flag(s): {}", Join(missing, ", "));
}

// The whole value must be consumed: "10x", an empty value and a number beyond long long all fail,
// and so does a missing flag, since Get returns an empty string for it.
Result<long long> ParseInt(const Flags& flags, const std::string& name, long long min) {
  const std::string text = Get(flags, name);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min) {
    return Failf("invalid --{} {}: want an integer >= {}", name, Quote(text), min);
  }
  return value;
}

// Fails when the flag is given but is not an integer >= min.
Result<void> CheckInt(const Flags& flags, const std::string& name, long long min) {
  if (!Has(flags, name)) return {};
  if (auto value = ParseInt(flags, name, min); !value) return std::unexpected(value.error());
  return {};
}

// Passes when the flag is absent. A flag that is present but empty, as in "--mode=", fails unless
// the empty string is one of the values.
Result<void> CheckOneOf(const Flags& flags, const std::string& name,
                        const std::vector<std::string_view>& values) {
  if (!Has(flags, name)) return {};
  const std::string value = Get(flags, name);
  if (std::find(values.begin(), values.end(), value) != values.end()) return {};
  std::vector<std::string> names(values.begin(), values.end());
  return Failf("invalid --{} {} (want one of: {})", name, Quote(value), Join(names, ", "));
}

// Unlike CheckOneOf, this lets an empty value pass as if the flag had not been given.
Result<void> CheckJson(const Flags& flags, const std::string& name) {
  if (Has(flags, name) && !Get(flags, name).empty() && !IsValidJson(Get(flags, name))) {
    return Failf("invalid --{}: not valid JSON", name);
  }
  return {};
}

const std::vector<std::string_view> kPhases = {"PLANNING", "IMPLEMENTING", "VERIFYING", "FIXING",
                                               "SUMMARIZING"};
const std::vector<std::string_view> kVerificationPhases = {"test", "review", "visual"};

// The phase flags of a message: a verification phase goes with VERIFYING and only with it.
Result<void> CheckPhaseFlags(const Flags& flags) {
  if (auto ok = CheckOneOf(flags, "lr-milestone-phase", kPhases); !ok) return ok;
  if (auto ok = CheckOneOf(flags, "lr-verification-phase", kVerificationPhases); !ok) return ok;
  // The rule holds in both directions: VERIFYING alone is refused, and so is "review" together
  // with IMPLEMENTING or with no milestone phase.
  const bool verifying = Get(flags, "lr-milestone-phase") == "VERIFYING";
  const bool has_verification = !Get(flags, "lr-verification-phase").empty();
  if (verifying && !has_verification) {
    return Fail("--lr-milestone-phase VERIFYING needs --lr-verification-phase");
  }
  if (!verifying && has_verification) {
    return Fail("--lr-verification-phase is only valid with --lr-milestone-phase VERIFYING");
  }
  return {};
}

// "M2-CLI wrapper" -> 2 and "CLI wrapper"; names without the label give 0 and the whole name.
std::pair<int, std::string> SplitLabel(const std::string& name) {
  // The shortest label is three characters, such as "M2-", which gives 2 and an empty title.
  if (name.size() < 3 || (name[0] != 'M' && name[0] != 'm')) return {0, name};
  std::size_t i = 1;
  int number = 0;
  // At most five digits are read, which keeps number far from overflowing an int. In "M123456-x"
  // the loop stops at the 6, which is not a hyphen, so the name counts as unlabelled.
  while (i < name.size() && i < 6 && name[i] >= '0' && name[i] <= '9') {
    number = number * 10 + (name[i] - '0');
    ++i;
  }
  if (i == 1 || i >= name.size() || name[i] != '-') return {0, name};
  return {number, name.substr(i + 1)};
}

// Lower-case ASCII letters and digits, every other run of characters one hyphen.
std::string Slug(std::string_view text) {
  std::string slug;
  // unsigned char is required, since isalnum is undefined for negative values; the 0x80 bound
  // keeps non-ASCII letters out whatever the locale says.
  for (unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80) {
      slug.push_back(static_cast<char>(std::tolower(c)));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
    // Caps the slug at 48 characters. The cut can fall right after a hyphen, which the trimming
    // below removes.
    if (slug.size() >= 48) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

// The cut comes before the trimming, so a text that starts with a newline gives an empty line. max
// counts characters, not bytes, and the added dots come on top of it.
std::string FirstLine(std::string_view text, std::size_t max) {
  std::string line = TrimSpace(text.substr(0, text.find('\n')));
  if (Utf8Count(line) > max) line = Utf8Prefix(line, max) + "...";
  return line;
}

Json TextBlock(std::string text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

std::string FormatMillis(TimePoint t) {
  std::string text = FormatRFC3339(t);  // "...:SSZ"
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Inserts the milliseconds in front of the final Z, padded to three digits: 42 ms turns
  // "...:05Z" into "...:05.042Z".
  text.insert(text.size() - 1, fmt::format(".{:03}", ms.count() % 1000));
  return text;
}

}  // namespace

ScriptedService::ScriptedService(ServiceOptions options) : options_(std::move(options)) {
  // The LR Agent's session is an ordinary task, so it is listed and can receive messages. Its
  // opening message gets no scripted answer. With an empty session id the service starts without
  // tasks.
  if (!options_.lr_agent_session.empty()) {
    Task lr;
    lr.id = options_.lr_agent_session;
    lr.name = "LR Agent";
    lr.model = options_.default_model;
    tasks_.push_back(std::move(lr));
    Json content = Json::array();
    content.push_back(TextBlock("Run the mission in this workspace with the LR tools."));
    AddMessage(tasks_.back(), "user", std::move(content));
  }
}

Reply ScriptedService::Handle(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    return UsageError(argv.empty() ? "no command given" : "incomplete command " + Quote(argv[0]));
  }
  const std::string words = argv[0] + " " + argv[1];
  // Parses from index 2, after the two command words, and calls the handler only if the flags are
  // in the allowed list. Failures here are usage errors with exit code 2.
  auto run = [&](std::initializer_list<std::string_view> allowed, auto handler) -> Reply {
    auto flags = ParseFlags(argv, 2, allowed);
    if (!flags) return UsageError(fmt::format("{}: {}", words, flags.error().message()));
    return (this->*handler)(*flags);
  };
  if (words == "task create") {
    return run({"name", "project-path", "worktree-path", "prompt", "orchestrator-session-id",
                "mode", "lr-milestone-phase", "model"},
               &ScriptedService::TaskCreate);
  }
  if (words == "task list") {
    if (argv.size() > 2) return UsageError("task list: takes no arguments");
    return TaskList();
  }
  if (words == "message send") {
    return run({"task-id", "message", "mode", "lr-milestone-phase", "lr-verification-phase",
                "model", "think-level", "notification-meta"},
               &ScriptedService::MessageSend);
  }
  if (words == "message control") {
    return run({"task-id", "action-type", "data", "think-level", "mode"},
               &ScriptedService::MessageControl);
  }
  if (words == "message list") {
    return run({"task-id", "limit", "before", "after", "source", "order"},
               &ScriptedService::MessageList);
  }
  return UsageError("unknown command " + Quote(words) +
                    " (the simulator knows task create, task list, message send, message "
                    "control, message list)");
}

Reply ScriptedService::TaskCreate(const Flags& flags) {
  // The contract's failure form is a reply with "success" false; the text also goes to stderr,
  // which is what callers report for a non-zero exit.
  auto refuse = [](const std::string& text) {
    Reply r = Failure("task create: " + text);
    Json reply = Json::object();
    reply["error"] = text;
    reply["success"] = false;
    r.out = EncodeIndent(reply) + "\n";
    return r;
  };
  // The list is built before the loop starts, so all checks have run by then; the first failure in
  // this order is the one reported.
  for (auto check : {RequireFlags(flags, {"name", "project-path", "prompt"}),
                     CheckOneOf(flags, "mode", {"plan", "normal"}),
                     CheckOneOf(flags, "lr-milestone-phase", kPhases)}) {
    if (!check) return refuse(check.error().message());
  }

  Task task;
  // The counter is not reset by ForgetTasks, so the id of a forgotten task is not given out again.
  // A counter of 7 gives "sim-task-0007".
  task.id = fmt::format("sim-task-{:04}", next_task_++);
  task.name = Get(flags, "name");
  task.project_path = Get(flags, "project-path");
  task.worktree_path = Get(flags, "worktree-path");
  if (task.worktree_path.empty()) task.worktree_path = task.project_path;
  task.orchestrator = Get(flags, "orchestrator-session-id");
  task.model = Get(flags, "model");
  if (task.model.empty()) task.model = options_.default_model;
  task.phase = Get(flags, "lr-milestone-phase");
  // "M2-CLI wrapper" gives number 2 and title "CLI wrapper". A name without a label leaves the
  // number at 0, which Label and WorkFileName read as no milestone.
  std::tie(task.milestone_number, task.title) = SplitLabel(task.name);
  tasks_.push_back(std::move(task));
  // Taken from the container because task has been moved from. It stays valid below, since neither
  // AddMessage nor Respond adds or removes a task.
  Task& created = tasks_.back();

  const std::string prompt = Get(flags, "prompt");
  Json content = Json::array();
  content.push_back(TextBlock(prompt));
  AddMessage(created, "user", std::move(content));
  if (Holds(created.phase, "")) {
    // Held answers refer to the task by id, not by pointer, because the task may be gone when they
    // are released. The text is copied for the same reason: the flags end with this call.
    held_.push_back({created.id, created.phase, "", prompt});
  } else {
    Respond(created, created.phase, "", prompt);
  }

  Json reply = Json::object();
  reply["name"] = created.name;
  reply["success"] = true;
  reply["taskId"] = created.id;
  return JsonReply(reply, "created " + created.id + " (" + created.name + ")");
}

Reply ScriptedService::TaskList() {
  Json list = Json::array();
  for (const Task& task : tasks_) {
    list.push_back(SortedObject({{"messageCount", task.messages.size()},
                                 {"model", task.model},
                                 {"name", task.name},
                                 {"phase", task.phase},
                                 {"taskId", task.id}}));
  }
  return JsonReply(SortedObject({{"tasks", list}}), fmt::format("{} task(s)", tasks_.size()));
}

// Nothing is stored until the flags are valid and the task is found, so a refused message leaves
// no trace in the conversation.
Reply ScriptedService::MessageSend(const Flags& flags) {
  for (auto check : {RequireFlags(flags, {"task-id", "message"}),
                     CheckOneOf(flags, "mode", {"plan", "normal"}), CheckPhaseFlags(flags),
                     CheckJson(flags, "notification-meta"), CheckInt(flags, "think-level", 0)}) {
    if (!check) return UsageError("message send: " + check.error().message());
  }
  Task* task = FindTask(Get(flags, "task-id"));
  if (task == nullptr) return Failure("message send: no task " + Quote(Get(flags, "task-id")));

  // Set before AddMessage, which writes the task's model into the message body; this message and
  // the answer to it therefore already carry the new one.
  if (!Get(flags, "model").empty()) task->model = Get(flags, "model");
  const std::string phase = Get(flags, "lr-milestone-phase");
  const std::string verification = Get(flags, "lr-verification-phase");
  // A message without a phase keeps the task's last phase for TaskList. Holds and Respond are
  // still given the empty phase of this message, so it gets the plain "Understood" answer.
  if (!phase.empty()) task->phase = phase;

  const std::string text = Get(flags, "message");
  Json content = Json::array();
  content.push_back(TextBlock(text));
  AddMessage(*task, "user", std::move(content));
  if (!Get(flags, "mode").empty()) task->messages.back().body["mode"] = Get(flags, "mode");
  if (!phase.empty()) task->messages.back().body["lrMilestonePhase"] = phase;
  if (!verification.empty()) task->messages.back().body["lrVerificationPhase"] = verification;
  // The keys added above went in after AddMessage had sorted the body, so it is sorted again.
  task->messages.back().body = SortedObject(task->messages.back().body);
  // Read before Respond, which appends the agent's answer and so makes back() a different message.
  const std::string message_id = task->messages.back().id;

  const bool held = Holds(phase, verification);
  if (held) {
    held_.push_back({task->id, phase, verification, text});
  } else {
    Respond(*task, phase, verification, text);
  }
  Json reply = SortedObject({{"messageId", message_id}, {"success", true}, {"taskId", task->id}});
  std::string note = "delivered to " + task->id;
  // Gives, for example, "delivered to sim-task-0001 (VERIFYING test)", with "; answer held" added
  // below when Holds matched.
  if (!phase.empty()) note += " (" + phase + (verification.empty() ? "" : " " + verification) + ")";
  if (held) note += "; answer held";
  return JsonReply(reply, note);
}

// Changes nothing: once the flags and the task id pass, the reply is successful with "resumed"
// false. The action type is echoed without being compared with a list of known ones.
Reply ScriptedService::MessageControl(const Flags& flags) {
  for (auto check : {RequireFlags(flags, {"task-id", "action-type"}),
                     CheckOneOf(flags, "mode", {"plan", "normal"}), CheckJson(flags, "data"),
                     CheckInt(flags, "think-level", 0)}) {
    if (!check) return UsageError("message control: " + check.error().message());
  }
  Task* task = FindTask(Get(flags, "task-id"));
  if (task == nullptr) return Failure("message control: no task " + Quote(Get(flags, "task-id")));
  // A scripted child never stops to ask, so there is never a pending state to resume.
  Json reply = SortedObject({{"actionType", Get(flags, "action-type")},
                             {"message", "no pending interactive state to resume"},
                             {"resumed", false},
                             {"success", true},
                             {"taskId", task->id}});
  return JsonReply(reply, "nothing pending for " + task->id);
}

Reply ScriptedService::MessageList(const Flags& flags) {
  for (auto check :
       {RequireFlags(flags, {"task-id"}), CheckOneOf(flags, "source", {"user", "agent"}),
        CheckOneOf(flags, "order", {"asc", "desc"})}) {
    if (!check) return UsageError("message list: " + check.error().message());
  }
  // Zero stands for no limit, whether the flag is absent or given as 0.
  long long limit = 0;
  if (Has(flags, "limit")) {
    auto parsed = ParseInt(flags, "limit", 0);
    if (!parsed) return UsageError("message list: " + parsed.error().message());
    limit = *parsed;
  }
  std::optional<TimePoint> before, after;
  // One loop fills both optional bounds through their pointers. An empty value is treated like an
  // absent flag and leaves its bound unset.
  for (auto [name, bound] : {std::pair{"before", &before}, std::pair{"after", &after}}) {
    if (Get(flags, name).empty()) continue;
    auto t = ParseRFC3339(Get(flags, name));
    if (!t) {
      return UsageError(fmt::format("message list: invalid --{} {}: want an RFC 3339 time", name,
                                    Quote(Get(flags, name))));
    }
    *bound = *t;
  }
  Task* task = FindTask(Get(flags, "task-id"));
  if (task == nullptr) return Failure("message list: no task " + Quote(Get(flags, "task-id")));

  const std::string source = Get(flags, "source");
  std::vector<const Message*> picked;
  for (const Message& m : task->messages) {
    if (!source.empty() && m.source != source) continue;
    // Both bounds are exclusive: a message whose time equals the bound is left out.
    if (before && !(m.time < *before)) continue;
    if (after && !(m.time > *after)) continue;
    picked.push_back(&m);
  }
  // Messages are stored oldest first, so ascending order needs no work. Reversing must come before
  // the limit: with five messages, "desc" and a limit of 2 return the fifth and the fourth,
  // whereas cutting first would return the second and the first.
  if (Get(flags, "order") == "desc") std::reverse(picked.begin(), picked.end());
  if (limit > 0 && picked.size() > static_cast<std::size_t>(limit)) picked.resize(limit);

  Json list = Json::array();
  for (const Message* m : picked) {
    list.push_back(SortedObject(
        {{"body", m->body}, {"createdAt", m->created_at}, {"id", m->id}, {"source", m->source}}));
  }
  Json reply = SortedObject({{"messages", list}, {"taskId", task->id}});
  return JsonReply(reply, fmt::format("{} message(s)", picked.size()));
}

bool ScriptedService::Holds(const std::string& phase, const std::string& verification) const {
  if (options_.hold.empty()) return false;
  if (options_.hold.contains("all")) return true;
  // A verification phase replaces the milestone phase in the lookup: VERIFYING with "test" is
  // looked up as "test". A message without either is held by "all" alone.
  return options_.hold.contains(verification.empty() ? phase : verification);
}

int ScriptedService::ReleaseHeld() {
  // The list is taken out first, which leaves held_ empty for new entries. Answers go out in the
  // order in which their messages arrived.
  std::vector<HeldAnswer> held = std::move(held_);
  held_.clear();
  int released = 0;
  for (const HeldAnswer& h : held) {
    Task* task = FindTask(h.task_id);
    if (task == nullptr) continue;
    // Calls Respond directly without asking Holds again. The hold options stay in force, so later
    // messages of the same phases are held once more. Round counters advance here, at the release,
    // not when the message came in.
    Respond(*task, h.phase, h.verification, h.text);
    ++released;
  }
  return released;
}

int ScriptedService::ForgetTasks() {
  const auto before = tasks_.size();
  // Tasks go first, because the next line drops the held answers whose task FindTask can no longer
  // find. The per-milestone round counters are left alone, so a milestone retried under a new task
  // goes on counting.
  std::erase_if(tasks_, [&](const Task& t) { return t.id != options_.lr_agent_session; });
  std::erase_if(held_, [&](const HeldAnswer& h) { return FindTask(h.task_id) == nullptr; });
  return static_cast<int>(before - tasks_.size());
}

// Returns a pointer into tasks_, to be used only until a task is added or removed; nullptr means
// that the id is unknown.
ScriptedService::Task* ScriptedService::FindTask(const std::string& id) {
  for (Task& task : tasks_) {
    if (task.id == id) return &task;
  }
  return nullptr;
}

TimePoint ScriptedService::NextTime() {
  // Milliseconds, strictly increasing, so --before/--after and the order agree.
  auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
  TimePoint tp(t);
  // Two messages within one millisecond, or a clock set back, continue from the last time: if it
  // ended in .005 and the clock says .005 again, the result is .006.
  if (tp <= last_time_) tp = last_time_ + std::chrono::milliseconds(1);
  last_time_ = tp;
  return tp;
}

void ScriptedService::AddMessage(Task& task, std::string source, Json content) {
  Message m;
  // The counter is shared by all tasks, so a message id is unique across the service and not just
  // within its conversation.
  m.id = fmt::format("msg-{:05}", next_message_++);
  m.source = std::move(source);
  m.time = NextTime();
  m.created_at = FormatMillis(m.time);
  Json message = Json::object();
  message["role"] = m.source == "agent" ? "assistant" : "user";
  message["content"] = std::move(content);
  // The model is copied into the body now; a later change of the task's model does not alter older
  // messages.
  m.body = SortedObject({{"agentModel", task.model}, {"message", message}});
  task.messages.push_back(std::move(m));
}

// Gives "M2 (CLI wrapper)" for a labelled task, otherwise its name, or its id if the name is
// empty.
std::string ScriptedService::Label(const Task& task) const {
  if (task.milestone_number > 0) {
    return fmt::format("M{} ({})", task.milestone_number, task.title);
  }
  return task.name.empty() ? task.id : task.name;
}

std::string ScriptedService::WorkFileName(const Task& task) const {
  // "M2-CLI wrapper" becomes "m2-cli-wrapper.txt". The task id is not part of it, so a second task
  // of the same name in the same worktree adds to the same file.
  std::string slug =
      Slug(task.milestone_number > 0 ? fmt::format("m{}-{}", task.milestone_number, task.title)
                                     : task.name);
  // Happens when the name has no ASCII letter or digit at all.
  if (slug.empty()) slug = task.id;
  return slug + ".txt";
}

// Appends one line and returns a phrase for the agent's message. Problems are put into that phrase
// in parentheses instead of failing the command, so the scripted conversation goes on without the
// file.
std::string ScriptedService::WriteWorkFile(const Task& task, const std::string& line) {
  const std::string file = WorkFileName(task);
  if (!options_.write_files) return "(no files written in this run)";
  // Only ever a plain file directly inside the worktree the task was created for.
  if (!StartsWith(task.worktree_path, "/") || !IsDirectory(task.worktree_path)) {
    return "(work file not written: worktree " + Quote(task.worktree_path) +
           " is not an absolute path to a directory)";
  }
  const std::string path = JoinPath({task.worktree_path, file});
  // Asked before open, because O_CREAT would make the file exist in either case. It decides on the
  // heading and on "wrote" or "updated".
  const bool fresh = !PathExists(path);
  // O_APPEND keeps the lines of earlier rounds, and O_NOFOLLOW makes the open fail if the file
  // name is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "(work file not written: " + PathError("open", path, errno).message() + ")";
  std::string text;
  if (fresh) text = fmt::format("{}\n\n", task.name);
  text += line + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return "(work file not written: write " + path + " failed)";
  return (fresh ? "wrote " : "updated ") + file;
}

// Builds the answer for one phase and appends it as a single agent message. The branches also
// advance the counters, so a call stands for one round of work and must not be repeated for the
// same message.
void ScriptedService::Respond(Task& task, const std::string& phase, const std::string& verification,
                              const std::string& text) {
  const std::string label = Label(task);
  Json content = Json::array();
  if (phase == "PLANNING") {
    const std::string plan = fmt::format(
        "# Plan: {}\n\n"
        "1. Read the milestone definition and its acceptance criteria.\n"
        "2. Implement the milestone in {}.\n"
        "3. Run the tests and fix whatever they find.\n"
        "4. Summarise the result for the LR Agent.\n",
        label, WorkFileName(task));
    content.push_back(
        TextBlock("I have read the milestone definition and the mission plan. "
                  "Submitting my plan for " +
                  label + "."));
    Json tool = Json::object();
    tool["type"] = "tool_use";
    // Tool calls have a counter of their own, separate from the message ids.
    tool["id"] = fmt::format("toolu-sim-{:04}", next_tool_use_++);
    tool["name"] = "submit_plan";
    tool["input"] = SortedObject({{"plan", plan}});
    content.push_back(std::move(tool));
  } else if (phase == "IMPLEMENTING") {
    const std::string done =
        WriteWorkFile(task, "implementation: written by simulated child session " + task.id);
    content.push_back(
        TextBlock(fmt::format("Implemented {}: {}. Ready for verification.", label, done)));
  } else if (phase == "VERIFYING" && verification == "test") {
    ++task.test_rounds;
    // Two counts are kept: test_rounds starts anew with each task, milestone_round runs on across
    // the tasks of a milestone. With "3:2", a first task's test of M3 fails as round 1, a second
    // task's first test fails as round 2, and the next one passes.
    const int milestone_round = ++milestone_test_rounds_[task.milestone_number];
    // The checks for a value above 0 keep an option left at 0 from matching unlabelled tasks,
    // whose milestone number is 0.
    const bool fails =
        (task.milestone_number == options_.fail_first_test && task.test_rounds == 1) ||
        (task.milestone_number == options_.fail_tests && options_.fail_tests > 0) ||
        (options_.fail_test_rounds_milestone > 0 &&
         task.milestone_number == options_.fail_test_rounds_milestone &&
         milestone_round <= options_.fail_test_rounds);
    if (fails) {
      content.push_back(TextBlock(fmt::format(
          "Ran the tests for {} (round {}): 3 passed, 1 failed.\n\n"
          "Failing: the empty-input case returns nothing instead of the documented fallback.\n\n"
          "RESULT: failed",
          label, task.test_rounds)));
    } else {
      content.push_back(TextBlock(
          fmt::format("Ran the tests for {} (round {}): 4 passed, 0 failed.\n\nRESULT: passed",
                      label, task.test_rounds)));
    }
  } else if (phase == "VERIFYING" && verification == "review" && options_.fail_review > 0 &&
             task.milestone_number == options_.fail_review &&
             ++milestone_review_rounds_[task.milestone_number] <= options_.fail_review_rounds) {
    // The condition above increments the count as its last operand, so the count moves only for
    // the milestone chosen to fail. With one failing round, the first review counts 1 and fails;
    // the second counts 2, misses this branch and passes in the next one.
    content.push_back(TextBlock(
        fmt::format("Reviewed the changes for {} (review round {}): 1 blocking finding.\n\n"
                    "Blocking: the error path leaks the open file handle.\n\n"
                    "RESULT: failed",
                    label, milestone_review_rounds_[task.milestone_number])));
  } else if (phase == "VERIFYING") {
    // Reached by reviews that are not set to fail and by the visual phase, so anything but
    // "review" gets the visual wording.
    const char* what =
        verification == "review" ? "Reviewed the changes for" : "Checked the visible result of";
    content.push_back(
        TextBlock(fmt::format("{} {}: no blocking findings.\n\nRESULT: passed", what, label)));
  } else if (phase == "FIXING") {
    // Counted before the file is written, so the line in the file and the message name the same
    // attempt, starting from the task's previous count plus one.
    ++task.fix_rounds;
    const std::string done = WriteWorkFile(
        task, fmt::format("fix {}: the empty-input case now returns the documented fallback",
                          task.fix_rounds));
    content.push_back(
        TextBlock(fmt::format("Fixed {} (fix attempt {}): {}. Ready for another test round.", label,
                              task.fix_rounds, done)));
  } else if (phase == "SUMMARIZING") {
    content.push_back(TextBlock(
        fmt::format("{} is complete; the work is in {} (test rounds: {}, fix rounds: {}).", label,
                    WorkFileName(task), task.test_rounds, task.fix_rounds)));
    // A second block in the same message carries the result as "key: value" lines. The status is
    // fixed and does not depend on how the last test round ended.
    content.push_back(
        TextBlock(fmt::format("<summary>\nstatus: completed\nmilestone: {}\nfiles: {}\n</summary>",
                              label, WorkFileName(task))));
  } else {
    // Also covers messages sent without a phase; the answer repeats the first line of the text,
    // cut to 80 characters.
    content.push_back(TextBlock("Understood: " + FirstLine(text, 80)));
  }
  AddMessage(task, "agent", std::move(content));
}

}  // namespace kestrom::sim
