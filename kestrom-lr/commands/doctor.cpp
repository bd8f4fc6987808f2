// doctor: reports what the checks find, and with --fix repairs what can be repaired. Without
// --fix it only reads.
#include "kestrom-lr/upkeep/doctor.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::commands {
namespace {

using state::StorageManager;
using upkeep::Finding;

// The record holds the proposed fix but not whether it was applied; in JSON output only the total
// under "fixed" tells that.
Json findingJson(const Finding& f) {
  return SortedObject(Members{{"severity", f.error ? "error" : "warning"},
                              {"mission_id", f.mission_id},
                              {"path", f.path},
                              {"problem", f.problem},
                              {"fix", f.fix}});
}

// The suffix is chosen in a fixed order. A finding without a fix says so even when fixing is on,
// and the fixed flag and fix_error are looked at only when fixing is true, because before a repair
// run they carry no outcome.
std::string findingLine(const Finding& f, bool fixing) {
  std::string line = fmt::format("{}: ", f.error ? "error" : "warning");
  if (!f.mission_id.empty()) line += f.mission_id + ": ";
  line += fmt::format("{}: {}", f.path, f.problem);
  if (f.fix.empty()) return line + " (no automatic fix)";
  if (!fixing) return line + fmt::format(" (--fix: {})", f.fix);
  if (f.fixed) return line + fmt::format(" (fixed: {})", f.fix);
  return line + fmt::format(" (fix failed: {})", f.fix_error);
}

}  // namespace

Result<void> runDoctor(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& only = flags.String("mission-id");
  const bool fix = flags.Bool("fix");

  std::vector<std::string> missions;
  if (!only.empty()) {
    // The identifier is validated before it is used to form the mission's directory path, and the
    // directory must exist, so a mistyped mission is an error and not an empty report.
    KESTROM_TRY(state::ValidateID("mission", only));
    if (!IsDirectory(store.MissionDir(only))) {
      return Failf("mission {} not found in {}", only, store.BaseDir());
    }
    missions.push_back(only);
  } else {
    KESTROM_TRY_ASSIGN_WRAP(auto listed, store.ListMissions(), "list missions");
    missions = std::move(listed);
  }

  // The last argument is true only when no mission was named, that is, when missions holds the
  // full listing.
  upkeep::Report report = upkeep::Examine(run, store, missions, only.empty());

  long long fixed = 0;
  if (fix) {
    // The repair gets the same missions and the same scope flag as the examination, and has to run
    // before the counting below, which reads each finding's fixed mark.
    fixed = upkeep::RepairFindings(run, store, missions, only.empty(), report);
  }

  // With three errors of which two were fixed, errors is 3 and unfixed_errors is 1, and the
  // command still fails. Warnings are skipped, so they alone never make it fail.
  long long errors = 0, unfixed_errors = 0;
  for (const auto& f : report.Findings()) {
    if (!f.error) continue;
    ++errors;
    if (!f.fixed) ++unfixed_errors;
  }

  if (flags.Bool("json")) {
    Json findings = Json::array();
    for (const auto& f : report.Findings()) findings.push_back(findingJson(f));
    // The findings go out in a success envelope even when errors remain; the failure is returned
    // further down, after the output. Only a print error ends the command here.
    if (auto printed = PrintSuccess(
            SortedObject(Members{{"findings", std::move(findings)}, {"fixed", fixed}}));
        !printed) {
      return printed;
    }
  } else {
    for (const auto& f : report.Findings()) Out(findingLine(f, fix) + "\n");
    if (report.Findings().empty()) {
      Out("No problems found\n");
    } else {
      // Warnings are what is left after the errors: five findings with two errors give three
      // warnings.
      Out(fmt::format("{} finding(s): {} error(s), {} warning(s); {} fixed\n",
                      report.Findings().size(), errors,
                      static_cast<long long>(report.Findings().size()) - errors, fixed));
    }
  }
  if (unfixed_errors > 0) {
    return Failf("doctor found {} error(s){}", unfixed_errors, fix ? " it could not fix" : "");
  }
  return {};
}

}  // namespace kestrom::lr::commands
