// The Markdown report: tables for the facts, a Mermaid block for the graph, for pasting into a
// pull request. Every record text goes through EscapeMarkdownCell or EscapeMermaidLabel.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/report/escape.h"
#include "kestrom-lr/report/render.h"
#include "kestrom-lr/report/writer.h"

namespace kestrom::lr::report {
namespace {

// Above this many milestones the graph runs top-down, which keeps it readable as a page.
constexpr std::size_t kLeftToRightLimit = 10;
// Width of the progress bar in Header; each cell stands for 5 percent.
constexpr int kBarCells = 20;

// Mermaid class of a state; unknown states get none.
std::string_view MermaidClass(std::string_view state) {
  // The second column must use the same names as the first column of kClassDefs, because Graph
  // pairs the two by comparing them; a name missing there leaves its nodes uncoloured.
  static constexpr std::string_view kKnown[][2] = {
      {"PENDING", "pending"},     {"PLANNING", "planning"}, {"IMPLEMENTING", "implementing"},
      {"VERIFYING", "verifying"}, {"FIXING", "fixing"},     {"SUMMARIZING", "summarizing"},
      {"COMPLETED", "completed"}, {"FAILED", "failed"}};
  for (const auto& known : kKnown) {
    if (state == known[0]) return known[1];
  }
  // The empty name equals no entry of kClassDefs, so Graph puts such a node in no state class and
  // it keeps Mermaid's default look.
  return "";
}

constexpr std::string_view kClassDefs[][2] = {
    {"pending", "fill:#e6eaef,stroke:#57606a"},      {"planning", "fill:#b6d7ff,stroke:#57606a"},
    {"implementing", "fill:#80b3ff,stroke:#57606a"}, {"verifying", "fill:#f5d76e,stroke:#57606a"},
    {"fixing", "fill:#f4a261,stroke:#57606a"},       {"summarizing", "fill:#c4b5fd,stroke:#57606a"},
    {"completed", "fill:#8fd9a0,stroke:#57606a"},    {"failed", "fill:#ff8f87,stroke:#57606a"},
};

// Raw and F append text unchanged; only Cell escapes. Text from a record that holds a pipe or a
// line break would split a table row if it were written with the other two.
class Md : public Writer {
 public:
  void Cell(std::string_view text) { out_ += EscapeMarkdownCell(text); }
  // "| name | value |" with the value escaped, "—" when empty.
  void Row(std::string_view name, std::string_view value) {
    // The name is written unescaped, so callers pass fixed words here and put record text in
    // value.
    F("| {} | ", name);
    Cell(value.empty() ? "—" : value);
    Raw(" |\n");
  }
};

// Above this many arrows Mermaid refuses a diagram (its default edge limit).
constexpr std::size_t kMermaidEdgeLimit = 500;
// Nodes of the reduced graph at most.
constexpr std::size_t kReducedNodes = 60;
// Rows of the timeline table at most.
constexpr std::size_t kTimelineRows = 60;
// Code hosts refuse pull-request bodies past 65,536 characters; the report stays under this.
constexpr std::size_t kMaxCharacters = 60000;
// Shared by the graph's node labels and the milestone columns of the tables.
constexpr std::size_t kLabelChars = 40;

void Header(Md& md, const Report& r) {
  md.Raw("# Mission report: ");
  md.Cell(r.description.empty() ? r.mission_id : r.description);
  md.Raw("\n\n| Mission | |\n|---|---|\n");
  md.Row("Mission", r.mission_id);
  md.Row("State", r.state);
  md.Row("Workspace", r.workspace);
  md.Row("Created", r.created_at);
  md.Row("Elapsed", FormatDuration(r.elapsed_seconds));
  // Integer division rounds down, so the last cell fills only when completed reaches total. With 3
  // of 7, 60 / 7 gives 8 filled cells and the percentage below is 300 / 7 = 42. A total of zero or
  // less shows an empty bar and 0%.
  const int filled =
      r.total <= 0 ? 0 : static_cast<int>(r.completed * kBarCells / std::max(1LL, r.total));
  std::string bar;
  for (int i = 0; i < kBarCells; ++i) bar += i < filled ? "█" : "░";
  const long long pct = r.total <= 0 ? 0 : r.completed * 100 / r.total;
  md.F("| Progress | {} {} of {} milestones completed ({}%) |\n", bar, r.completed, r.total, pct);
  md.Raw("| Current milestone | ");
  if (r.current) {
    // current is a position in r.milestones, not a milestone number; Graph uses it the same way.
    const MilestoneFacts& m = r.milestones[*r.current];
    md.Cell(fmt::format("{} {} ({})", m.label, m.name, m.state));
  } else {
    md.Raw("—");
  }
  md.Raw(" |\n");
}

void Panel(Md& md, const Report& r) {
  const std::size_t items = r.attention.size();
  md.F("\n## Needs you: {}\n\n", items == 0
                                     ? std::string("nothing")
                                     : fmt::format("{} item{}", items, items == 1 ? "" : "s"));
  if (r.state_counts.empty()) md.Raw("No milestones yet.\n");
  for (std::size_t i = 0; i < r.state_counts.size(); ++i) {
    // The separator goes before each count but the first, which gives a line such as "3 COMPLETED
    // · 1 FAILED". The line stays open for the retried count and is ended after it.
    md.F("{}{} ", i ? " · " : "", r.state_counts[i].count);
    md.Cell(r.state_counts[i].state);
  }
  if (r.retried > 0) md.F(" · {} retried after failing", r.retried);
  if (!r.state_counts.empty()) md.Raw("\n");
  // The blank line sets the list apart from the counts, so that it isn't read as part of their
  // paragraph.
  if (items > 0) md.Raw("\n");
  for (const AttentionItem& item : r.attention) {
    md.Raw("- ");
    md.Cell(PlainText(item.words));
    md.Raw("\n");
  }
  // The command and the detail only complete this sentence, so without a next step neither is
  // shown, even when set.
  if (!r.next_step.empty()) {
    md.Raw("\n**Next step:** ");
    md.Cell(PlainText(r.next_step));
    if (!r.next_command.empty()) {
      md.Raw(": ");
      md.Cell(r.next_command);
    }
    if (!r.next_detail.empty()) {
      md.Raw(". ");
      md.Cell(PlainText(r.next_detail));
    }
    md.Raw("\n");
  }
  md.Raw("\n**Last event:** ");
  if (r.last_event) {
    // The age is measured against r.now and not the clock, so the repeated renders in
    // RenderMarkdown print the same age and their lengths can be compared.
    md.F("{} ago ({}), ",
         FormatDuration(std::chrono::duration<double>(r.now - *r.last_event).count()),
         FormatRFC3339(*r.last_event));
    md.Cell(PlainText(r.last_event_what));
  } else {
    md.Raw("none");
  }
  md.Raw("\n");
  if (r.estimate_seconds) {
    md.F(
        "\n**Time left:** about {} (an estimate: {} milestone{} to go at the mean of the {} "
        "completed)\n",
        FormatDuration(*r.estimate_seconds), r.estimate_left, r.estimate_left == 1 ? "" : "s",
        r.estimate_basis);
  }
}

// Picks the milestones to show, then writes nodes, arrows and colours for just those. shown and in
// hold positions in r.milestones, while the node names in the diagram come from each milestone's
// index plus one.
void Graph(Md& md, const Report& r) {
  md.Raw("\n## Dependency graph\n\n");
  if (r.milestones.empty()) {
    md.Raw("No milestones yet.\n");
    return;
  }
  std::size_t edges = 0;
  for (const MilestoneFacts& m : r.milestones) edges += m.depends_on.size();
  std::vector<std::size_t> shown;
  // The limit itself is still allowed: 500 arrows draw every milestone, 501 switch to the reduced
  // graph.
  if (edges <= kMermaidEdgeLimit) {
    for (std::size_t i = 0; i < r.milestones.size(); ++i) shown.push_back(i);
  } else {
    std::size_t left_out = 0;
    shown = FocusMilestones(r, kReducedNodes, &left_out);
    // The parenthesis stays open on purpose: the count of milestones left out may follow, and the
    // closing one is written after it.
    md.F(
        "{} arrows are more than a Mermaid diagram takes ({}), so this graph shows only the "
        "current, failed and ready milestones and their direct neighbours ({} of {}",
        edges, kMermaidEdgeLimit, shown.size(), r.milestones.size());
    if (left_out > 0) md.F("; {} more left out", left_out);
    md.Raw(").\n\n");
    // Returning before the fence is opened avoids an empty diagram.
    if (shown.empty()) {
      md.Raw("None of the milestones is current, failed or ready.\n");
      return;
    }
  }
  // Membership by position, so that the arrow loop can test a dependency without searching shown.
  std::vector<char> in(r.milestones.size(), 0);
  for (std::size_t i : shown) in[i] = 1;
  md.F("```mermaid\nflowchart {}\n", shown.size() > kLeftToRightLimit ? "TD" : "LR");
  for (std::size_t i : shown) {
    const MilestoneFacts& m = r.milestones[i];
    md.F("  m{}[\"", m.index + 1);
    std::string label = m.label + " · " + m.name;
    // Cutting to 39 characters leaves room for the "…" within the 40. The cut comes before the
    // escaping, since cutting escaped text could split an escape sequence and leave half of it in
    // the label.
    if (Utf8Count(label) > kLabelChars) label = Utf8Prefix(label, kLabelChars - 1) + "…";
    md.Raw(EscapeMermaidLabel(label));
    md.Raw("<br/>");
    md.Raw(EscapeMermaidLabel(m.state));
    md.Raw("\"]\n");
  }
  for (std::size_t i : shown) {
    const MilestoneFacts& m = r.milestones[i];
    for (long long d : m.depends_on) {
      // Mermaid creates a node for any name an arrow mentions, so an arrow to a milestone that
      // isn't shown would bring it back as a bare, unlabelled box.
      if (!in[static_cast<std::size_t>(d)]) continue;
      // Arrows run from the prerequisite to the milestone that waits for it. The entries of
      // depends_on are positions in r.milestones and must be in range; with indexes equal to
      // positions, a 0 in the list of the fourth milestone gives "m1 --> m4".
      md.F("  m{} --> m{}\n", r.milestones[static_cast<std::size_t>(d)].index + 1, m.index + 1);
    }
  }
  for (const auto& def : kClassDefs) {
    std::string members;
    for (std::size_t i : shown) {
      const MilestoneFacts& m = r.milestones[i];
      if (MermaidClass(m.state) == def[0])
        members += fmt::format("{}m{}", members.empty() ? "" : ",", m.index + 1);
    }
    // A class line needs at least one node, so a state that no shown milestone has gets neither
    // line.
    if (members.empty()) continue;
    md.F("  classDef {} {}\n  class {} {}\n", def[0], def[1], members, def[0]);
  }
  // This class sets only the stroke, so the node keeps the fill of its state. The check on in
  // keeps the class line from naming a node that was not drawn.
  if (r.current && in[*r.current]) {
    md.F("  classDef current stroke:#1f2328,stroke-width:3px\n  class m{} current\n",
         r.milestones[*r.current].index + 1);
  }
  md.Raw("```\n");
}

void Timeline(Md& md, const Report& r) {
  md.Raw("\n## Timeline\n\n");
  std::vector<std::size_t> started;
  for (std::size_t i = 0; i < r.milestones.size(); ++i) {
    // A milestone counts as started once it has a phase. The ranking below relies on this when it
    // calls phases.back().
    if (!r.milestones[i].phases.empty()) started.push_back(i);
  }
  if (started.empty()) {
    md.Raw(r.milestones.empty() ? "No milestones yet.\n" : "No milestone has started yet.\n");
    return;
  }
  if (started.size() > kTimelineRows) {
    const std::size_t all = started.size();
    // Pairs compare by their first member first: a failed or current milestone outranks the others
    // whatever its time, and within each group the later start of the last phase wins.
    const auto rank = [&](std::size_t i) {
      const MilestoneFacts& m = r.milestones[i];
      return std::make_pair(m.state == "FAILED" || m.current ? 1 : 0, m.phases.back().start);
    };
    // Highest rank first; the stable sort leaves milestones of equal rank in mission order.
    std::stable_sort(started.begin(), started.end(),
                     [&](std::size_t a, std::size_t b) { return rank(a) > rank(b); });
    started.resize(kTimelineRows);
    // The ranking only chooses the rows. Sorting the positions again puts the table back in
    // mission order, so with 75 started the best 60 are kept but listed as they stand in the
    // mission.
    std::sort(started.begin(), started.end());
    md.F(
        "The {} most recently active of {} started milestones (failed and current ones "
        "first).\n\n",
        started.size(), all);
  }
  // Header, separator and rows must have the same columns: milestone, state, one for each entry of
  // TimelinePhases(), and the total. The three loops over that list keep them in step.
  md.Raw("| Milestone | State |");
  for (const std::string& phase : TimelinePhases()) md.F(" {} |", phase);
  md.Raw(" Total |\n|---|---|");
  for (std::size_t i = 0; i < TimelinePhases().size(); ++i) md.Raw("---:|");
  md.Raw("---:|\n");
  for (std::size_t i : started) {
    const MilestoneFacts& m = r.milestones[i];
    md.Raw("| ");
    md.Cell(ShortLabel(m, kLabelChars));
    md.Raw(" | ");
    md.Cell(m.state);
    md.Raw(" |");
    for (const std::string& phase : TimelinePhases()) {
      auto it = m.phase_seconds.find(phase);
      // A missing entry shows a dash, which keeps it distinct from a phase recorded with a time of
      // zero.
      if (it == m.phase_seconds.end()) {
        md.Raw(" — |");
        continue;
      }
      // Only the last phase is checked for being open, so at most one column of a row is marked as
      // still growing.
      const bool open = !m.phases.empty() && m.phases.back().open && m.phases.back().phase == phase;
      md.F(" {}{} |", FormatDuration(it->second), open ? " (so far)" : "");
    }
    md.F(" {} |\n", FormatDuration(m.total_seconds));
  }
}

std::string CellText(const RoundVerdict& cell) {
  if (cell.verdict.empty()) return "—";
  if (cell.verdict == "sent") return "sent, verdict overwritten";
  // Only "passed" and "failed" can go stale: a failed verdict that isn't fresh reads "failed
  // (stale)". Other words are shown as they are.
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
  std::string deps;
  // Dependencies are stored as positions and shown as labels. With none, deps stays empty and Row
  // writes a dash.
  for (long long d : m.depends_on) {
    deps += (deps.empty() ? "" : ", ") + r.milestones[static_cast<std::size_t>(d)].label;
  }
  md.Row("Depends on", deps);
  md.F("| Fix attempts | {} of {} |\n", m.fix_attempts, m.max_fix_attempts);
  md.Row("Child session", m.session_id);
  md.Row("Commit", m.commit_subject);
  md.Row("Summary", m.summary);
  if (m.verifiers.empty()) return;
  // The first verifier sets the number of round columns for the whole table, so every verifier
  // must carry the same number of rounds or its row won't line up.
  const std::size_t rounds = m.verifiers.front().rounds.size();
  md.Raw("\n| Verifier |");
  for (std::size_t i = 0; i < rounds; ++i) {
    md.F(" Round {}", i + 1);
    // Round 1 has no fix before it. Round 2, where i is 1, follows fix 1, whose reason is
    // fix_reasons[0]; a missing or empty reason leaves the plain heading.
    if (i > 0 && i - 1 < m.fix_reasons.size() && !m.fix_reasons[i - 1].empty()) {
      md.F(" (after fix {}: ", i);
      md.Cell(m.fix_reasons[i - 1]);
      md.Raw(")");
    }
    md.Raw(" |");
  }
  md.Raw(" Now |\n|---|");
  // One separator more than there are rounds, for the "Now" column.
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

// The PENDING and COMPLETED milestones as two tables, each row within budget characters of
// the file; the rows that do not fit are counted instead.
void SummaryTables(Md& md, const Report& r, std::size_t budget) {
  // Both tables draw on this one count. Completed rows are written first, and pending rows get
  // only what they leave.
  std::size_t used = 0;
  for (const bool completed : {true, false}) {
    const std::string_view state = completed ? "COMPLETED" : "PENDING";
    std::vector<const MilestoneFacts*> rows;
    for (const MilestoneFacts& m : r.milestones) {
      // Must match the test by which Render skips a section; otherwise a milestone would appear
      // twice or not at all.
      if (m.state == state && !m.current) rows.push_back(&m);
    }
    if (rows.empty()) continue;
    md.F("\n### {} milestones ({})\n\n", completed ? "Completed" : "Pending", rows.size());
    md.Raw(completed ? "| Milestone | Fix attempts | Time | Commit |\n|---|---:|---:|---|\n"
                     : "| Milestone | Depends on |\n|---|---|\n");
    std::size_t listed = 0;
    for (const MilestoneFacts* m : rows) {
      // The row is built apart so that its size is known before it goes into the report.
      Md row;
      row.Raw("| ");
      row.Cell(ShortLabel(*m, kLabelChars));
      if (completed) {
        row.F(" | {} of {} | {} | ", m->fix_attempts, m->max_fix_attempts,
              FormatDuration(m->total_seconds));
        row.Cell(m->commit_subject.empty() ? "—" : m->commit_subject);
      } else {
        std::string deps;
        for (long long d : m->depends_on) {
          deps += (deps.empty() ? "" : ", ") + r.milestones[static_cast<std::size_t>(d)].label;
        }
        row.Raw(" | ");
        row.Cell(deps.empty() ? "—" : deps);
      }
      row.Raw(" |\n");
      const std::string text = row.Take();
      // The first row that doesn't fit ends this table, even if a later one is shorter: with a
      // budget of 300 and 250 used, a row of 60 stops it. A budget of 0 lists no rows, which
      // RenderMarkdown uses to measure the rest.
      if (used + text.size() > budget) break;
      used += text.size();
      md.Raw(text);
      ++listed;
    }
    if (listed < rows.size()) {
      md.F(
          "\n{} more {} milestones are not listed here to keep the file short; the HTML report "
          "has them all.\n",
          rows.size() - listed, completed ? "completed" : "pending");
    }
  }
}

// summarise: PENDING and COMPLETED milestones as tables with at most table_budget characters
// of rows, instead of a section each.
std::string Render(const Report& r, bool summarise, std::size_t table_budget) {
  Md md;
  Header(md, r);
  Panel(md, r);
  Graph(md, r);
  Timeline(md, r);
  md.Raw("\n## Milestones\n");
  if (r.milestones.empty()) md.Raw("\nNo milestones yet.\n");
  if (summarise) {
    md.F(
        "\nIn full this report would be over {} characters, more than a pull request takes, so "
        "the completed and pending milestones are summarised in tables.\n",
        kMaxCharacters);
  }
  for (const MilestoneFacts& m : r.milestones) {
    // The current milestone keeps its full section even when its state is COMPLETED or PENDING.
    if (summarise && !m.current && (m.state == "COMPLETED" || m.state == "PENDING")) continue;
    Milestone(md, r, m);
  }
  if (summarise) SummaryTables(md, r, table_budget);
  md.Raw("\n---\nGenerated ");
  md.Cell(r.generated_at);
  md.Raw(" by kestrom-lr.\n");
  return md.Take();
}

}  // namespace

// Returns the full report if it is short enough. Otherwise it renders a summary without table rows
// to measure it, then renders once more with the remaining room as the budget for rows, so up to
// three renders are made.
std::string RenderMarkdown(const Report& r) {
  // A milestone's section is over 200 characters, so past this many the full file is
  // not even tried.
  constexpr std::size_t kSurelyTooMany = kMaxCharacters / 200;
  // 60,000 / 200 is 300, so 299 milestones still get a full attempt and 300 go straight to the
  // summary.
  if (r.milestones.size() < kSurelyTooMany) {
    std::string full = Render(r, false, 0);
    if (Utf8Count(full) < kMaxCharacters) return full;
  }
  // Without the tables' rows the file is this long; they get what is left, less room for the
  // lines that count the rows left out. Rows are measured in bytes, at least their characters.
  const std::size_t bare = Utf8Count(Render(r, true, 0));
  // The sizes are unsigned, so the comparison has to come before the subtraction, which would wrap
  // around. A bare length of 12,000 leaves 47,000 for rows; 59,500 leaves 0.
  const std::size_t room = kMaxCharacters > bare + 1000 ? kMaxCharacters - bare - 1000 : 0;
  return Render(r, true, room);
}

}  // namespace kestrom::lr::report
