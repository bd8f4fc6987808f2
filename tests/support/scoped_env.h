// Process-state guards for in-process transport tests: environment variables and the working
// directory are restored when the guard goes out of scope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kestrom::testing {

// Sets (a value) or removes (nullopt) variables; restores the previous values on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the transport reads, cleared, so a developer's own settings cannot leak in.
inline std::map<std::string, std::optional<std::string>> CleanTransportEnv() {
  return {{"KESTROM_APP_CHANNEL", std::nullopt},
          {"KESTROM_TASK_DISCOVERY_FILE", std::nullopt},
          {"KESTROM_GATEWAY_CONVERSATION_ID", std::nullopt},
          {"KESTROM_SESSION_ID", std::nullopt},
          {"KESTROM_USER_ID", std::nullopt},
          {"KESTROM_CONV_ID", std::nullopt}};
}

class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof(buf)) != nullptr) old_ = buf;
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedChdir() {
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back " << old_;
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

}  // namespace kestrom::testing
