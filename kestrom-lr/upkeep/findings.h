// What doctor finds and how it repairs it: the findings of every check, each with the repair
// --fix runs.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kestrom::lr::upkeep {

// A repair returns whether it changed anything: a finding counts as fixed only when its repair
// changed something and a second look no longer finds it.
using Repair = std::function<Result<bool>()>;

struct Finding {
  bool error = false;
  std::string mission_id;
  std::string path;
  std::string problem;
  std::string fix;         // what --fix does; empty: nothing
  Repair repair;           // set when fix is
  std::string repair_key;  // findings with one key share one repair, run once
  bool fixed = false;
  std::string fix_error;
};

class Report {
 public:
  void Add(bool error, std::string mission_id, std::string path, std::string problem,
           std::string fix = "", Repair repair = {}, std::string repair_key = "") {
    findings_.push_back({error, std::move(mission_id), std::move(path), std::move(problem),
                         std::move(fix), std::move(repair), std::move(repair_key)});
  }
  // A repair that does not tell whether it changed anything: the second look decides.
  void Add(bool error, std::string mission_id, std::string path, std::string problem,
           std::string fix, std::function<Result<void>()> repair, std::string repair_key = "") {
    Repair told;
    if (repair) {
      told = [repair = std::move(repair)]() -> Result<bool> {
        KESTROM_TRY(repair());
        return true;
      };
    }
    Add(error, std::move(mission_id), std::move(path), std::move(problem), std::move(fix),
        std::move(told), std::move(repair_key));
  }
  std::vector<Finding>& Findings() { return findings_; }
  const std::vector<Finding>& Findings() const { return findings_; }

 private:
  std::vector<Finding> findings_;
};

}  // namespace kestrom::lr::upkeep
