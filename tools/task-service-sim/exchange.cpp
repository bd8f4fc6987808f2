/*
 * Carries one exchange between a client and the scripted service: one request line in, a short run
 * of events out. ServeConnection reads and decodes the line, logs the argv in a shell-like form,
 * asks the service for a reply and sends it as optional stdout and stderr events followed by an
 * end event. A line that cannot be read or decoded is logged and gets no answer. The stop
 * descriptor is watched only while waiting for the request; it is not consulted here once the line
 * is complete.
 */
#include "tools/task-service-sim/exchange.h"

#include <fmt/format.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fileio.h"
#include "common/task_protocol.h"
#include "common/text.h"

namespace kestrom::sim {
namespace {

// The first line of the connection, without its line feed. Bounded in size and time so that a
// stuck or hostile client cannot hold the simulator.
Result<std::string> ReadRequestLine(UnixConn& conn, int stop_fd) {
  std::string data;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  for (;;) {
    // Recomputed on each pass against the fixed deadline, so a client that trickles bytes, or a
    // signal that interrupts poll, cannot extend the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Failf("no request line within {}s", kRequestTimeout.count());
    }
    pollfd fds[2] = {{conn.Fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("poll: {}", SystemErrorText(errno));
    }
    // Tested before the connection's bytes, so shutdown wins even when a request is ready. Nothing
    // is read from stop_fd, which leaves its signal in place for other watchers.
    if (fds[1].revents != 0) return Fail("shutting down");
    if (n == 0) continue;
    KESTROM_TRY_ASSIGN(auto got, conn.Read(buf, sizeof(buf)));
    if (got == 0) {
      return Fail(data.empty() ? "connection closed without a request"
                               : "connection closed before a complete request line");
    }
    // Earlier chunks held no line feed, so the search starts at the newly added bytes.
    const std::size_t old = data.size();
    data.append(buf, got);
    if (auto lf = data.find('\n', old); lf != std::string::npos) {
      // Bytes after the line feed are discarded: a connection carries one request.
      data.resize(lf);
      return data;
    }
    if (data.size() > kMaxRequestLine) {
      return Failf("request line longer than {} bytes", kMaxRequestLine);
    }
  }
}

Result<void> Send(UnixConn& conn, std::string type, const std::string& request_id,
                  std::string chunk, int exit_code) {
  task::TaskCliEvent event;
  event.Type = std::move(type);
  event.RequestID = request_id;
  event.Chunk = std::move(chunk);
  event.ExitCode = exit_code;
  return conn.WriteAll(task::EncodeLine(event));
}

bool ShellSafe(std::string_view value) {
  // An empty argument has to be quoted, or it would vanish from the logged command.
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (!(std::isalnum(c) || std::strchr("_./:=@%+,-", c) != nullptr)) return false;
  }
  return true;
}

void Log(int number, const std::string& text) {
  // One write per line, so lines stay whole when stderr is shared.
  const std::string line = fmt::format("kestrom-task-sim: #{} {}\n", number, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string DescribeArgv(const std::vector<std::string>& argv) {
  std::vector<std::string> parts;
  for (const std::string& raw : argv) {
    // Long or multi-line arguments are logged as their size and the start of their first line:
    // "line one\nline two" becomes <17 bytes: "line one...">.
    if (raw.find('\n') != std::string::npos || Utf8Count(raw) > 72) {
      std::string start = TrimSpace(std::string_view(raw).substr(0, raw.find('\n')));
      if (Utf8Count(start) > 40) start = Utf8Prefix(start, 40);
      parts.push_back(fmt::format("<{} bytes: \"{}...\">", raw.size(), EscapeControls(start)));
    } else if (ShellSafe(raw)) {
      parts.push_back(raw);
    } else {
      std::string quoted = "'";
      for (char c : EscapeControls(raw)) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') {
          quoted += "'\\''";
        } else {
          quoted += c;
        }
      }
      parts.push_back(quoted + "'");
    }
  }
  return parts.empty() ? std::string("(empty argv)") : Join(parts, " ");
}

void ServeConnection(UnixConn conn, ScriptedService& service, int stop_fd, int number) {
  auto line = ReadRequestLine(conn, stop_fd);
  if (!line) {
    Log(number, "dropped: " + line.error().message());
    return;
  }
  auto request = task::DecodeTaskCliRequest(*line);
  if (!request) {
    // Without a request id no answer can match; the client sees the connection close.
    Log(number, "dropped: bad request line: " + EscapeControls(request.error().message()));
    return;
  }
  std::string context;
  if (!request->ChannelID.empty())
    context += " [channel " + EscapeControls(request->ChannelID) + "]";
  Log(number, DescribeArgv(request->Argv) + context);

  Reply reply;
  if (request->Type != "request") {
    reply.err = fmt::format("unsupported message type {}\n", Quote(request->Type));
    reply.exit_code = 2;
    reply.note = "unsupported message type " + Quote(request->Type);
  } else {
    reply = service.Handle(request->Argv);
  }
  Log(number, fmt::format("-> exit {}: {}", reply.exit_code, EscapeControls(reply.note)));

  const std::string& id = request->RequestID;
  // Starts out as success, so a reply with no output still reaches the end event. After a failed
  // send the remaining events are skipped.
  Result<void> sent;
  if (!reply.out.empty()) sent = Send(conn, "stdout", id, reply.out, 0);
  if (sent && !reply.err.empty()) sent = Send(conn, "stderr", id, reply.err, 0);
  // Sent last because it closes the reply, and it alone carries the real exit code; the output
  // events pass 0.
  if (sent) sent = Send(conn, "end", id, "", reply.exit_code);
  if (!sent) Log(number, "client went away: " + sent.error().message());
}

}  // namespace kestrom::sim
