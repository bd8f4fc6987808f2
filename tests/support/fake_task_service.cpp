/*
 * Plays a scripted peer on a Unix stream socket. One thread accepts connections and gives each its
 * own worker, which reads one request line, records it, picks the script with the longest fitting
 * argv prefix and plays its steps until one fails or none are left. Scripts, released gates,
 * recorded requests, open descriptors and the stop flag are shared under mu_; gate waits and
 * delays sleep on cv_. The socket and wake pipe must be ready before the accept thread starts, and
 * stopping joins that thread before the workers.
 */
#include "tests/support/fake_task_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/process.h"
#include "common/unix_socket.h"

namespace kestrom::testing {
namespace {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that itself contains the pattern is not
    // expanded again; putting "a{rid}" for "{rid}" would otherwise never end.
    pos += to.size();
  }
  return text;
}

std::string EventLine(std::string_view type, const std::string& request_id,
                      const std::string& chunk, int exit_code) {
  Json j = Json::object();
  j["type"] = type;
  j["requestId"] = request_id;
  // An empty chunk or a zero exit code is left out of the object, so End(0) yields just type and
  // requestId while End(3) adds "exitCode":3.
  if (!chunk.empty()) j["chunk"] = chunk;
  if (exit_code != 0) j["exitCode"] = exit_code;
  return EncodeCompact(j) + "\n";
}

RecordedRequest ParseRequest(std::string line) {
  RecordedRequest r;
  r.line = std::move(line);
  auto doc = Decode(r.line);
  // A line that is not a JSON object keeps its raw text, with parsed false and an empty argv, so
  // it is still recorded and matches only the empty prefix.
  if (!doc || !doc->is_object()) return r;
  r.parsed = true;
  r.json = *doc;
  const Json& j = r.json;
  if (auto it = j.find("requestId"); it != j.end() && it->is_string()) r.request_id = *it;
  if (auto it = j.find("argv"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) r.argv.push_back(a.is_string() ? a.get<std::string>() : a.dump());
  }
  if (auto it = j.find("cwd"); it != j.end() && it->is_string()) {
    r.has_cwd = true;
    r.cwd = *it;
  }
  if (auto it = j.find("env"); it != j.end() && it->is_object()) {
    r.has_env = true;
    for (const auto& [k, v] : it->items())
      r.env[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  if (auto it = j.find("channelId"); it != j.end() && it->is_string()) {
    r.has_channel_id = true;
    r.channel_id = *it;
  }
  return r;
}

}  // namespace

FakeStep Stdout(std::string chunk) { return {FakeStep::Kind::kStdout, std::move(chunk)}; }
FakeStep Stderr(std::string chunk) { return {FakeStep::Kind::kStderr, std::move(chunk)}; }
FakeStep End(int exit_code) { return {FakeStep::Kind::kEnd, "", exit_code}; }
FakeStep Raw(std::string bytes) { return {FakeStep::Kind::kRaw, std::move(bytes)}; }
FakeStep Delay(std::chrono::milliseconds delay) { return {FakeStep::Kind::kDelay, "", 0, delay}; }
FakeStep Await(std::string gate) { return {FakeStep::Kind::kAwait, std::move(gate)}; }

FakeTaskService::FakeTaskService()
    : dir_("kfts"),
      socket_path_(dir_.Sub("task.sock")),
      discovery_file_(dir_.Sub("task-ipc.json")) {
  // The empty prefix fits every argv, so a lookup finds a match even before a test scripts
  // anything; scripting {} replaces this entry.
  scripts_[{}] = {End(0)};
  WriteDiscoveryFile(discovery_file_, socket_path_);

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "fake task service: socket: " << std::strerror(errno);
    return;
  }
  ::fcntl(listen_fd_, F_SETFD, FD_CLOEXEC);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, hence >=: with the 108 bytes sun_path has on Linux, 107
  // characters is the longest path accepted.
  if (socket_path_.size() >= sizeof(addr.sun_path)) {
    ADD_FAILURE() << "fake task service: socket path too long: " << socket_path_;
    return;
  }
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << "fake task service: bind/listen " << socket_path_ << ": "
                  << std::strerror(errno);
    return;
  }
  if (!MakeCloexecPipe(wake_pipe_)) {
    ADD_FAILURE() << "fake task service: pipe: " << std::strerror(errno);
    return;
  }
  // Reached only when the steps above succeeded; after an early return the thread is not joinable
  // and Stop() skips the join.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeTaskService::~FakeTaskService() {
  Stop();
  for (int& fd : wake_pipe_) CloseFd(fd);
}

void FakeTaskService::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown wakes a worker blocked in a read or write but leaves the descriptor open; Serve()
    // closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wake_pipe_[1] >= 0) {
    char c = 'x';
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  // Closed, not left in the backlog: a client dialling a stopped service is refused at once.
  CloseFd(listen_fd_);
  // Only the accept thread adds to workers_, so once it is joined the list is final and can be
  // walked without mu_. Holding mu_ here would deadlock, since workers take it before they finish.
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void FakeTaskService::Script(std::vector<std::string> argv_prefix, std::vector<FakeStep> steps) {
  std::lock_guard lock(mu_);
  scripts_[std::move(argv_prefix)] = std::move(steps);
}

void FakeTaskService::Release(const std::string& gate) {
  {
    std::lock_guard lock(mu_);
    released_.insert(gate);
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeTaskService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeStep> FakeTaskService::StepsFor(const std::vector<std::string>& argv) const {
  std::lock_guard lock(mu_);
  const std::vector<FakeStep>* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [prefix, steps] : scripts_) {
    if (prefix.size() > argv.size()) continue;
    if (!std::equal(prefix.begin(), prefix.end(), argv.begin())) continue;
    // For argv {"message", "list", "--all"} the prefixes {}, {"message"} and {"message", "list"}
    // all fit, and the last wins with length 2.
    if (best == nullptr || prefix.size() >= best_len) {
      best = &steps;
      best_len = prefix.size();
    }
  }
  // Returns a copy, so Script() may replace the entry while a connection is still playing the old
  // steps.
  return best != nullptr ? *best : std::vector<FakeStep>{End(0)};
}

bool FakeTaskService::WaitGate(const std::string& gate) {
  std::unique_lock lock(mu_);
  // False on timeout and also when stopping, even if the gate was released, so the caller plays no
  // further steps.
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
    return stopping_ || released_.contains(gate);
  }) && !stopping_;
}

bool FakeTaskService::SleepFor(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // Release() also notifies cv_; the predicate sends such a wake-up back to sleep for the rest of
  // the delay.
  cv_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

void FakeTaskService::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard lock(mu_);
      // Stop() may have set the flag after poll returned and already walked open_fds_; a
      // connection added now would never be shut down, and joining its worker could hang.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
    }
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeTaskService::Serve(int fd) {
  UnixConn conn(fd);
  // False when the client has gone away; the fake then just stops answering.
  auto send = [&conn](std::string_view data) { return conn.WriteAll(data).has_value(); };
  // The request is the first line; a client that closes before its line feed gets nothing.
  std::string line;
  bool have_line = false;
  char buf[4096];
  while (!have_line) {
    auto n = conn.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    line.append(buf, *n);
    if (auto lf = line.find('\n'); lf != std::string::npos) {
      line.resize(lf);
      have_line = true;
    }
  }
  if (have_line) {
    RecordedRequest request = ParseRequest(std::move(line));
    const std::string rid = request.request_id;
    // StepsFor() locks mu_ itself, so it is called before the lock below is taken; the mutex is
    // not recursive.
    const auto steps = StepsFor(request.argv);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }
    for (const auto& step : steps) {
      bool ok = true;
      switch (step.kind) {
        case FakeStep::Kind::kStdout:
          ok = send(EventLine("stdout", rid, step.data, 0));
          break;
        case FakeStep::Kind::kStderr:
          ok = send(EventLine("stderr", rid, step.data, 0));
          break;
        case FakeStep::Kind::kEnd:
          ok = send(EventLine("end", rid, "", step.exit_code));
          break;
        case FakeStep::Kind::kRaw:
          ok = send(ReplaceAll(step.data, "{rid}", rid));
          break;
        case FakeStep::Kind::kDelay:
          ok = SleepFor(step.delay);
          break;
        case FakeStep::Kind::kAwait:
          ok = WaitGate(step.data);
          break;
      }
      if (!ok) break;
    }
  }
  // Under the lock, so Stop() never shuts down a descriptor number already reused.
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  conn.Close();
}

void WriteDiscoveryFile(const std::string& path, const std::string& socket_path) {
  Json j = Json::object();
  j["socketPath"] = socket_path;
  WriteTextFile(path, EncodeIndent(j));
}

std::string DiscoveryPathUnder(const std::string& dir) {
  return dir + "/node_modules/.cache/kestrom/task-ipc.json";
}

}  // namespace kestrom::testing
