// The task-CLI wire protocol spoken with the desktop app's task service, and the one exchange
// loop both programs drive. One exchange per connection: the client writes one request line,
// then reads event lines ("stdout", "stderr", ..., "end") carrying the same requestId.
//
// The exchange is parameterised by its connect step, its clock and its error texts, so each
// program plugs in its own socket resolution and message wording around the same loop.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timeutil.h"
#include "common/unix_socket.h"

namespace kestrom::task {

// ---- Records -------------------------------------------------------------------------------

// Client to service. JSON keys in this order: "type", "requestId", "argv", then "cwd", "env"
// (keys sorted) and "channelId", each left out when empty. Argv is always written ([] if empty).
struct TaskCliRequest {
  std::string Type = "request";
  std::string RequestID;
  std::vector<std::string> Argv;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  std::string ChannelID;
};

// Service to client. "chunk" is left out when empty, "exitCode" when 0.
struct TaskCliEvent {
  std::string Type;
  std::string RequestID;
  std::string Chunk;
  int ExitCode = 0;
};

Json ToJson(const TaskCliRequest& request);
Json ToJson(const TaskCliEvent& event);

// One compact JSON object followed by a line feed.
std::string EncodeLine(const TaskCliRequest& request);
std::string EncodeLine(const TaskCliEvent& event);

// Decodes one event line (surrounding white space, the line feed included, is allowed). Keys
// match exactly, else case-insensitively; unknown keys are ignored; absent or null members keep
// their zero value, and a bare null is an all-zero event. A non-object, a member of the wrong
// kind or an exitCode that is not an integer in int range fails.
Result<TaskCliEvent> DecodeTaskCliEvent(std::string_view line);

// The same into *event, reusing its storage (the exchange loop decodes every line into one
// event, so a stream of large chunks does not allocate per line).
Result<void> DecodeTaskCliEvent(std::string_view line, TaskCliEvent* event);

// The fast path of the decoders above: lines of the shape the service writes, one compact
// object of the exact keys "type", "requestId", "chunk" (strings) and "exitCode" (an integer),
// each at most once, then an optional line feed. Fills *event and returns true for those; for
// any other line returns false without a verdict, and the general decoder decides. Where it
// returns true the general decoder gives the same event.
bool DecodeTaskCliEventFast(std::string_view line, TaskCliEvent* event);

// The general decoder alone, without the fast path (for tests and fuzzing that compare them).
Result<TaskCliEvent> DecodeTaskCliEventGeneral(std::string_view line);

// The service side's decoder, with the same rules (used by test fixtures and tools).
Result<TaskCliRequest> DecodeTaskCliRequest(std::string_view line);

// ---- Building a request ---------------------------------------------------------------------

inline constexpr std::string_view kGatewayConversationIDEnv = "KESTROM_GATEWAY_CONVERSATION_ID";

// The only variables forwarded to the service, each only when set.
inline constexpr std::string_view kForwardedEnvNames[] = {"KESTROM_SESSION_ID", "KESTROM_USER_ID",
                                                          "KESTROM_CONV_ID"};

struct StrippedArgs {
  std::vector<std::string> argv;
  std::string channel_id;
};

// Removes "--channel-id <v>" and "--channel-id=<v>" (last one wins, value trimmed). When no
// such argument is present the channel id is $KESTROM_GATEWAY_CONVERSATION_ID, trimmed.
StrippedArgs stripChannelIDFromArgs(const std::vector<std::string>& argv);

// The allow-listed pairs of an environment given as "name=value" entries (later entries win);
// nullopt when none is set.
std::optional<std::map<std::string, std::string>> collectKestromEnv(
    const std::vector<std::string>& environment);

// The process environment as "name=value" entries.
std::vector<std::string> ProcessEnvironment();

// Decimal nanoseconds since the Unix epoch.
std::string FormatRequestID(TimePoint now);

// The request for argv as this process sends it at time now: channel id stripped, working
// directory (empty when unknown), allow-listed environment.
TaskCliRequest BuildTaskCliRequest(const std::vector<std::string>& argv, TimePoint now);

// ---- Reading lines --------------------------------------------------------------------------

// Buffered line reader over a connection. The buffer starts at kBufferSize and grows to hold
// the longest line seen, up to kMaxLineSize, so memory stays flat however much streams through
// and a peer cannot make it grow without end.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{256} << 10;
  static constexpr std::size_t kMaxLineSize = std::size_t{64} << 20;  // line feed included
  explicit LineReader(UnixConn& conn) : conn_(conn) {}

  // The next line including its line feed. The end of the stream before a line feed, even after
  // part of a line, fails with "EOF"; a read error fails with its own text; a line longer than
  // kMaxLineSize fails with "event line longer than 64 MiB".
  Result<std::string> ReadLine();

  // The same without a copy: the view stays valid until the next call.
  Result<std::string_view> NextLine();

 private:
  UnixConn& conn_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;  // unread bytes are [pos_, len_)
  std::size_t len_ = 0;
};

// ---- The exchange ---------------------------------------------------------------------------

// Where an exchange failed.
enum class ExchangeStage {
  kDial,      // the connect hook failed
  kMarshal,   // the request could not be encoded
  kSend,      // writing the request line failed
  kRead,      // reading an event line failed (including the end of the stream)
  kParse,     // an event line is not a valid event
  kMismatch,  // an event's requestId differs from the request's
  kStderr,    // the stderr writer failed
  kStdout,    // the stdout writer failed
  kDispatch,  // an event type other than "stdout", "stderr", "end"
};

// "dial", "marshal", "send", "read", "parse", "mismatch", "stderr", "stdout", "dispatch".
std::string_view StageName(ExchangeStage stage);

// "connect failed", "marshal request failed", "send request failed", "read event failed",
// "parse event failed", "unexpected event requestId", "write stderr failed",
// "write stdout failed", "unknown event type".
std::string_view StageSummary(ExchangeStage stage);

// Turns a failure into the error text a program reports. detail is the cause's text, or for
// kMismatch / kDispatch the event's requestId / type. Everything that came from the peer is
// already passed through EscapeControls, so a formatter may use detail as is.
using ErrorTextFunc = std::function<std::string(ExchangeStage stage, std::string_view detail)>;

// "<summary>: <detail>", e.g. "connect failed: dial unix /x: connect: Connection refused".
std::string DefaultErrorText(ExchangeStage stage, std::string_view detail);

// Receives one chunk; an error ends the exchange (stage kStdout / kStderr).
using ChunkWriter = std::function<Result<void>(std::string_view chunk)>;

struct ExchangeHooks {
  std::function<Result<UnixConn>()> dial;  // required: opens the connection
  ErrorTextFunc error_text;                // DefaultErrorText when empty
};

// One exchange: dial, send the request for argv (its requestId read from nowFunc), relay each
// "stdout"/"stderr" chunk to out/err as its event arrives (empty chunks are skipped), and return
// the exit code of the "end" event. The requestId is checked before the type. No deadline after
// connecting but the one the dialled connection carries (UnixConn::SetDeadline); the connection
// is closed on every way out. Chunks written before a failure stay written. A failure keeps the
// kind of the dial or write error; one while reading events is of kind kNoAnswer.
Result<int> RunExchange(const std::vector<std::string>& argv, const ChunkWriter& out,
                        const ChunkWriter& err, const ExchangeHooks& hooks);

// ---- Development discovery file -------------------------------------------------------------

inline constexpr std::string_view kTaskDiscoveryFileEnv = "KESTROM_TASK_DISCOVERY_FILE";
inline constexpr std::string_view kAppChannelEnv = "KESTROM_APP_CHANNEL";

// The discovery file's content: {"socketPath": "..."}; other keys are ignored.
struct TaskDiscoveryPayload {
  std::string SocketPath;
};

// Decodes the file content with the record rules above (a bare null is an empty payload).
Result<TaskDiscoveryPayload> DecodeTaskDiscoveryPayload(std::string_view content);

// Tries <dir>/node_modules/.cache/kestrom/task-ipc.json for start_dir and each ancestor up to
// and including the root; any entry there (file, directory, ...) ends the search. Fails with
// "dev task IPC discovery file not found; set KESTROM_TASK_DISCOVERY_FILE or run from the dev
// repo".
Result<std::string> FindTaskDiscoveryFile(std::string_view start_dir);

// <$TMPDIR or /tmp>/kestrom-sockets/kestrom-task-<channel>.sock, cleaned; channel verbatim.
std::string TempDirSocketPath(std::string_view channel);

// The value of an environment variable; empty when unset.
std::string GetEnv(std::string_view name);

// The working directory, or an error "getwd: <reason>".
Result<std::string> WorkingDirectory();

}  // namespace kestrom::task
