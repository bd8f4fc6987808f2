// The task-service simulator (kestrom-task-sim) as a child process of a test.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestrom::testing {

// The kestrom-task-sim built beside kestrom-lr.
std::string SimBinary();

// The simulator as a child process: stdout read until it reports the environment, stderr kept
// in dir's "sim.log" for the request log. Killed (SIGKILL) when destroyed if still running.
class SimProcess {
 public:
  SimProcess(const TempDir& dir, const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Standard output up to the end of stream or until it holds want (10 s at most).
  std::string ReadStdout(std::string_view want);
  // True once the simulator has printed the discovery line for discovery_file.
  bool WaitReady(const std::string& discovery_file);
  // Waits for the process to end (10 s at most) and returns its exit status, -1 otherwise.
  int Wait();
  void Signal(int sig);
  std::string Log() const;

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

}  // namespace kestrom::testing
