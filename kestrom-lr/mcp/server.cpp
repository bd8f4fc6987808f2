/*
 * Serves the command tree as tools and mission resources to one client, as JSON-RPC messages of
 * one line each on two descriptors. A single thread polls the input, the stop pipe and the output
 * pipes of running commands. Feed cuts input into lines, HandleLine checks each message, and
 * CallTool or ReadResource starts a child through Start and puts a Call in calls_. ReadOutput
 * gathers what the child writes; once both pipes are closed, Tick collects the exit status and
 * CallResult or FinishRead makes the answer. Requests other than ping need initialize first;
 * answers may come out of order.
 */
#include "kestrom-lr/mcp/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/process.h"
#include "common/syscall.h"
#include "common/text.h"
#include "kestrom-lr/mcp/tools.h"
#include "kestrom-lr/version.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace kestrom::lr::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The version from which a tool's argument errors are tool results the model can read.
constexpr std::string_view kArgumentErrorsAsResults = "2025-11-25";

// Text of a tool result that is not the structured answer itself: the summary and warnings.
constexpr std::size_t kSummaryChars = 1000;
constexpr std::size_t kWarningChars = 4000;

constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// Calls running at once; a client that starts more is told to wait for one to end.
constexpr std::size_t kMaxRunningCalls = 32;

const char* const kInstructions =
    "Drives Kestrom LR missions. Call mission_next with the mission_id (or "
    "lr_agent_session_id): its answer says what to do next, and for a step to run it names "
    "the call in tool (name and arguments). Make that call; for a \"record\" step first put "
    "the verdict (passed or failed) the child's message reports in place of <passed|failed>; "
    "for \"write-plan\" write the two files it names, then make the call; for \"wait\" call "
    "mission_next again after retry_after_seconds. Listing tools answer in their brief form "
    "unless detail is true. Each mission this session works on has the read-only resources "
    "kestrom://mission/<id>/report.md, /status and /events.";

// A mission's resource: kestrom://mission/<id>/<kind>.
struct ResourceRef {
  std::string uri;
  std::string mission_id;
  std::string kind;  // report.md, status or events
};

constexpr std::string_view kResourcePrefix = "kestrom://mission/";
constexpr int kResourceNotFound = -32002;
constexpr int kInternalError = -32603;

struct ResourceKind {
  std::string_view kind;
  std::string_view mime_type;
  std::string_view title;
  std::string_view description;
};
// ParseResourceUri accepts just the kinds in this table, and the resource list and templates are
// made from it. A new row also needs its command in ResourceCommand and, if that prints no
// envelope, its own case in FinishRead.
constexpr ResourceKind kResourceKinds[] = {
    {"report.md", "text/markdown", "report",
     "The mission report for people, as Markdown (mission report --format markdown)"},
    {"status", "application/json", "status",
     "The mission and its milestones in brief (the data of mission status --brief --json)"},
    {"events", "application/json", "events",
     "The mission's event log, oldest first (the data of mission events --json)"},
};

const ResourceKind* FindResourceKind(std::string_view kind) {
  for (const ResourceKind& k : kResourceKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// The resource a URI names; nullopt for any other URI.
std::optional<ResourceRef> ParseResourceUri(std::string_view uri) {
  if (!StartsWith(uri, kResourcePrefix)) return std::nullopt;
  const std::string_view rest = uri.substr(kResourcePrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view id = rest.substr(0, slash);
  // The id goes on to a command line and into listed URIs, so it is held to letters, digits, _ and
  // -. The cast matters: std::isalnum is undefined for a negative char.
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!plain || FindResourceKind(rest.substr(slash + 1)) == nullptr) return std::nullopt;
  return ResourceRef{std::string(uri), std::string(id), std::string(rest.substr(slash + 1))};
}

// The command line that reads a resource.
std::vector<std::string> ResourceCommand(const ResourceRef& ref) {
  // Flag and value are one word, so an id that begins with a dash, which ParseResourceUri lets
  // through, cannot be taken for a flag of its own.
  const std::string mission = "--mission-id=" + ref.mission_id;
  if (ref.kind == "report.md") {
    return {"mission", "report", mission, "--format=markdown", "--output=-"};
  }
  if (ref.kind == "status") return {"mission", "status", mission, "--brief", "--json"};
  return {"mission", "events", mission, "--json"};
}

// One tool call or resource read whose command is running.
struct Call {
  Json id;
  std::string id_key;  // the id as JSON text, to find the call by
  const Tool* tool = nullptr;
  // Also the id of the command's process group; above 0 only until the exit status has been
  // collected.
  pid_t pid = -1;
  // Read ends of the command's stdout and stderr pipes; a negative value means the stream has
  // ended.
  int out_fd = -1;
  int err_fd = -1;
  std::string out;
  std::string err;
  bool out_over = false;  // more output than any answer may hold: the command was ended
  Clock::time_point started;
  Clock::time_point deadline;
  Json arguments;
  // Set only when the client asked for progress on this call; without it no notification is sent.
  std::optional<Json> progress_token;
  Clock::time_point next_progress;
  long long progress = 0;
  // The client withdrew the request: the command is killed and its Call removed with no answer.
  bool cancelled = false;
  // Set once, so the kill is not repeated on later rounds, and read when the answer is made.
  bool timed_out = false;
  std::string command_text;  // "kestrom-lr mission status", for messages
  // Set for a resources/read: the resource it reads.
  std::optional<ResourceRef> resource;
};

// Written to by the handler of the signals that stop the server, read by its poll: the server
// ends its calls' commands before it goes, instead of leaving them running on their own.
int g_stop_pipe[2] = {-1, -1};

// Runs as a signal handler, so it keeps to write, which is async-signal-safe, and restores errno
// for the code it interrupted. The byte's value has no meaning; that the pipe is readable is the
// message.
void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 0;
  (void)!write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

// Sets up the stop pipe once; a second call returns at the first test. When no pipe can be made
// the signals keep the handling they had, and Loop leaves the pipe out of its poll.
void CatchStopSignals() {
  if (g_stop_pipe[0] >= 0 || !MakeCloexecPipe(g_stop_pipe)) return;
  // Keeps the handler from blocking on a full pipe. A byte lost then does no harm, as the unread
  // ones already make the pipe readable.
  fcntl(g_stop_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Compact JSON text keeps types apart: the number 1 gives 1 and the string "1" keeps its quotes,
// so the two ids do not match each other.
std::string IdKey(const Json& id) { return EncodeCompact(id); }

bool ValidId(const Json& id) { return id.is_string() || id.is_number_integer(); }

// Ends the command of a call with everything it started; every command is crash-consistent,
// so whatever it left half done the next command completes or sets aside.
void KillCall(Call& call) {
  // The minus sign addresses the whole process group, which Start gives each command. The test is
  // essential: with pid 0 the signal would go to the server's own group, and with -1 to process 1.
  if (call.pid > 0) kill(-call.pid, SIGKILL);
}

// Waits until the command has ended, so it belongs after KillCall, as in Run; otherwise shutdown
// would last as long as the command. Clearing pid keeps a later KillCall from hitting a process
// that was given the same number.
void ReapCall(Call& call) {
  CloseFd(call.out_fd);
  CloseFd(call.err_fd);
  if (call.pid > 0) {
    int status = 0;
    RetryOnInterrupt([&] { return waitpid(call.pid, &status, 0); });
    call.pid = -1;
  }
}

// "a\n\nb\n" gives "a", "" and "b": empty lines inside are kept, but the final line break starts
// no further line. Empty text gives no lines.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Counts UTF-8 characters, not bytes. The ellipsis comes on top: "abcdef" cut to 3 gives "abc…",
// four characters.
std::string Cut(std::string_view text, std::size_t chars) {
  if (Utf8Count(text) <= chars) return std::string(text);
  return Utf8Prefix(text, chars) + "…";
}

Json TextContent(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json ErrorResult(std::string text) {
  return Json{{"content", Json::array({TextContent(std::move(text))})}, {"isError", true}};
}

// data with its members in ascending byte order of their keys again, after one was added.
Json SortedMembers(const Json& data) {
  std::map<std::string, Json> sorted;
  for (const auto& [key, value] : data.items()) sorted.emplace(key, value);
  Json out = Json::object();
  for (auto& [key, value] : sorted) out[key] = std::move(value);
  return out;
}

// One line a host that reads only text can act on: the scalar members, and the call to make
// next when the answer names one.
std::string Summary(const Tool& tool, const Json& data) {
  std::string compact = EncodeCompact(data);
  if (Utf8Count(compact) <= kSummaryChars) return compact;
  std::vector<std::string> parts;
  // Nested objects and arrays are passed over, and a string is cut at 160 characters so that one
  // long member cannot crowd out the others.
  for (const auto& [key, value] : data.items()) {
    if (value.is_string()) {
      parts.push_back(key + "=" + Cut(value.get_ref<const std::string&>(), 160));
    } else if (value.is_number() || value.is_boolean()) {
      parts.push_back(key + "=" + EncodeCompact(value));
    }
  }
  std::string text =
      fmt::format("{}: {} characters of structured content", tool.name, Utf8Count(compact));
  if (!parts.empty()) text += "; " + Join(parts, ", ");
  // Relies on AddToolCall having run. It sets tool to null when no tool matches the command, and
  // then no next call is named.
  if (const auto found = data.find("tool"); found != data.end() && found->is_object()) {
    text += "; next call: " + EncodeCompact(*found);
  }
  return Cut(text, kSummaryChars);
}

// How to ask a tool for less: its brief form, or its optional arguments.
std::string NarrowerCall(const Tool& tool, const Json& arguments) {
  if (tool.brief_by_default && arguments.is_object() && arguments.value("detail", false)) {
    return fmt::format("call {} without detail for its brief form", tool.name);
  }
  std::vector<std::string> filters;
  // tool is const, so this lookup needs the member to be there: a schema must have properties,
  // even if empty.
  const Json& properties = tool.input_schema["properties"];
  const Json empty = Json::array();
  const Json& required =
      tool.input_schema.contains("required") ? tool.input_schema["required"] : empty;
  for (const auto& [name, schema] : properties.items()) {
    // Booleans and required arguments are left out of the advice. With a required mission_id, an
    // integer limit and the boolean detail, it names limit alone.
    if (name == kDetailArgument || schema.value("type", "") == "boolean") continue;
    if (std::find(required.begin(), required.end(), Json(name)) != required.end()) continue;
    filters.push_back(name);
  }
  if (filters.empty()) {
    return "this tool has no narrower form; the bound is kestrom-lr mcp --max-answer-chars";
  }
  return fmt::format("call {} again narrowed with {}", tool.name, Join(filters, ", "));
}

// One session with one client. Calls enter calls_ in CallTool and ReadResource and leave it in
// Tick, or in Run at the end; in between each Call stays at one address, as the vector holds
// pointers. A failed write of an answer comes back through the handlers to Loop and ends the
// session.
class Server {
 public:
  // root is kept by reference and must outlive the server. The tools are built once here, and
  // Call::tool points into that vector, so it must not change afterwards.
  Server(const cli::Command& root, const ServerOptions& options, int in_fd, int out_fd)
      : root_(root), options_(options), in_fd_(in_fd), out_fd_(out_fd), tools_(BuildTools(root)) {}

  // However Loop ends, by end of input, a stop signal or an error, the commands do not outlive it:
  // each is killed, then waited for, and calls still open get no answer.
  Result<void> Run() {
    auto served = Loop();
    for (auto& call : calls_) {
      KillCall(*call);
      ReapCall(*call);
    }
    calls_.clear();
    return served;
  }

 private:
  Result<void> Loop() {
    std::vector<char> buffer(kReadChunk);
    while (input_open_) {
      std::vector<pollfd> fds;
      fds.push_back({in_fd_, POLLIN, 0});
      if (g_stop_pipe[0] >= 0) fds.push_back({g_stop_pipe[0], POLLIN, 0});
      for (const auto& call : calls_) {
        if (call->out_fd >= 0) fds.push_back({call->out_fd, POLLIN, 0});
        if (call->err_fd >= 0) fds.push_back({call->err_fd, POLLIN, 0});
      }
      // PollTimeoutMs is called inside the lambda so that a poll repeated after a signal waits
      // just for the time that remains.
      const int ready =
          RetryOnInterrupt([&] { return poll(fds.data(), fds.size(), PollTimeoutMs()); });
      if (ready < 0) return Failf("poll: {}", std::strerror(errno));

      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == g_stop_pipe[0]) return {};  // stopped: the calls end with the server
        if (p.fd == in_fd_) {
          const ssize_t n =
              RetryOnInterrupt([&] { return read(in_fd_, buffer.data(), buffer.size()); });
          if (n <= 0) {
            input_open_ = false;  // the client is gone: its calls end with it
            // A last message without a line break is still handled. A call it starts is ended by
            // Run straight away, but a ping, for example, gets its answer.
            if (!pending_.empty() && !discarding_) {
              std::string last = std::move(pending_);
              pending_.clear();
              KESTROM_TRY(HandleLine(last));
            }
            return {};
          }
          KESTROM_TRY(Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
          continue;
        }
        for (auto& call : calls_) {
          if (p.fd == call->out_fd) ReadOutput(*call, call->out_fd, call->out, buffer);
          if (p.fd == call->err_fd) ReadOutput(*call, call->err_fd, call->err, buffer);
        }
      }
      KESTROM_TRY(Tick());
    }
    return {};
  }

  // How long Loop may sleep: without calls for ever (-1), else until the nearest deadline or
  // progress time.
  int PollTimeoutMs() const {
    if (calls_.empty()) return -1;
    auto next = Clock::time_point::max();
    for (const auto& call : calls_) {
      next = std::min(next, call->deadline);
      if (call->progress_token) next = std::min(next, call->next_progress);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // The cast drops fractions of a millisecond, so 1 is added: with 0.4 ms left poll waits 1 ms,
    // where 0 would make it spin until the time came. A time well past gives 0.
    return static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, INT_MAX));
  }

  // fd and into must be matching members of call: closing fd tells Tick that the stream is over,
  // and the address of into tells stdout from stderr below.
  void ReadOutput(Call& call, int& fd, std::string& into, std::vector<char>& buffer) {
    const ssize_t n = RetryOnInterrupt([&] { return read(fd, buffer.data(), buffer.size()); });
    if (n <= 0) {
      CloseFd(fd);
      return;
    }
    // An answer over the bound is refused anyway: keep no more than shows how large it was.
    if (into.size() + static_cast<std::size_t>(n) > OutputCap()) {
      // Only stdout over the cap ends the command. Stderr over it loses the chunk but is read on,
      // so the command does not block on a full pipe.
      if (&into == &call.out && !call.out_over) {
        call.out_over = true;
        KillCall(call);
      }
      return;
    }
    into.append(buffer.data(), static_cast<std::size_t>(n));
  }

  // In bytes, while the bound is in characters, hence well above it: a bound of 100000 gives
  // 800000 + 1048576 = 1848576. The exact check on characters comes later, in CallResult and
  // FinishRead.
  std::size_t OutputCap() const { return options_.max_answer_chars * 8 + (std::size_t{1} << 20); }

  // Time-outs, progress and finished calls.
  Result<void> Tick() {
    const auto now = Clock::now();
    for (auto& call : calls_) {
      if (!call->timed_out && now >= call->deadline) {
        call->timed_out = true;
        KillCall(*call);
      }
      if (call->progress_token && !call->cancelled && now >= call->next_progress) {
        call->progress =
            std::chrono::duration_cast<std::chrono::seconds>(now - call->started).count();
        // Counted from now, not from the time that was due, so a late round sends one notification
        // and not a burst.
        call->next_progress = now + std::chrono::milliseconds(options_.progress_interval_ms);
        KESTROM_TRY(Send(Json{{"jsonrpc", "2.0"},
                              {"method", "notifications/progress"},
                              {"params",
                               {{"progressToken", *call->progress_token},
                                {"progress", call->progress},
                                {"message", fmt::format("{} still running after {} s",
                                                        call->command_text, call->progress)}}}}));
      }
    }
    // i moves on only past a call that stays; after an erase the next call has taken its place.
    for (std::size_t i = 0; i < calls_.size();) {
      Call& call = *calls_[i];
      if (call.out_fd >= 0 || call.err_fd >= 0) {
        ++i;
        continue;
      }
      int status = 0;
      RetryOnInterrupt([&] { return waitpid(call.pid, &status, 0); });
      call.pid = -1;
      std::unique_ptr<Call> done = std::move(calls_[i]);
      calls_.erase(calls_.begin() + static_cast<std::ptrdiff_t>(i));
      if (done->cancelled) continue;
      if (done->resource) {
        KESTROM_TRY(FinishRead(*done, status));
      } else {
        Json result = CallResult(*done, status);
        // Has to precede SendResult, which is given the result by move; so a list_changed
        // notification goes out ahead of the answer it stems from.
        NoteMissions(*done, result);
        KESTROM_TRY(SendResult(done->id, std::move(result)));
      }
    }
    return {};
  }

  // Climbs from the command to the root, whose own name is left out, then reverses: "next",
  // "mission" becomes "mission", "next".
  static std::vector<std::string> CommandWords(const Tool& tool) {
    std::vector<std::string> words;
    for (const cli::Command* c = tool.command; c->parent() != nullptr; c = c->parent()) {
      words.push_back(c->name());
    }
    std::reverse(words.begin(), words.end());
    return words;
  }

  // Takes input in whatever pieces read gives. Text without a line break waits in pending_ for the
  // next call; a piece with several lines is handled line by line, in order.
  Result<void> Feed(std::string_view data) {
    while (!data.empty()) {
      const std::size_t newline = data.find('\n');
      const std::string_view part = data.substr(0, newline);
      if (!discarding_) {
        // With a limit of 10, 8 bytes pending and a part of 5 make 13: the line is dropped and
        // answered once, with a null id as its own was never parsed. The rest is skipped up to the
        // next line break.
        if (pending_.size() + part.size() > options_.max_line_bytes) {
          pending_.clear();
          discarding_ = true;
          KESTROM_TRY(SendError(nullptr, kParseError,
                                fmt::format("Parse error: message line over {} bytes; it is "
                                            "discarded",
                                            options_.max_line_bytes)));
        } else {
          pending_.append(part);
        }
      }
      if (newline == std::string_view::npos) break;
      data.remove_prefix(newline + 1);
      if (discarding_) {
        discarding_ = false;
        continue;
      }
      std::string line = std::move(pending_);
      // A moved-from string has unspecified content, so it is cleared before the next line is
      // appended.
      pending_.clear();
      KESTROM_TRY(HandleLine(line));
    }
    return {};
  }

  // Checks a message from the outside in and answers the first fault with an error. The id is
  // echoed only once it is known to be valid; before that errors carry null. An error returned
  // from here means a failed write, not a bad message.
  Result<void> HandleLine(std::string_view line) {
    if (TrimSpace(line).empty()) return {};
    auto message = DecodeFromPeer(line);
    if (!message) {
      return SendError(nullptr, kParseError, "Parse error: " + message.error().message());
    }
    if (message->is_array()) {
      return SendError(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
    }
    if (!message->is_object()) {
      return SendError(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");
    }
    const Json& msg = *message;
    const auto method = msg.find("method");
    const auto id = msg.find("id");
    if (method == msg.end()) {
      // A response: this server asks nothing, so there is nothing to match it with.
      if (msg.contains("result") || msg.contains("error")) return {};
      return SendError(id != msg.end() && ValidId(*id) ? *id : Json(nullptr), kInvalidRequest,
                       "Invalid Request: no method");
    }
    // No id makes it a notification, which JSON-RPC does not answer, not even when it is
    // malformed.
    if (id == msg.end()) {
      if (method->is_string()) HandleNotification(method->get<std::string>(), msg);
      return {};
    }
    if (!ValidId(*id)) {
      return SendError(nullptr, kInvalidRequest,
                       "Invalid Request: id must be a string or an integer");
    }
    if (const Json version = msg.value("jsonrpc", Json());
        !version.is_string() || version.get_ref<const std::string&>() != "2.0") {
      return SendError(*id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    if (!method->is_string()) {
      return SendError(*id, kInvalidRequest, "Invalid Request: method must be a string");
    }
    const Json params = msg.value("params", Json());
    if (!params.is_null() && !params.is_object()) {
      return SendError(*id, kInvalidParams, "Invalid params: params must be an object");
    }
    const std::string key = IdKey(*id);
    // Cancelled calls count too until Tick removes them. The test covers every method, so even a
    // ping may not reuse the id of a running call.
    if (std::any_of(calls_.begin(), calls_.end(),
                    [&](const auto& call) { return call->id_key == key; })) {
      return SendError(*id, kInvalidRequest,
                       fmt::format("Invalid Request: id {} is in use by a tool call still "
                                   "running",
                                   key));
    }
    const std::string& name = method->get_ref<const std::string&>();
    if ((name == "tools/call" || name == "resources/read") && calls_.size() >= kMaxRunningCalls) {
      return SendError(*id, kInvalidRequest,
                       fmt::format("Invalid Request: {} calls are running, the most this server "
                                   "runs at once; send this one again when one has ended",
                                   calls_.size()));
    }
    return HandleRequest(*id, name, params);
  }

  // Just cancellation has an effect. An id that matches no running call is ignored, since the
  // answer may have crossed the notification on its way. The Call stays in calls_ until its pipes
  // close, then Tick drops it unanswered.
  void HandleNotification(const std::string& method, const Json& msg) {
    if (method != "notifications/cancelled") return;
    const Json params = msg.value("params", Json::object());
    if (!params.is_object() || !params.contains("requestId")) return;
    const std::string key = IdKey(params["requestId"]);
    for (auto& call : calls_) {
      if (call->id_key == key && !call->cancelled) {
        call->cancelled = true;
        KillCall(*call);
      }
    }
  }

  Result<void> HandleRequest(const Json& id, const std::string& method, const Json& params) {
    if (method == "ping") return SendResult(id, Json::object());
    if (method == "initialize") return Initialize(id, params);
    // ping and initialize are handled above because they are allowed on a fresh session; what
    // follows needs the negotiated version.
    if (version_.empty()) {
      return SendError(id, kInvalidRequest,
                       fmt::format("Invalid Request: {} before initialize; the first request "
                                   "must be initialize",
                                   method));
    }
    if (method == "tools/list") {
      Json tools = Json::array();
      for (const Tool& tool : tools_) tools.push_back(ToolJson(tool));
      return SendResult(id, Json{{"tools", std::move(tools)}});
    }
    if (method == "tools/call") return CallTool(id, params);
    if (method == "resources/list") return SendResult(id, ResourceList());
    if (method == "resources/templates/list") return SendResult(id, ResourceTemplates());
    if (method == "resources/read") return ReadResource(id, params);
    return SendError(id, kMethodNotFound, "Method not found: " + method);
  }

  // Can succeed once per session. A refused attempt leaves version_ empty, so the client can try
  // again.
  Result<void> Initialize(const Json& id, const Json& params) {
    if (!version_.empty()) {
      return SendError(id, kInvalidRequest, "Invalid Request: initialize was already received");
    }
    const Json version = params.is_object() ? params.value("protocolVersion", Json()) : Json();
    if (!version.is_string()) {
      return SendError(id, kInvalidParams,
                       "Invalid params: protocolVersion must be a string naming a version",
                       Json{{"argument", "protocolVersion"}});
    }
    const auto& supported = SupportedProtocolVersions();
    const std::string wanted = version.get<std::string>();
    // A version this server does not know is no error: it offers the first of its own and leaves
    // it to the client to go on or not. The supported list must therefore not be empty.
    version_ = std::find(supported.begin(), supported.end(), wanted) != supported.end()
                   ? wanted
                   : supported.front();
    return SendResult(
        id, Json{{"protocolVersion", version_},
                 {"capabilities",
                  {{"tools", {{"listChanged", false}}},
                   {"resources", {{"subscribe", false}, {"listChanged", true}}}}},
                 {"serverInfo",
                  {{"name", root_.name()}, {"title", "Kestrom LR"}, {"version", VersionText()}}},
                 {"instructions", kInstructions}});
  }

  // Versions are written year-month-day with fixed width, so comparing them as text compares them
  // in time. Older ones get a protocol error with the argument's name in data.
  Result<void> ArgumentFailure(const Json& id, const ArgumentError& error) {
    if (version_ >= kArgumentErrorsAsResults) return SendResult(id, ErrorResult(error.message));
    return SendError(id, kInvalidParams, "Invalid params: " + error.message,
                     Json{{"argument", error.argument}});
  }

  // Starts the tool's command and returns without waiting; Tick sends the answer later. Bad
  // arguments and a failed start are answered at once and leave nothing in calls_.
  Result<void> CallTool(const Json& id, const Json& params) {
    const Json name = params.is_object() ? params.value("name", Json()) : Json();
    if (!name.is_string()) {
      return SendError(id, kInvalidParams, "Invalid params: name must be the tool's name",
                       Json{{"argument", "name"}});
    }
    const std::string& wanted = name.get_ref<const std::string&>();
    const auto tool =
        std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == wanted; });
    if (tool == tools_.end()) {
      return SendError(id, kInvalidParams, "Invalid params: unknown tool " + Quote(wanted),
                       Json{{"argument", "name"}});
    }
    const Json arguments = params.value("arguments", Json());
    auto argv = CommandLine(*tool, arguments);
    if (!argv) return ArgumentFailure(id, argv.error());

    auto call = std::make_unique<Call>();
    call->id = id;
    call->id_key = IdKey(id);
    call->tool = &*tool;
    call->started = Clock::now();
    call->deadline = call->started + std::chrono::seconds(options_.call_timeout_seconds);
    call->next_progress = call->started + std::chrono::milliseconds(options_.progress_interval_ms);
    if (const auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
      if (const auto token = meta->find("progressToken"); token != meta->end() && ValidId(*token)) {
        call->progress_token = *token;
      }
    }
    call->arguments = arguments;
    call->command_text = "kestrom-lr " + Join(CommandWords(*tool), " ");
    if (auto started = Start(*call, *argv); !started) {
      return SendResult(id, ErrorResult(started.error().message()));
    }
    calls_.push_back(std::move(call));
    return {};
  }

  // The missions this session has worked on, whose resources resources/list names: those a
  // successful call named in its arguments or its answer.
  void NoteMissions(const Call& call, const Json& result) {
    // A failed call may have named a mission that does not exist, so it adds none.
    if (result.value("isError", false)) return;
    std::vector<Json> named = {
        call.arguments.is_object() ? call.arguments.value("mission_id", Json()) : Json()};
    if (const auto data = result.find("structuredContent"); data != result.end()) {
      named.push_back(data->value("mission_id", Json()));
      if (const auto mission = data->find("mission");
          mission != data->end() && mission->is_object()) {
        named.push_back(mission->value("mission_id", Json()));
      }
    }
    bool added = false;
    for (const Json& id : named) {
      if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
      const std::string& text = id.get_ref<const std::string&>();
      if (std::find(missions_.begin(), missions_.end(), text) != missions_.end()) continue;
      // Tests the id with the same parser resources/read uses, so that each URI listed later is
      // one it accepts; another kind would do as well as status.
      if (!ParseResourceUri(std::string(kResourcePrefix) + text + "/status")) continue;
      missions_.push_back(text);
      added = true;
    }
    if (added) {
      // Best effort: a failed write shows up on the next answer.
      (void)Send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/resources/list_changed"}});
    }
  }

  Json ResourceList() const {
    Json resources = Json::array();
    for (const std::string& mission : missions_) {
      for (const ResourceKind& kind : kResourceKinds) {
        resources.push_back({{"uri", fmt::format("{}{}/{}", kResourcePrefix, mission, kind.kind)},
                             {"name", fmt::format("{}/{}", mission, kind.kind)},
                             {"title", fmt::format("{} {}", mission, kind.title)},
                             {"description", std::string(kind.description)},
                             {"mimeType", std::string(kind.mime_type)}});
      }
    }
    return Json{{"resources", std::move(resources)}};
  }

  static Json ResourceTemplates() {
    Json templates = Json::array();
    for (const ResourceKind& kind : kResourceKinds) {
      templates.push_back(
          {{"uriTemplate", fmt::format("{}{{mission_id}}/{}", kResourcePrefix, kind.kind)},
           {"name", fmt::format("mission {}", kind.title)},
           {"description", std::string(kind.description)},
           {"mimeType", std::string(kind.mime_type)}});
    }
    return Json{{"resourceTemplates", std::move(templates)}};
  }

  // Works like CallTool, but failures are answered as protocol errors instead of results marked
  // isError, and no progress token is taken.
  Result<void> ReadResource(const Json& id, const Json& params) {
    const Json uri = params.is_object() ? params.value("uri", Json()) : Json();
    if (!uri.is_string()) {
      return SendError(id, kInvalidParams, "Invalid params: uri must be a resource's URI",
                       Json{{"argument", "uri"}});
    }
    auto ref = ParseResourceUri(uri.get_ref<const std::string&>());
    if (!ref) {
      return SendError(id, kResourceNotFound,
                       fmt::format("Resource not found: {} (this server has {}<mission "
                                   "id>/report.md, /status and /events)",
                                   uri.get<std::string>(), kResourcePrefix),
                       Json{{"uri", uri}});
    }
    auto call = std::make_unique<Call>();
    call->id = id;
    call->id_key = IdKey(id);
    call->started = Clock::now();
    call->deadline = call->started + std::chrono::seconds(options_.call_timeout_seconds);
    call->next_progress = Clock::time_point::max();
    const std::vector<std::string> argv = ResourceCommand(*ref);
    call->command_text = "kestrom-lr " + argv[0] + " " + argv[1];
    call->resource = std::move(ref);
    if (auto started = Start(*call, argv); !started) {
      return SendError(id, kInternalError, started.error().message());
    }
    calls_.push_back(std::move(call));
    return {};
  }

  // The order of the tests counts: time-out, size, empty text. An oversized read also leaves text
  // empty, so testing for emptiness first would report it as unreadable.
  Result<void> FinishRead(const Call& call, int status) {
    const ResourceRef& ref = *call.resource;
    const Json data = Json{{"uri", ref.uri}};
    if (call.timed_out) {
      return SendError(call.id, kInternalError,
                       fmt::format("{} did not finish within {} s and was ended", call.command_text,
                                   options_.call_timeout_seconds),
                       data);
    }
    std::string text;
    std::string failure;
    // The report is plain text, so success shows in the exit status. The other kinds print an
    // envelope, whose success member decides, whatever the exit status.
    if (ref.kind == "report.md") {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !call.out_over) {
        text = call.out;
      }
    } else if (!call.out_over) {
      auto envelope = DecodeFromPeer(call.out);
      if (envelope && envelope->is_object() && envelope->value("success", false)) {
        text = EncodeCompact(envelope->value("data", Json()));
      } else if (envelope && envelope->is_object() && envelope->contains("error")) {
        failure = EncodeCompact((*envelope)["error"]);
      }
    }
    const std::size_t size = call.out_over ? call.out.size() : Utf8Count(text);
    if (call.out_over || size > options_.max_answer_chars) {
      return SendError(
          call.id, kInvalidParams,
          fmt::format("{} is {}{} characters, over the bound of {}; call "
                      "mission_status or mission_events, narrowed, instead",
                      ref.uri, call.out_over ? "more than " : "", size, options_.max_answer_chars),
          data);
    }
    if (text.empty()) {
      if (failure.empty()) {
        for (const std::string& line : Lines(call.err)) {
          if (StartsWith(line, "Error: ")) {
            // 7 is the length of "Error: "; the prefix is dropped because the message below has
            // its own lead.
            failure = line.substr(7);
            break;
          }
        }
      }
      return SendError(call.id, kResourceNotFound,
                       fmt::format("Resource not readable: {}: {}", ref.uri,
                                   failure.empty() ? "the command failed" : failure),
                       data);
    }
    const ResourceKind* kind = FindResourceKind(ref.kind);
    return SendResult(call.id,
                      Json{{"contents", Json::array({{{"uri", ref.uri},
                                                      {"mimeType", std::string(kind->mime_type)},
                                                      {"text", std::move(text)}}})}});
  }

  // Starts options_.program with args and fills pid and both pipe ends of call, all or none. The
  // caller then has to put call in calls_, or nobody reads the pipes or collects the exit status.
  Result<void> Start(Call& call, const std::vector<std::string>& args) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (!MakeCloexecPipe(out) || !MakeCloexecPipe(err)) {
      const int code = errno;
      CloseFd(out[0]);
      CloseFd(out[1]);
      return Failf("start {}: pipe: {}", options_.program, std::strerror(code));
    }
    // Its own process group, so that ending a call ends what the command started too; SIGPIPE
    // back at its default, which this server ignores.
    StartOptions start;
    // Stdin is the null device so that a command cannot swallow the client's messages; stdout is a
    // pipe so that its text cannot land between the server's own.
    start.fds = {ChildFd::DevNull(0), ChildFd::From(out[1], 1), ChildFd::From(err[1], 2)};
    start.own_process_group = true;
    const auto started = StartChild(options_.program, args, start);
    // The parent must give up the write ends, or read would never report end of file and the call
    // would never count as finished.
    CloseFd(out[1]);
    CloseFd(err[1]);
    if (!started) {
      CloseFd(out[0]);
      CloseFd(err[0]);
      return Failf("start {}: {}", options_.program, std::strerror(started.error().errnum));
    }
    const pid_t pid = *started;
    call.pid = pid;
    call.out_fd = out[0];
    call.err_fd = err[0];
    return {};
  }

  // Time-out and overflow are tested first, since the output is then incomplete. Otherwise the
  // envelope on stdout decides; the exit status and the error text on stderr explain a failure
  // only when there is no usable envelope.
  Json CallResult(const Call& call, int status) {
    const Tool& tool = *call.tool;
    const std::string command = "kestrom-lr " + Join(CommandWords(tool), " ");
    if (call.timed_out) {
      return ErrorResult(fmt::format(
          "{} did not finish within {} s and was ended; what it left half done the next "
          "command completes or sets aside",
          command, options_.call_timeout_seconds));
    }
    if (call.out_over) return TooLarge(call, call.out.size());

    std::vector<std::string> warnings;
    std::string error_line;
    // Warnings keep their prefix and go out with success and failure alike; of the error lines
    // just the first is kept, without its prefix.
    for (const std::string& line : Lines(call.err)) {
      if (StartsWith(line, "Warning: ")) {
        warnings.push_back(line);
      } else if (error_line.empty() && StartsWith(line, "Error: ")) {
        error_line = line.substr(7);
      }
    }
    std::string warning_text = Cut(Join(warnings, "\n"), kWarningChars);

    Json result;
    auto envelope = DecodeFromPeer(call.out);
    if (envelope && envelope->is_object() && envelope->contains("success") &&
        (*envelope)["success"].is_boolean()) {
      if ((*envelope)["success"].get<bool>()) {
        // On a non-const object [] adds a missing member as null, so a success without data comes
        // out as {"value": null}.
        const Json& data = (*envelope)["data"];
        // structuredContent has to be an object, so a list such as [1,2] is wrapped as {"value":
        // [1,2]}.
        Json structured = data.is_object() ? data : Json{{"value", data}};
        // Has to run before Summary, which names the next call from the tool member added here.
        AddToolCall(structured);
        Json content = Json::array({TextContent(Summary(tool, structured))});
        if (!warning_text.empty()) content.push_back(TextContent(warning_text));
        result =
            Json{{"content", std::move(content)}, {"structuredContent", std::move(structured)}};
      } else {
        const Json error = envelope->value("error", Json::object());
        std::string text =
            fmt::format("{} refused: {}: {}", command,
                        error.is_object() && error.value("code", Json()).is_string()
                            ? error["code"].get<std::string>()
                            : "ERROR",
                        error.is_object() && error.value("message", Json()).is_string()
                            ? error["message"].get<std::string>()
                            : "no message");
        if (error.is_object() && error.contains("details") && !error["details"].is_null()) {
          text += "\ndetails: " + EncodeCompact(error["details"]);
        }
        result = ErrorResult(std::move(text));
        if (!warning_text.empty()) result["content"].push_back(TextContent(warning_text));
      }
    } else {
      std::string how = WIFEXITED(status)     ? fmt::format("exit status {}", WEXITSTATUS(status))
                        : WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                              : "unknown status";
      if (error_line.empty()) {
        const auto lines = Lines(call.err);
        // Searched from the end: without an "Error: " line, the last line that is not blank stands
        // in for it.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
          if (!TrimSpace(*it).empty()) {
            error_line = *it;
            break;
          }
        }
      }
      if (error_line.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        error_line = "its output was not a JSON envelope";
      }
      result = ErrorResult(fmt::format("{} failed ({}): {}", command, how,
                                       error_line.empty() ? "no error text" : error_line));
      if (!warning_text.empty()) result["content"].push_back(TextContent(warning_text));
    }
    // Measured on the encoded result, so the summary, the warnings and the JSON quoting count too,
    // not only the data.
    const std::size_t size = Utf8Count(EncodeCompact(result));
    if (size > options_.max_answer_chars) return TooLarge(call, size);
    return result;
  }

  // Replaces the answer altogether instead of cutting it, as cut JSON could not be parsed. When
  // the output was cut off, size is the bytes kept, and "more than" marks it as a lower bound.
  Json TooLarge(const Call& call, std::size_t size) {
    const std::string more = call.out_over ? "more than " : "";
    return ErrorResult(fmt::format("the answer of {} is {}{} characters, over the bound of {}; {}",
                                   call.tool->name, more, size, options_.max_answer_chars,
                                   NarrowerCall(*call.tool, call.arguments)));
  }

  // A step given as a command line (`mission next`'s "command") is also given as the call of
  // this server that makes it.
  void AddToolCall(Json& data) {
    const auto command = data.find("command");
    if (command == data.end() || !command->is_array() || data.contains("tool")) return;
    std::vector<std::string> argv;
    for (const Json& word : *command) {
      if (!word.is_string()) return;
      argv.push_back(word.get<std::string>());
    }
    auto call = ToolCallFor(tools_, root_, argv);
    // null tells the client that no tool makes this step. From here the command iterator must not
    // be used, as adding a member may invalidate it.
    data["tool"] = call ? *call : Json(nullptr);
    data = SortedMembers(data);
  }

  Result<void> SendResult(const Json& id, Json result) {
    return Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }

  Result<void> SendError(const Json& id, int code, std::string message,
                         std::optional<Json> data = std::nullopt) {
    Json error = {{"code", code}, {"message", std::move(message)}};
    if (data) error["data"] = std::move(*data);
    return Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
  }

  // The line break is what ends a message for the client. write may take just part of the line, so
  // the loop goes on from written; on a blocking descriptor it waits while the client does not
  // read.
  Result<void> Send(const Json& message) {
    const std::string line = EncodeCompact(message) + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = RetryOnInterrupt(
          [&] { return write(out_fd_, line.data() + written, line.size() - written); });
      if (n < 0) return Failf("write stdout: {}", std::strerror(errno));
      written += static_cast<std::size_t>(n);
    }
    return {};
  }

  const cli::Command& root_;
  ServerOptions options_;
  int in_fd_;
  int out_fd_;
  std::vector<Tool> tools_;
  std::string version_;  // negotiated; empty until initialize
  std::vector<std::unique_ptr<Call>> calls_;
  std::vector<std::string> missions_;  // of this session, in the order first named
  std::string pending_;                // the line being read
  // True from the moment a line proves too long until its line break.
  bool discarding_ = false;
  bool input_open_ = true;
};

// With --list-tools it prints and returns before the server's options are checked. Otherwise it
// returns when the session ends.
Result<void> RunMcp(const cli::Invocation& invocation) {
  const cli::FlagValues& flags = invocation.flags;
  const cli::Command& root = invocation.command.Root();
  if (flags.Bool("list-tools")) {
    const auto tools = BuildTools(root);
    if (flags.Bool("json")) {
      Json list = Json::array();
      for (const Tool& tool : tools) list.push_back(ToolJson(tool));
      invocation.out << EncodeIndent(Json{{"tools", std::move(list)}}) << "\n";
    } else {
      invocation.out << ToolTable(tools);
    }
    return {};
  }
  ServerOptions options;
  options.call_timeout_seconds = flags.Int("timeout");
  if (options.call_timeout_seconds <= 0) return Fail("--timeout must be a positive number");
  const long long max_chars = flags.Int("max-answer-chars");
  if (max_chars < 1000) return Fail("--max-answer-chars must be at least 1000");
  options.max_answer_chars = static_cast<std::size_t>(max_chars);
  KESTROM_TRY_ASSIGN_WRAP(auto program, SelfExecutable(root.name()), "find this program");
  options.program = std::move(program);
  // A client that goes away makes writes fail with EPIPE instead of killing the server.
  signal(SIGPIPE, SIG_IGN);
  // From here the stop signals no longer end the process by themselves; they wake Loop, which must
  // be running to act on them.
  CatchStopSignals();
  // Serve writes to descriptor 1 directly, so text still buffered in the stream would otherwise
  // come out among the messages.
  invocation.out.flush();
  return Serve(root, options, 0, 1);
}

}  // namespace

// Asks the system for the path of the running program, so that calls run this same binary. If that
// fails fallback is used: as it stands when it holds a slash, else searched for in PATH.
Result<std::string> SelfExecutable(const std::string& fallback) {
#ifdef __linux__
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  if (n > 0) return std::string(path, static_cast<std::size_t>(n));
#elif defined(__APPLE__)
  char path[PATH_MAX];
  uint32_t size = sizeof(path);
  if (_NSGetExecutablePath(path, &size) == 0) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr) return std::string(resolved);
  }
#endif
  if (fallback.find('/') != std::string::npos) return fallback;
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    // An empty PATH entry stands for the current directory: "/usr/bin::/opt" is tried as /usr/bin,
    // . and /opt.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + fallback;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Failf("{} is not in PATH", fallback);
}

// Blocks until the session ends. Both descriptors stay open and remain the caller's.
Result<void> Serve(const cli::Command& root, const ServerOptions& options, int in_fd, int out_fd) {
  Server server(root, options, in_fd, out_fd);
  return server.Run();
}

// RunMcp reads the flags by the names given here and checks their ranges itself, so a renamed or
// added flag needs a change in both places.
void AddMcpCommand(cli::Command& root) {
  root.Add("mcp", "Serve the mission tools over the Model Context Protocol on stdin/stdout",
           "Runs a Model Context Protocol server on standard input and output (one JSON-RPC\n"
           "message per line), for agent hosts that call tools instead of a shell. Each\n"
           "mission, milestone, gate and message command is a tool named after its path\n"
           "(mission_next, milestone_transition, ...) with an input schema made from its\n"
           "flags; a call runs the command as a child of this program with --json and\n"
           "answers with the envelope's data. Tools with a brief form give it unless\n"
           "\"detail\" is true, and no answer is larger than --max-answer-chars. Diagnostics\n"
           "go to standard error; the server ends with status 0 when its input ends.\n"
           "\n"
           "Host configuration: command \"kestrom-lr\", args [\"mcp\"].")
      .SetPositionals(cli::Positionals::kRefuse)
      .Int("timeout", 600, "Seconds a tool call may run before its command is ended")
      .Int("max-answer-chars", 100000,
           "Largest tool answer in characters; a larger one is refused with the narrower call")
      .Bool("list-tools", false, "Print the tools as a Markdown table (with --json: as JSON)")
      .Bool("json", false, "With --list-tools: the tools/list answer as JSON")
      .RunAction(RunMcp);
}

}  // namespace kestrom::lr::mcp
