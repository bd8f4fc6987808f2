// A stand-in for the desktop app's task service: a Unix-socket server on a temporary path that
// records every request and answers with a scripted list of steps.
//
//   FakeTaskService service;
//   service.Script({"message", "list"}, {Stdout("{\"messages\":[]}\n"), End(0)});
//   ... point KESTROM_TASK_DISCOVERY_FILE at service.DiscoveryFile() and run the client ...
//   EXPECT_EQ(service.Requests().at(0).argv, ...);
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {

// One step of a scripted answer. The connection is closed after the last step.
struct FakeStep {
  enum class Kind { kStdout, kStderr, kEnd, kRaw, kDelay, kAwait };
  Kind kind = Kind::kEnd;
  std::string data;  // chunk, raw bytes or gate name
  int exit_code = 0;
  std::chrono::milliseconds delay{0};
};

// A "stdout" / "stderr" event with the request's id.
FakeStep Stdout(std::string chunk);
FakeStep Stderr(std::string chunk);
// The "end" event ("exitCode" left out when 0).
FakeStep End(int exit_code = 0);
// Bytes written exactly as given, except that every "{rid}" becomes the request's id.
FakeStep Raw(std::string bytes);
// Pauses before the next step.
FakeStep Delay(std::chrono::milliseconds delay);
// Waits until the test calls Release(gate) (or 30 seconds pass, after which the connection is
// closed without further steps, so a client that never releases fails instead of hanging).
FakeStep Await(std::string gate);

// What the service received on one connection.
struct RecordedRequest {
  std::string line;  // the request line without its line feed
  bool parsed = false;
  Json json;  // the decoded line (insertion order kept)
  std::string request_id;
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::string channel_id;
  bool has_cwd = false;
  bool has_env = false;
  bool has_channel_id = false;
};

class FakeTaskService {
 public:
  // Listens at once on <temp dir>/task.sock; until scripted, every request gets End(0).
  FakeTaskService();
  ~FakeTaskService();
  FakeTaskService(const FakeTaskService&) = delete;
  FakeTaskService& operator=(const FakeTaskService&) = delete;

  const std::string& SocketPath() const { return socket_path_; }

  // A development discovery file naming SocketPath(), in the service's temporary directory.
  const std::string& DiscoveryFile() const { return discovery_file_; }

  // Answers requests whose argv begins with argv_prefix; the longest matching prefix wins, the
  // empty prefix is the default.
  void Script(std::vector<std::string> argv_prefix, std::vector<FakeStep> steps);

  // Opens a gate an Await step waits on (also before the step is reached).
  void Release(const std::string& gate);

  // Requests received so far, in arrival order. A request is recorded before any step runs.
  std::vector<RecordedRequest> Requests() const;

  // Stops listening and closes open connections (also done by the destructor).
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  std::vector<FakeStep> StepsFor(const std::vector<std::string>& argv) const;
  bool WaitGate(const std::string& gate);
  bool SleepFor(std::chrono::milliseconds delay);

  TempDir dir_;
  std::string socket_path_;
  std::string discovery_file_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::vector<std::string>, std::vector<FakeStep>> scripts_;
  std::set<std::string> released_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;

  std::thread accept_thread_;
  std::vector<std::thread> workers_;
};

// Writes a discovery file {"socketPath": socket_path} at path, creating parent directories.
void WriteDiscoveryFile(const std::string& path, const std::string& socket_path);

// <dir>/node_modules/.cache/kestrom/task-ipc.json, where the upward search looks.
std::string DiscoveryPathUnder(const std::string& dir);

}  // namespace kestrom::testing
