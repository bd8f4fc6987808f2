#include "kestrom-lr/session/pending_exchange.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "common/syscall.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/ipc/task_ipc.h"
#include "kestrom-lr/session/harvest.h"
#include "kestrom-lr/session/reply.h"

namespace kestrom::lr::session {
namespace {

// How many of the session's newest user messages are compared with a note's prompt.
constexpr std::size_t kArrivalSearch = 20;

#if defined(__linux__)
// A small file of /proc, read whole ("" when it cannot be).
std::string ReadProcFile(const std::string& path) {
  const int fd = RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return "";
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 16384) break;
  }
  ::close(fd);
  return text;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses: [0] is the state, [19] the start time in clock ticks since boot.
std::vector<std::string> StatFields(long long pid) {
  const std::string stat = ReadProcFile(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  std::string field;
  for (const char c : stat.substr(close + 1)) {
    if (c != ' ' && c != '\n') {
      field.push_back(c);
    } else if (!field.empty()) {
      fields.push_back(std::move(field));
      field.clear();
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}
#endif

// The process's start, as an opaque text that stays the same for the life of the process and
// differs for the next process given its pid; "" when the system does not tell.
std::string ProcessStartOf(long long pid) {
#if defined(__linux__)
  const auto fields = StatFields(pid);
  if (fields.size() < 20) return "";
  // Ticks since boot repeat after a reboot; the boot's id tells them apart.
  const std::string boot = TrimSpace(ReadProcFile("/proc/sys/kernel/random/boot_id"));
  return boot.empty() ? fields[19] : boot + "/" + fields[19];
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info{};
  std::size_t size = sizeof info;
  if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return "";
  return fmt::format("{}.{:06d}", static_cast<long long>(info.kp_proc.p_starttime.tv_sec),
                     static_cast<int>(info.kp_proc.p_starttime.tv_usec));
#else
  (void)pid;
  return "";
#endif
}

bool ProcessExists(long long pid) {
  if (pid <= 0 || pid > 0x7fffffff) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
#if defined(__linux__)
  // A killed process its parent has not reaped yet still answers kill.
  const auto fields = StatFields(pid);
  return fields.empty() || (fields[0] != "Z" && fields[0] != "X");
#else
  return true;
#endif
}

std::string After(const std::string& started_at) {
  auto started = ParseRFC3339(started_at);
  if (!started) return "";
  // Whole seconds on both sides: a message sent in the note's second may carry a time before it.
  return FormatRFC3339(*started - std::chrono::seconds(1));
}

}  // namespace

std::string PromptDigest(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("fnv1a64:{:016x}", hash);
}

state::PendingExchange NewPendingExchange(std::string_view kind, std::string phase,
                                          std::string session_id, std::string_view prompt,
                                          std::string reason) {
  const long long pid = ::getpid();
  return state::PendingExchange{std::string(kind),    std::move(phase), std::move(session_id),
                                PromptDigest(prompt), NowRFC3339(),     pid,
                                ProcessStartOf(pid),  std::move(reason)};
}

bool HolderAlive(const state::PendingExchange& note) {
  if (!ProcessExists(note.Pid)) return false;
  if (note.ProcessStart.empty()) return true;
  const std::string now = ProcessStartOf(note.Pid);
  return now.empty() || now == note.ProcessStart;
}

bool IsOwnNote(const state::PendingExchange& note) {
  const long long pid = ::getpid();
  return note.Pid == pid && note.ProcessStart == ProcessStartOf(pid);
}

std::string ExchangeInProgressText(std::string_view milestone_id,
                                   const state::PendingExchange& note) {
  return fmt::format("milestone {} has a desktop exchange in progress ({} since {}, pid {})",
                     milestone_id, note.Phase, note.StartedAt, note.Pid);
}

ExchangeTarget TargetOf(const state::PendingExchange& note) {
  if (note.Phase == "plan") return {std::string(state::kMilestonePlanning), ""};
  if (StartsWith(note.Phase, "verify-")) {
    return {std::string(state::kMilestoneVerifying), note.Phase.substr(7)};
  }
  return {note.Phase, ""};
}

Result<bool> PromptArrived(const state::PendingExchange& note) {
  std::vector<std::string> argv = {
      "message", "list",    "--task-id", note.SessionID, "--source",
      "user",    "--order", "desc",      "--limit",      std::to_string(kArrivalSearch)};
  if (const std::string after = After(note.StartedAt); !after.empty()) {
    argv.push_back("--after");
    argv.push_back(after);
  }
  const ipc::JsonReply reply = ipc::ExecuteTaskIpcJSON(argv);
  if (reply.output.error) return std::unexpected(*reply.output.error);
  for (const Json* entry : replyMessages(reply, kArrivalSearch)) {
    const Json* body = member(*entry, "body");
    if (body != nullptr && PromptDigest(extractTextFromBody(*body)) == note.PromptDigest) {
      return true;
    }
  }
  return false;
}

Result<bool> ChildSessionGone(const std::string& session_id) {
  const ipc::CapturedOutput listed =
      ipc::ExecuteTaskIpc({"message", "list", "--task-id", session_id, "--limit", "1"});
  if (!listed.error) return false;
  const std::string said = AsciiLower(listed.stderr_bytes);
  // Only an answer of the desktop app itself: a transport failure leaves stderr empty.
  for (const char* words : {"no task", "not found", "unknown task"}) {
    if (said.find(words) != std::string::npos) return true;
  }
  return std::unexpected(*listed.error);
}

}  // namespace kestrom::lr::session
