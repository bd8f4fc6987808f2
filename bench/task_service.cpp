// A minimal local task service for the whole-process benchmarks: listens on a Unix socket and
// answers each connection's request line by its first argument, then closes the connection.
//
//   kestrom-bench-service <socket-path>
//
//   echo WORDS...         one "stdout" event with the words and a line feed, then "end"
//   flood BYTES CHUNK     BYTES of output as "stdout" events of CHUNK bytes each, then "end"
//
// The same bytes go to every client, so a plain socat client sending the same request line
// receives exactly what kestrom-manager relays. Serves until killed.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/json.h"
#include "common/syscall.h"
#include "common/task_protocol.h"

namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        kestrom::RetryOnInterrupt([&] { return write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string EventLine(std::string_view type, const std::string& request_id, std::string_view chunk,
                      int exit_code = 0) {
  kestrom::task::TaskCliEvent event;
  event.Type = std::string(type);
  event.RequestID = request_id;
  event.Chunk = std::string(chunk);
  event.ExitCode = exit_code;
  return kestrom::task::EncodeLine(event);
}

// Output that looks like a build log: printable text in lines of 80.
std::string Text(std::size_t size) {
  static const char kLine[] = "compiling src/module/file_0042.cpp -> build/obj/file_0042.o [ok]";
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    if (text.size() % 81 == 80) {
      text.push_back('\n');
    } else {
      text.push_back(kLine[text.size() % (sizeof kLine - 1)]);
    }
  }
  return text;
}

void Serve(int fd) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    line.append(buf, static_cast<std::size_t>(n));
  }
  auto request = kestrom::task::DecodeTaskCliRequest(line.substr(0, line.find('\n') + 1));
  if (!request) return;
  const auto& argv = request->Argv;
  const std::string& id = request->RequestID;
  if (!argv.empty() && argv[0] == "flood" && argv.size() >= 3) {
    const std::size_t total = std::strtoull(argv[1].c_str(), nullptr, 10);
    const std::size_t chunk = std::strtoull(argv[2].c_str(), nullptr, 10);
    if (chunk == 0) return;
    const std::string event = EventLine("stdout", id, Text(chunk));
    for (std::size_t sent = 0; sent + chunk <= total; sent += chunk) {
      if (!WriteAll(fd, event)) return;
    }
    if (const std::size_t rest = total % chunk; rest != 0) {
      if (!WriteAll(fd, EventLine("stdout", id, Text(rest)))) return;
    }
    WriteAll(fd, EventLine("end", id, ""));
    return;
  }
  std::string words;
  for (std::size_t i = 1; i < argv.size(); ++i) words += (i > 1 ? " " : "") + argv[i];
  WriteAll(fd, EventLine("stdout", id, words + "\n") + EventLine("end", id, ""));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket-path>\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "kestrom-bench-service: socket path too long\n");
    return 1;
  }
  std::memcpy(addr.sun_path, argv[1], std::strlen(argv[1]));
  unlink(argv[1]);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    std::fprintf(stderr, "kestrom-bench-service: listen %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  for (;;) {
    const int fd = kestrom::RetryOnInterrupt([&] { return accept(listener, nullptr, nullptr); });
    if (fd < 0) return 1;
    Serve(fd);
    close(fd);
  }
}
