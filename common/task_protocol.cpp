#include "common/task_protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/fileio.h"
#include "common/json_fields.h"
#include "common/text.h"

// NOLINTNEXTLINE(readability-redundant-declaration): macOS's unistd.h does not declare it
extern char** environ;

namespace kestrom::task {
namespace {

// Wire messages word a refused value as "cannot decode number as string for key "type"".
std::string WireTypeError(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                          std::string_view want) {
  const std::string_view kind = KindName(value, dialect.kinds);
  // With no key there is no place to name, so the message stops at the two kinds.
  if (place.key.empty()) return fmt::format("cannot decode {} as {}", kind, want);
  // The refused value is an entry or element inside the member, hence "in" the key and not "for"
  // it.
  if (place.entry || place.index) {
    return fmt::format("cannot decode {} as {} in \"{}\"", kind, want, place.key);
  }
  // The value is already a number here, so "cannot decode number as integer" would hide the cause.
  // For exitCode, 1.5 is reported as non-integral and 3000000000 as out of range.
  if (want == dialect.integer && value.is_number()) {
    if (value.is_number_float()) {
      return fmt::format("cannot decode a non-integral number for key \"{}\"", place.key);
    }
    return fmt::format("value {} for key \"{}\" is out of range", EncodeCompact(value), place.key);
  }
  return fmt::format("cannot decode {} as {} for key \"{}\"", kind, want, place.key);
}

// Both list kinds share one word, so a message does not say which element type was wanted.
// WireTypeError recognises integers by comparing against .integer, so that word must stay
// different from the others.
constexpr FieldDialect kWireFields = {
    .kinds = {"null", "boolean", "number", "string", "array", "object"},
    .type_error = WireTypeError,
    .string = "string",
    .boolean = "boolean",
    .integer = "integer",
    .string_list = "list",
    .int_list = "list",
    .object = "object",
    .null_items = false,
};

// Decodes text into an object, or null. Anything else fails.
Result<Json> DecodeObject(std::string_view text, std::string_view what) {
  auto doc = DecodeFromPeer(text);
  if (!doc) return std::unexpected(doc.error());
  KESTROM_TRY(ExpectObject(kWireFields, *doc, what));
  return doc;
}

// Expects a cleaned path, because a trailing slash would only be cut off: "/a/" gives "/a". "/a/b"
// gives "/a", then "/", which is its own parent; a relative "a" gives ".", which is also its own
// parent. FindTaskDiscoveryFile relies on these two fixed points to stop.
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
  // Set before the loop, since with an empty Argv the loop would not create the key at all.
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
  // Leaving out an empty chunk or a zero exit code loses nothing, because both decoders start from
  // exactly those values.
  if (!event.Chunk.empty()) j["chunk"] = event.Chunk;
  if (event.ExitCode != 0) j["exitCode"] = event.ExitCode;
  return j;
}

std::string EncodeLine(const TaskCliRequest& request) {
  // JSON escapes a line feed inside a string and the compact form puts none between tokens, so the
  // one appended here is the only one in the line and can mark its end for the reader.
  std::string line = EncodeCompact(ToJson(request));
  line.push_back('\n');
  return line;
}

std::string EncodeLine(const TaskCliEvent& event) {
  std::string line = EncodeCompact(ToJson(event));
  line.push_back('\n');
  return line;
}

namespace {

// A JSON integer in int range written plainly (no fraction, exponent or leading zero).
bool ParsePlainInt(std::string_view text, std::size_t* pos, int* out) {
  // Works on a local cursor; *pos and *out change only on success.
  std::size_t i = *pos;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t n = i - digits;
  // INT_MAX has ten digits, so longer runs are refused before the sum below, which then cannot
  // overflow long long. "0" passes, while "007" is refused for its leading zero.
  if (n == 0 || n > 10 || (n > 1 && text[digits] == '0')) return false;
  // A fraction or exponent makes the digits only part of the number: "1e3" must not be read as 1.
  // Other following characters are left for the caller to judge.
  if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return false;
  long long v = 0;
  for (std::size_t k = digits; k < i; ++k) v = v * 10 + (text[k] - '0');
  // The sign is applied before the range check, so -2147483648 is accepted although 2147483648 is
  // not.
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  *pos = i;
  return true;
}

}  // namespace

// Scans once from left to right with i as the cursor. A false return may leave *event partly
// filled, so a caller has to overwrite or discard it then.
bool DecodeTaskCliEventFast(std::string_view line, TaskCliEvent* event) {
  // The event is reused between lines, so a member absent from this line must not keep the value
  // of the previous one.
  event->Type.clear();
  event->RequestID.clear();
  event->Chunk.clear();
  event->ExitCode = 0;
  std::size_t i = 0;
  if (line.empty() || line[0] != '{') return false;
  ++i;
  unsigned seen = 0;
  // The empty object needs its own case because the loop insists on a key. That also makes a
  // trailing comma, as in {"exitCode":1,}, fail the scan.
  if (i < line.size() && line[i] == '}') {
    ++i;
  } else {
    for (;;) {
      // Keys are matched on their raw bytes: an escaped or differently cased key is left to the
      // general decoder.
      if (i >= line.size() || line[i] != '"') return false;
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view key = line.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i >= line.size() || line[i] != ':') return false;
      ++i;
      // Each key owns one bit of seen, so a repeat shows up as a bit already set. A line with
      // "type" and "chunk" ends with seen at 1 | 4 = 5.
      unsigned bit;
      std::string* target = nullptr;
      if (key == "type") {
        bit = 1;
        target = &event->Type;
      } else if (key == "requestId") {
        bit = 2;
        target = &event->RequestID;
      } else if (key == "chunk") {
        bit = 4;
        target = &event->Chunk;
      } else if (key == "exitCode") {
        bit = 8;
      } else {
        return false;
      }
      if ((seen & bit) != 0) return false;  // a repeated key: the general decoder's rule
      seen |= bit;
      // A null target marks exitCode, the only integer member. Both value parsers must move i past
      // the value, since the next character is checked as a comma or closing brace.
      if (target != nullptr) {
        if (!DecodeJsonString(line, &i, target)) return false;
      } else if (!ParsePlainInt(line, &i, &event->ExitCode)) {
        return false;
      }
      if (i >= line.size()) return false;
      if (line[i] == '}') {
        ++i;
        break;
      }
      if (line[i] != ',') return false;
      ++i;
    }
  }
  // Only the end or a single line feed may follow the object. Other trailing white space, such as
  // "\r\n", goes to the general decoder.
  return i == line.size() || (i + 1 == line.size() && line[i] == '\n');
}

Result<TaskCliEvent> DecodeTaskCliEvent(std::string_view line) {
  TaskCliEvent event;
  KESTROM_TRY(DecodeTaskCliEvent(line, &event));
  return event;
}

Result<void> DecodeTaskCliEvent(std::string_view line, TaskCliEvent* event) {
  if (DecodeTaskCliEventFast(line, event)) return {};
  KESTROM_TRY_ASSIGN(auto general, DecodeTaskCliEventGeneral(line));
  *event = std::move(general);
  return {};
}

Result<TaskCliEvent> DecodeTaskCliEventGeneral(std::string_view line) {
  KESTROM_TRY_ASSIGN(auto doc, DecodeObject(line, "an event"));
  TaskCliEvent event;
  const FieldReader fields(kWireFields, doc);
  KESTROM_TRY(fields.Read("type", event.Type));
  KESTROM_TRY(fields.Read("requestId", event.RequestID));
  KESTROM_TRY(fields.Read("chunk", event.Chunk));
  KESTROM_TRY(fields.Read("exitCode", event.ExitCode));
  return event;
}

Result<TaskCliRequest> DecodeTaskCliRequest(std::string_view line) {
  KESTROM_TRY_ASSIGN(auto doc, DecodeObject(line, "a request"));
  TaskCliRequest request;
  request.Type.clear();
  const FieldReader fields(kWireFields, doc);
  KESTROM_TRY(fields.Read("type", request.Type));
  KESTROM_TRY(fields.Read("requestId", request.RequestID));
  KESTROM_TRY(fields.Read("cwd", request.Cwd));
  KESTROM_TRY(fields.Read("channelId", request.ChannelID));
  KESTROM_TRY(fields.Read("argv", request.Argv));
  KESTROM_TRY(fields.Read("env", request.Env));
  return request;
}

// ---- Building a request ---------------------------------------------------------------------

StrippedArgs stripChannelIDFromArgs(const std::vector<std::string>& argv) {
  // For {"run", "--channel-id", " a ", "--channel-id=b", "x"} the result is argv {"run", "x"} and
  // channel id "b". An argument such as "--channel-ids" matches neither form and is kept.
  static constexpr std::string_view kFlag = "--channel-id";
  static constexpr std::string_view kFlagEq = "--channel-id=";
  StrippedArgs result;
  bool present = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == kFlag) {
      present = true;
      // The following argument is consumed whatever it looks like. A flag in last position has no
      // value: it is dropped and the id found so far stays.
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
  // Depends on present and not on an empty id, so "--channel-id=" explicitly selects no channel
  // and the environment is not consulted.
  if (!present) result.channel_id = TrimSpace(GetEnv(kGatewayConversationIDEnv));
  return result;
}

std::optional<std::map<std::string, std::string>> collectKestromEnv(
    const std::vector<std::string>& environment) {
  std::map<std::string, std::string> found;
  for (const auto& entry : environment) {
    // Splits at the first '=', so "A=b=c" has the value "b=c". Entries without '=' or without a
    // name are skipped.
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    for (auto allowed : kForwardedEnvNames) {
      if (name == allowed) {
        // Assignment, unlike insert, lets a later entry replace an earlier one. An empty value is
        // stored too and counts as set.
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
  // environ itself can be null, for example after glibc's clearenv, so it is tested as well as the
  // terminating entry. The strings are copied and do not follow later changes to the environment.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::string FormatRequestID(TimePoint now) {
  // Writes the raw tick count, so the unit of the id follows the duration type of TimePoint.
  return std::to_string(static_cast<long long>(now.time_since_epoch().count()));
}

TaskCliRequest BuildTaskCliRequest(const std::vector<std::string>& argv, TimePoint now) {
  TaskCliRequest request;
  StrippedArgs stripped = stripChannelIDFromArgs(argv);
  request.RequestID = FormatRequestID(now);
  request.Argv = std::move(stripped.argv);
  // A failed lookup does not stop the request: Cwd stays empty and ToJson then leaves the key out.
  if (auto cwd = WorkingDirectory()) request.Cwd = std::move(*cwd);
  if (auto env = collectKestromEnv(ProcessEnvironment())) request.Env = std::move(*env);
  request.ChannelID = std::move(stripped.channel_id);
  return request;
}

// ---- Reading lines --------------------------------------------------------------------------

Result<std::string> LineReader::ReadLine() {
  KESTROM_TRY_ASSIGN(auto line, NextLine());
  return std::string(line);
}

Result<std::string_view> LineReader::NextLine() {
  if (buf_.empty()) buf_.resize(kBufferSize);
  std::size_t scanned = pos_;  // [pos_, scanned) holds no line feed
  for (;;) {
    if (scanned < len_) {
      const void* lf = std::memchr(buf_.data() + scanned, '\n', len_ - scanned);
      if (lf != nullptr) {
        const std::size_t end =
            static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
        const std::string_view line(buf_.data() + pos_, end - pos_);
        pos_ = end;
        return line;
      }
      scanned = len_;
    }
    // Keep the partial line at the front, and make room for at least as much again.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      scanned -= pos_;
      pos_ = 0;
    }
    if (len_ == buf_.size()) {
      if (len_ >= kMaxLineSize) {
        pos_ = len_ = 0;
        return Fail("event line longer than 64 MiB");
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLineSize));
    }
    KESTROM_TRY_ASSIGN(auto n, conn_.Read(buf_.data() + len_, buf_.size() - len_));
    if (n == 0) {
      pos_ = len_ = 0;  // the partial line is gone with the stream
      return Fail("EOF");
    }
    len_ += n;
  }
}

// ---- The exchange ---------------------------------------------------------------------------

std::string_view StageName(ExchangeStage stage) {
  // There is no default case, so a compiler that warns about switches can point out an enumerator
  // added later. The return at the end covers values outside the enumeration.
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
  // Built like StageName; a new stage needs an entry in both.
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
  // The kind says why the service could not be asked (see ErrorKind); the text is the stage's.
  auto fail = [&hooks](ExchangeStage stage, std::string_view detail,
                       ErrorKind kind = ErrorKind::kOther) {
    return std::unexpected(
        Error(hooks.error_text ? hooks.error_text(stage, detail) : DefaultErrorText(stage, detail),
              kind));
  };

  if (!hooks.dial) return fail(ExchangeStage::kDial, "no dial function");
  auto conn = hooks.dial();
  if (!conn) return fail(ExchangeStage::kDial, conn.error().message(), conn.error().kind());

  const TaskCliRequest request = BuildTaskCliRequest(argv, nowFunc());
  const std::string line = EncodeLine(request);
  if (auto w = conn->WriteAll(line); !w) {
    return fail(ExchangeStage::kSend, w.error().message(), w.error().kind());
  }

  LineReader reader(*conn);
  TaskCliEvent storage;  // reused, so large chunks are not reallocated per event
  TaskCliEvent* event = &storage;
  for (;;) {
    auto event_line = reader.NextLine();
    // A service that goes away or stops answering mid-exchange has not answered.
    if (!event_line) {
      return fail(ExchangeStage::kRead, EscapeControls(event_line.error().message()),
                  ErrorKind::kNoAnswer);
    }
    if (auto decoded = DecodeTaskCliEvent(*event_line, event); !decoded) {
      return fail(ExchangeStage::kParse, EscapeControls(decoded.error().message()));
    }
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
  KESTROM_TRY_ASSIGN(auto doc, DecodeObject(content, "a discovery payload"));
  TaskDiscoveryPayload payload;
  KESTROM_TRY(FieldReader(kWireFields, doc).Read("socketPath", payload.SocketPath));
  return payload;
}

Result<std::string> FindTaskDiscoveryFile(std::string_view start_dir) {
  std::string dir = CleanPath(start_dir);
  for (;;) {
    std::string candidate = JoinPath({dir, "node_modules", ".cache", "kestrom", "task-ipc.json"});
    struct stat st{};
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
  // A TMPDIR that is set but empty is treated like an unset one; otherwise the path would become
  // relative.
  if (base.empty()) base = "/tmp";
  return JoinPath({base, "kestrom-sockets", "kestrom-task-" + std::string(channel) + ".sock"});
}

std::string GetEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary. A
  // variable set to nothing looks the same as an unset one to callers.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::string> WorkingDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd ends the path with a null byte inside the larger buffer, so the string is cut to
      // the real length.
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // ERANGE only says the buffer is too small, so it is doubled (256, 512, 1024) and the call
    // repeated. Other errors, such as a removed directory, are final.
    if (errno != ERANGE) return Failf("getwd: {}", SystemErrorText(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kestrom::task
