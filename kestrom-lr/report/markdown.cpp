// The Markdown report: tables for the facts, a Mermaid block for the graph, for pasting into a
// pull request. Every record text goes through EscapeMarkdownCell or EscapeMermaidLabel.
#include <fmt/format.h>

#include <string_view>

#include "kestrom-lr/report/escape.h"
#include "kestrom-lr/report/render.h"
#include "kestrom-lr/report/writer.h"

namespace kestrom::lr::report {
namespace {

// Above this many milestones the graph runs top-down, which keeps it readable as a page.
constexpr std::size_t kLeftToRightLimit = 10;
// Each cell of the progress bar stands for 5 percent.
constexpr int kBarCells = 20;

// Mermaid class of a state; unknown states get none.
std::string_view MermaidClass(std::string_view state) {
  // The second column must match the names in kClassDefs, because Graph compares the two to
  // collect the members of each class. A state that is not listed matches none of them, so its
  // node keeps Mermaid's default look.
  static constexpr std::string_view kKnown[][2] = {
      {"PENDING", "pending"},     {"PLANNING", "planning"}, {"IMPLEMENTING", "implementing"},
      {"VERIFYING", "verifying"}, {"FIXING", "fixing"},     {"SUMMARIZING", "summarizing"},
      {"COMPLETED", "completed"}, {"FAILED", "failed"}};
  for (const auto& known : kKnown) {
    if (state == known[0]) return known[1];
  }
  return "";
}

// Fill and stroke repeat the node colours in the HTML report's style sheet; change both together
// to keep the two graphs alike.
constexpr std::string_view kClassDefs[][2] = {
    {"pending", "fill:#e6eaef,stroke:#57606a"},      {"planning", "fill:#b6d7ff,stroke:#57606a"},
    {"implementing", "fill:#80b3ff,stroke:#57606a"}, {"verifying", "fill:#f5d76e,stroke:#57606a"},
    {"fixing", "fill:#f4a261,stroke:#57606a"},       {"summarizing", "fill:#c4b5fd,stroke:#57606a"},
    {"completed", "fill:#8fd9a0,stroke:#57606a"},    {"failed", "fill:#ff8f87,stroke:#57606a"},
};

// Cell is the escaping way to write record text; Raw and F carry table syntax, numbers and fixed
// words. Row escapes only its value, so the name must be a literal that is valid in a table.
class Md : public Writer {
 public:
  void Cell(std::string_view text) { out_ += EscapeMarkdownCell(text); }
  // "| name | value |" with the value escaped, "—" when empty.
  void Row(std::string_view name, std::string_view value) {
    F("| {} | ", name);
    Cell(value.empty() ? "—" : value);
    Raw(" |\n");
  }
};

void Header(Md& md, const Report& r) {
  md.Raw("# Mission report: ");
  md.Cell(r.description.empty() ? r.mission_id : r.description);
  md.Raw("\n\n| Mission | |\n|---|---|\n");
  md.Row("Mission", r.mission_id);
  md.Row("State", r.state);
  md.Row("Workspace", r.workspace);
  md.Row("Created", r.created_at);
  md.Row("Elapsed", FormatDuration(r.elapsed_seconds));
  // Both the bar and the percentage round down: 3 of 8 gives 3 * 20 / 8 = 7 filled cells and 37%.
  // A bar is therefore full only once every milestone is completed. A total of zero gives an empty
  // bar and 0%.
  const int filled =
      r.total <= 0 ? 0 : static_cast<int>(r.completed * kBarCells / std::max(1LL, r.total));
  std::string bar;
  for (int i = 0; i < kBarCells; ++i) bar += i < filled ? "█" : "░";
  const long long pct = r.total <= 0 ? 0 : r.completed * 100 / r.total;
  md.F("| Progress | {} {} of {} milestones completed ({}%) |\n", bar, r.completed, r.total, pct);
  md.Raw("| Current milestone | ");
  if (r.current) {
    const MilestoneFacts& m = r.milestones[*r.current];
    md.Cell(fmt::format("{} {} ({})", m.label, m.name, m.state));
  } else {
    md.Raw("—");
  }
  md.Raw(" |\n");
}

// Writes nodes, then edges, then styling into one Mermaid block. Nodes are called m plus index +
// 1, and the edge and class lines must use the same form to refer to them.
void Graph(Md& md, const Report& r) {
  md.Raw("\n## Dependency graph\n\n");
  if (r.milestones.empty()) {
    md.Raw("No milestones yet.\n");
    return;
  }
  md.F("```mermaid\nflowchart {}\n", r.milestones.size() > kLeftToRightLimit ? "TD" : "LR");
  for (const MilestoneFacts& m : r.milestones) {
    // The label is quoted, and its two parts are escaped separately so that the break between them
    // remains markup.
    md.F("  m{}[\"", m.index + 1);
    md.Raw(EscapeMermaidLabel(fmt::format("{} · {}", m.label, m.name)));
    md.Raw("<br/>");
    md.Raw(EscapeMermaidLabel(m.state));
    md.Raw("\"]\n");
  }
  for (const MilestoneFacts& m : r.milestones) {
    for (long long d : m.depends_on) {
      md.F("  m{} --> m{}\n", r.milestones[static_cast<std::size_t>(d)].index + 1, m.index + 1);
    }
  }
  // A class is written only if some milestone has it. With milestones 1 and 4 completed, members
  // becomes "m1,m4" and one classDef and one class line follow.
  for (const auto& def : kClassDefs) {
    std::string members;
    for (const MilestoneFacts& m : r.milestones) {
      if (MermaidClass(m.state) == def[0])
        members += fmt::format("{}m{}", members.empty() ? "" : ",", m.index + 1);
    }
    if (members.empty()) continue;
    md.F("  classDef {} {}\n  class {} {}\n", def[0], def[1], members, def[0]);
  }
  // This second class sets only the stroke, so the current node keeps the fill of its state.
  if (r.current) {
    md.F("  classDef current stroke:#1f2328,stroke-width:3px\n  class m{} current\n",
         r.milestones[*r.current].index + 1);
  }
  md.Raw("```\n");
}

// Shows total seconds per phase, so repeated stretches of a phase are merged here, while the HTML
// timeline draws them separately.
void Timeline(Md& md, const Report& r) {
  md.Raw("\n## Timeline\n\n");
  if (r.milestones.empty()) {
    md.Raw("No milestones yet.\n");
    return;
  }
  md.Raw("| Milestone | State |");
  for (const std::string& phase : TimelinePhases()) md.F(" {} |", phase);
  md.Raw(" Total |\n|---|---|");
  // The separator row must have as many columns as the heading: two for milestone and state, one
  // right-aligned column per phase and one for the total.
  for (std::size_t i = 0; i < TimelinePhases().size(); ++i) md.Raw("---:|");
  md.Raw("---:|\n");
  for (const MilestoneFacts& m : r.milestones) {
    md.Raw("| ");
    md.Cell(ShortLabel(m, 40));
    md.Raw(" | ");
    md.Cell(m.state);
    md.Raw(" |");
    double total = 0;
    for (const std::string& phase : TimelinePhases()) {
      auto it = m.phase_seconds.find(phase);
      if (it == m.phase_seconds.end()) {
        md.Raw(" — |");
        continue;
      }
      total += it->second;
      // Only the last stretch is checked for being open, so at most one column of a row is marked
      // "so far".
      const bool open = !m.phases.empty() && m.phases.back().open && m.phases.back().phase == phase;
      md.F(" {}{} |", FormatDuration(it->second), open ? " (so far)" : "");
    }
    md.F(" {} |\n", m.phases.empty() ? std::string("—") : FormatDuration(total));
  }
}

// Uses the same wording as the HTML verifier table. The empty and "sent" cases come first; after
// them, only passed and failed can be marked stale.
std::string CellText(const RoundVerdict& cell) {
  if (cell.verdict.empty()) return "—";
  if (cell.verdict == "sent") return "sent, verdict overwritten";
  if ((cell.verdict == "passed" || cell.verdict == "failed") && !cell.fresh) {
    return cell.verdict + " (stale)";
  }
  return cell.verdict;
}

void Milestone(Md& md, const Report& r, const MilestoneFacts& m) {
  md.F("\n### {} · ", m.label);
  md.Cell(m.name);
  md.Raw(" — ");
  md.Cell(m.state);
  if (m.current) md.Raw(" (current)");
  md.Raw("\n\n| Field | Value |\n|---|---|\n");
  md.Row("Description", m.description);
  md.Row("Milestone", m.milestone_id);
  // Stays empty when there are no dependencies, and Row then writes the dash.
  std::string deps;
  for (long long d : m.depends_on) {
    deps += (deps.empty() ? "" : ", ") + r.milestones[static_cast<std::size_t>(d)].label;
  }
  md.Row("Depends on", deps);
  md.F("| Fix attempts | {} of {} |\n", m.fix_attempts, m.max_fix_attempts);
  md.Row("Child session", m.session_id);
  md.Row("Commit", m.commit_subject);
  md.Row("Summary", m.summary);
  if (m.verifiers.empty()) return;
  const std::size_t rounds = m.verifiers.front().rounds.size();
  // The blank line ends the field table; without it these lines would be read as more of its rows.
  md.Raw("\n| Verifier |");
  for (std::size_t i = 0; i < rounds; ++i) {
    md.F(" Round {}", i + 1);
    // Fix 1 comes between rounds 1 and 2, so at i = 1 the heading "Round 2" takes fix_reasons[0].
    if (i > 0 && i - 1 < m.fix_reasons.size() && !m.fix_reasons[i - 1].empty()) {
      md.F(" (after fix {}: ", i);
      md.Cell(m.fix_reasons[i - 1]);
      md.Raw(")");
    }
    md.Raw(" |");
  }
  md.Raw(" Now |\n|---|");
  // Runs once more than there are rounds, for the "Now" column. Two rounds give three cells here
  // and, with the one for the verifier name, four in all.
  for (std::size_t i = 0; i <= rounds; ++i) md.Raw("---|");
  md.Raw("\n");
  for (const VerifierFacts& v : m.verifiers) {
    md.Raw("| ");
    md.Cell(v.kind);
    md.Raw(" |");
    for (const RoundVerdict& cell : v.rounds) md.F(" {} |", CellText(cell));
    md.F(" {} |\n", v.standing);
  }
}

void Attention(Md& md, const Report& r) {
  md.Raw("\n## Needs attention\n\n");
  if (r.attention.empty()) {
    md.Raw("Nothing needs attention.\n");
    return;
  }
  for (const AttentionItem& item : r.attention) {
    md.Raw("- ");
    md.Cell(item.text);
    md.Raw("\n");
  }
}

}  // namespace

// Each section starts with its own newline, which leaves a blank line after the one before. The
// Milestones heading is written here because Milestone is called once per entry.
std::string RenderMarkdown(const Report& r) {
  Md md;
  Header(md, r);
  Graph(md, r);
  Timeline(md, r);
  md.Raw("\n## Milestones\n");
  if (r.milestones.empty()) md.Raw("\nNo milestones yet.\n");
  for (const MilestoneFacts& m : r.milestones) Milestone(md, r, m);
  Attention(md, r);
  // The blank line before the rule matters: dashes directly under a line of text would turn that
  // text into a heading.
  md.Raw("\n---\nGenerated ");
  md.Cell(r.generated_at);
  md.Raw(" by kestrom-lr.\n");
  return md.Take();
}

}  // namespace kestrom::lr::report
