#include "common/task_protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/fileio.h"
#include "common/text.h"

extern char** environ;

namespace kestrom::task {
namespace {

std::string KindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Result<void> ReadString(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Failf("cannot decode {} as string for key \"{}\"", KindName(*v), key);
  *out = v->get<std::string>();
  return {};
}

Result<void> ReadInt(const Json& obj, std::string_view key, int* out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT_MAX)) {
      return Failf("value {} for key \"{}\" is out of range", u, key);
    }
    *out = static_cast<int>(u);
    return {};
  }
  if (v->is_number_integer()) {
    auto i = v->get<long long>();
    if (i < INT_MIN || i > INT_MAX) return Failf("value {} for key \"{}\" is out of range", i, key);
    *out = static_cast<int>(i);
    return {};
  }
  if (v->is_number()) return Failf("cannot decode a non-integral number for key \"{}\"", key);
  return Failf("cannot decode {} as integer for key \"{}\"", KindName(*v), key);
}

// Decodes text into an object, or null. Anything else fails.
Result<Json> DecodeObject(std::string_view text, std::string_view what) {
  auto doc = Decode(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return Failf("cannot decode {} as {}", KindName(*doc), what);
  }
  return doc;
}

std::string ParentDir(const std::string& dir) {
  auto slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------

Json ToJson(const TaskCliRequest& request) {
  Json j = Json::object();
  j["type"] = request.Type;
  j["requestId"] = request.RequestID;
  j["argv"] = Json::array();
  for (const auto& a : request.Argv) j["argv"].push_back(a);
  if (!request.Cwd.empty()) j["cwd"] = request.Cwd;
  if (!request.Env.empty()) {
    Json env = Json::object();
    for (const auto& [name, value] : request.Env) env[name] = value;  // std::map: sorted
    j["env"] = std::move(env);
  }
  if (!request.ChannelID.empty()) j["channelId"] = request.ChannelID;
  return j;
}

Json ToJson(const TaskCliEvent& event) {
  Json j = Json::object();
  j["type"] = event.Type;
  j["requestId"] = event.RequestID;
  if (!event.Chunk.empty()) j["chunk"] = event.Chunk;
  if (event.ExitCode != 0) j["exitCode"] = event.ExitCode;
  return j;
}

std::string EncodeLine(const TaskCliRequest& request) {
  std::string line = EncodeCompact(ToJson(request));
  line.push_back('\n');
  return line;
}

std::string EncodeLine(const TaskCliEvent& event) {
  std::string line = EncodeCompact(ToJson(event));
  line.push_back('\n');
  return line;
}

Result<TaskCliEvent> DecodeTaskCliEvent(std::string_view line) {
  auto doc = DecodeObject(line, "an event");
  if (!doc) return std::unexpected(doc.error());
  TaskCliEvent event;
  if (doc->is_null()) return event;
  if (auto r = ReadString(*doc, "type", &event.Type); !r) return std::unexpected(r.error());
  if (auto r = ReadString(*doc, "requestId", &event.RequestID); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ReadString(*doc, "chunk", &event.Chunk); !r) return std::unexpected(r.error());
  if (auto r = ReadInt(*doc, "exitCode", &event.ExitCode); !r) return std::unexpected(r.error());
  return event;
}

Result<TaskCliRequest> DecodeTaskCliRequest(std::string_view line) {
  auto doc = DecodeObject(line, "a request");
  if (!doc) return std::unexpected(doc.error());
  TaskCliRequest request;
  request.Type.clear();
  if (doc->is_null()) return request;
  for (auto [key, field] :
       {std::pair{"type", &request.Type}, std::pair{"requestId", &request.RequestID},
        std::pair{"cwd", &request.Cwd}, std::pair{"channelId", &request.ChannelID}}) {
    if (auto r = ReadString(*doc, key, field); !r) return std::unexpected(r.error());
  }
  if (const Json* argv = FindKey(*doc, "argv"); argv != nullptr && !argv->is_null()) {
    if (!argv->is_array())
      return Failf("cannot decode {} as list for key \"argv\"", KindName(*argv));
    for (const auto& a : *argv) {
      if (!a.is_string()) return Failf("cannot decode {} as string in \"argv\"", KindName(a));
      request.Argv.push_back(a.get<std::string>());
    }
  }
  if (const Json* env = FindKey(*doc, "env"); env != nullptr && !env->is_null()) {
    if (!env->is_object())
      return Failf("cannot decode {} as object for key \"env\"", KindName(*env));
    for (const auto& [name, value] : env->items()) {
      if (!value.is_string()) {
        return Failf("cannot decode {} as string in \"env\"", KindName(value));
      }
      request.Env[name] = value.get<std::string>();
    }
  }
  return request;
}

// ---- Building a request ---------------------------------------------------------------------

StrippedArgs stripChannelIDFromArgs(const std::vector<std::string>& argv) {
  static constexpr std::string_view kFlag = "--channel-id";
  static constexpr std::string_view kFlagEq = "--channel-id=";
  StrippedArgs result;
  bool present = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == kFlag) {
      present = true;
      if (i + 1 < argv.size()) result.channel_id = TrimSpace(argv[++i]);
      continue;
    }
    if (StartsWith(arg, kFlagEq)) {
      present = true;
      result.channel_id = TrimSpace(std::string_view(arg).substr(kFlagEq.size()));
      continue;
    }
    result.argv.push_back(arg);
  }
  if (!present) result.channel_id = TrimSpace(GetEnv(kGatewayConversationIDEnv));
  return result;
}

std::optional<std::map<std::string, std::string>> collectKestromEnv(
    const std::vector<std::string>& environment) {
  std::map<std::string, std::string> found;
  for (const auto& entry : environment) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    for (auto allowed : kForwardedEnvNames) {
      if (name == allowed) {
        found[std::string(name)] = entry.substr(eq + 1);
        break;
      }
    }
  }
  if (found.empty()) return std::nullopt;
  return found;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::string FormatRequestID(TimePoint now) {
  return std::to_string(static_cast<long long>(now.time_since_epoch().count()));
}

TaskCliRequest BuildTaskCliRequest(const std::vector<std::string>& argv, TimePoint now) {
  TaskCliRequest request;
  StrippedArgs stripped = stripChannelIDFromArgs(argv);
  request.RequestID = FormatRequestID(now);
  request.Argv = std::move(stripped.argv);
  if (auto cwd = WorkingDirectory()) request.Cwd = std::move(*cwd);
  if (auto env = collectKestromEnv(ProcessEnvironment())) request.Env = std::move(*env);
  request.ChannelID = std::move(stripped.channel_id);
  return request;
}

// ---- Reading lines --------------------------------------------------------------------------

Result<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* lf = std::memchr(start, '\n', len_ - pos_);
      if (lf != nullptr) {
        std::size_t n = static_cast<const char*>(lf) - start + 1;
        line.append(start, n);
        pos_ += n;
        return line;
      }
      line.append(start, len_ - pos_);
      pos_ = len_ = 0;
    }
    auto n = conn_.Read(buf_, kBufferSize);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("EOF");
    pos_ = 0;
    len_ = *n;
  }
}

// ---- The exchange ---------------------------------------------------------------------------

std::string_view StageName(ExchangeStage stage) {
  switch (stage) {
    case ExchangeStage::kDial:
      return "dial";
    case ExchangeStage::kMarshal:
      return "marshal";
    case ExchangeStage::kSend:
      return "send";
    case ExchangeStage::kRead:
      return "read";
    case ExchangeStage::kParse:
      return "parse";
    case ExchangeStage::kMismatch:
      return "mismatch";
    case ExchangeStage::kStderr:
      return "stderr";
    case ExchangeStage::kStdout:
      return "stdout";
    case ExchangeStage::kDispatch:
      return "dispatch";
  }
  return "unknown";
}

std::string_view StageSummary(ExchangeStage stage) {
  switch (stage) {
    case ExchangeStage::kDial:
      return "connect failed";
    case ExchangeStage::kMarshal:
      return "marshal request failed";
    case ExchangeStage::kSend:
      return "send request failed";
    case ExchangeStage::kRead:
      return "read event failed";
    case ExchangeStage::kParse:
      return "parse event failed";
    case ExchangeStage::kMismatch:
      return "unexpected event requestId";
    case ExchangeStage::kStderr:
      return "write stderr failed";
    case ExchangeStage::kStdout:
      return "write stdout failed";
    case ExchangeStage::kDispatch:
      return "unknown event type";
  }
  return "task exchange failed";
}

std::string DefaultErrorText(ExchangeStage stage, std::string_view detail) {
  std::string text(StageSummary(stage));
  text.append(": ").append(detail);
  return text;
}

Result<int> RunExchange(const std::vector<std::string>& argv, const ChunkWriter& out,
                        const ChunkWriter& err, const ExchangeHooks& hooks) {
  auto fail = [&hooks](ExchangeStage stage, std::string_view detail) {
    return Fail(hooks.error_text ? hooks.error_text(stage, detail)
                                 : DefaultErrorText(stage, detail));
  };

  if (!hooks.dial) return fail(ExchangeStage::kDial, "no dial function");
  auto conn = hooks.dial();
  if (!conn) return fail(ExchangeStage::kDial, conn.error().message());

  const TimePoint now = hooks.now
                            ? hooks.now()
                            : std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
  const TaskCliRequest request = BuildTaskCliRequest(argv, now);
  const std::string line = EncodeLine(request);
  if (auto w = conn->WriteAll(line); !w) return fail(ExchangeStage::kSend, w.error().message());

  LineReader reader(*conn);
  for (;;) {
    auto event_line = reader.ReadLine();
    if (!event_line)
      return fail(ExchangeStage::kRead, EscapeControls(event_line.error().message()));
    auto event = DecodeTaskCliEvent(*event_line);
    if (!event) return fail(ExchangeStage::kParse, EscapeControls(event.error().message()));
    if (event->RequestID != request.RequestID) {
      return fail(ExchangeStage::kMismatch, EscapeControls(event->RequestID));
    }
    if (event->Type == "end") return event->ExitCode;
    if (event->Type == "stderr") {
      if (event->Chunk.empty()) continue;
      if (auto w = err(event->Chunk); !w) return fail(ExchangeStage::kStderr, w.error().message());
    } else if (event->Type == "stdout") {
      if (event->Chunk.empty()) continue;
      if (auto w = out(event->Chunk); !w) return fail(ExchangeStage::kStdout, w.error().message());
    } else {
      return fail(ExchangeStage::kDispatch, EscapeControls(event->Type));
    }
  }
}

// ---- Development discovery file -------------------------------------------------------------

Result<TaskDiscoveryPayload> DecodeTaskDiscoveryPayload(std::string_view content) {
  auto doc = DecodeObject(content, "a discovery payload");
  if (!doc) return std::unexpected(doc.error());
  TaskDiscoveryPayload payload;
  if (doc->is_null()) return payload;
  if (auto r = ReadString(*doc, "socketPath", &payload.SocketPath); !r) {
    return std::unexpected(r.error());
  }
  return payload;
}

Result<std::string> FindTaskDiscoveryFile(std::string_view start_dir) {
  std::string dir = CleanPath(start_dir);
  for (;;) {
    std::string candidate = JoinPath({dir, "node_modules", ".cache", "kestrom", "task-ipc.json"});
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    std::string parent = ParentDir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return Failf("dev task IPC discovery file not found; set {} or run from the dev repo",
               kTaskDiscoveryFileEnv);
}

std::string TempDirSocketPath(std::string_view channel) {
  std::string base = GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  return JoinPath({base, "kestrom-sockets", "kestrom-task-" + std::string(channel) + ".sock"});
}

std::string GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::string> WorkingDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Failf("getwd: {}", SystemErrorText(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kestrom::task
