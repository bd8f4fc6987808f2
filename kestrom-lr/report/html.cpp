// The HTML report. Layout constants are in pixels; every drawing is SVG inside the page.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/text.h"
#include "kestrom-lr/report/escape.h"
#include "kestrom-lr/report/graph_layout.h"
#include "kestrom-lr/report/render.h"
#include "kestrom-lr/report/writer.h"
#include "kestrom-lr/version.h"

namespace kestrom::lr::report {
namespace {

// CSS class of a state, for the known states only: a record may hold any text.
std::string_view StateClass(std::string_view state) {
  static constexpr std::string_view kKnown[] = {"PENDING",   "PLANNING", "IMPLEMENTING",
                                                "VERIFYING", "FIXING",   "SUMMARIZING",
                                                "COMPLETED", "FAILED",   "EXECUTING"};
  for (std::string_view known : kKnown) {
    if (state == known) return known;
  }
  return "OTHER";
}

constexpr std::string_view kStyle = R"css(
:root{--ink:#1f2328;--muted:#59636e;--line:#d1d9e0;--bg:#ffffff;--panel:#f6f8fa}
*{box-sizing:border-box}
body{margin:0;padding:24px;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:var(--ink);background:var(--bg)}
main{max-width:1232px;margin:0 auto}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:17px;margin:28px 0 10px;padding-bottom:4px;border-bottom:1px solid var(--line)}
h3{font-size:15px;margin:0 0 6px}
code{font:12px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.muted{color:var(--muted)}
.facts{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px;margin:12px 0}
.facts dt{color:var(--muted)}
.facts dd{margin:0;overflow-wrap:anywhere}
.progress{height:14px;background:var(--panel);border:1px solid var(--line);border-radius:7px;overflow:hidden;max-width:600px}
.progress div{height:100%;background:#2da44e}
.state{display:inline-block;padding:0 7px;border-radius:10px;font-size:12px;font-weight:600;color:#1f2328;background:#d8dee4;vertical-align:1px}
.tag{display:inline-block;padding:0 6px;border:1px solid #1f2328;border-radius:10px;font-size:11px;margin-left:6px}
.st-PENDING{background:#e6eaef}.st-PLANNING{background:#b6d7ff}.st-IMPLEMENTING{background:#80b3ff}
.st-VERIFYING{background:#f5d76e}.st-FIXING{background:#f4a261}.st-SUMMARIZING{background:#c4b5fd}
.st-COMPLETED{background:#8fd9a0}.st-FAILED{background:#ff8f87}.st-EXECUTING{background:#80b3ff}.st-OTHER{background:#d8dee4}
svg{display:block;max-width:100%;height:auto}
svg text{font:11px system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;fill:#1f2328}
svg .node rect.box{stroke:#57606a;stroke-width:1}
svg .node.st-PENDING rect.box{fill:#e6eaef}svg .node.st-PLANNING rect.box{fill:#b6d7ff}
svg .node.st-IMPLEMENTING rect.box{fill:#80b3ff}svg .node.st-VERIFYING rect.box{fill:#f5d76e}
svg .node.st-FIXING rect.box{fill:#f4a261}svg .node.st-SUMMARIZING rect.box{fill:#c4b5fd}
svg .node.st-COMPLETED rect.box{fill:#8fd9a0}svg .node.st-FAILED rect.box{fill:#ff8f87}
svg .node.st-OTHER rect.box{fill:#d8dee4}
svg .node text.head{font-weight:600}
svg .current-mark{fill:none;stroke:#1f2328;stroke-width:2.5;stroke-dasharray:5 3}
svg .edge{fill:none;stroke:#6e7781;stroke-width:1.2;opacity:.8}
svg .arrowhead{fill:#6e7781}
svg .axis{stroke:#d1d9e0}
.ph-PLANNING{fill:#b6d7ff;background:#b6d7ff}.ph-IMPLEMENTING{fill:#80b3ff;background:#80b3ff}
.ph-VERIFYING{fill:#f5d76e;background:#f5d76e}.ph-FIXING{fill:#f4a261;background:#f4a261}
.ph-SUMMARIZING{fill:#c4b5fd;background:#c4b5fd}
svg .open{stroke:#1f2328;stroke-width:1;stroke-dasharray:3 2}
.legend{display:flex;flex-wrap:wrap;gap:6px 14px;margin:0 0 8px;padding:0;list-style:none;font-size:12px}
.legend i{display:inline-block;width:12px;height:12px;border-radius:3px;margin-right:4px;vertical-align:-2px;border:1px solid #8c959f}
.scroll{overflow-x:auto}
.milestone{border:1px solid var(--line);border-radius:8px;padding:12px 14px;margin:0 0 12px}
.milestone.current{border:2px solid #1f2328}
.milestone .desc{margin:0 0 8px;white-space:pre-wrap;overflow-wrap:anywhere}
.kv{display:grid;grid-template-columns:max-content 1fr;gap:2px 14px;margin:0 0 8px}
.kv dt{color:var(--muted)}
.kv dd{margin:0;overflow-wrap:anywhere}
table{border-collapse:collapse;font-size:13px;margin:4px 0 8px}
th,td{border:1px solid var(--line);padding:3px 8px;text-align:left;vertical-align:top}
thead th{background:var(--panel);font-weight:600}
td.v-passed{background:#dafbe1}td.v-failed{background:#ffebe9}td.v-pending{background:#fff8c5}
td.v-sent{color:var(--muted)}td.stale{opacity:.6}
.summary{white-space:pre-wrap;overflow-wrap:anywhere;background:var(--panel);border-radius:6px;padding:8px 10px;margin:0;font-size:13px}
ul.attention{padding-left:20px}
ul.attention li{margin:2px 0}
li.a-failed,li.a-timeout,li.a-overdue{color:#a40e26}
li.a-budget,li.a-orphan{color:#9a6700}
footer{margin-top:28px;color:var(--muted);font-size:12px}
)css";

class Html : public Writer {
 public:
  void Text(std::string_view text) { out_ += EscapeHtml(text); }
};

double Percent(long long part, long long whole) {
  return whole <= 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

void Header(Html& h, const Report& r) {
  h.Raw("<header>\n<h1>");
  h.Text(r.description.empty() ? r.mission_id : r.description);
  h.Raw("</h1>\n<div class=\"muted\">Mission report · <code>");
  h.Text(r.mission_id);
  h.Raw("</code></div>\n<dl class=\"facts\">\n");
  h.F("<dt>State</dt><dd><span class=\"state st-{}\">", StateClass(r.state));
  h.Text(r.state);
  h.Raw("</span></dd>\n<dt>Workspace</dt><dd><code>");
  h.Text(r.workspace);
  h.Raw("</code></dd>\n<dt>Created</dt><dd>");
  h.Text(r.created_at);
  h.F("</dd>\n<dt>Elapsed</dt><dd>{}</dd>\n", FormatDuration(r.elapsed_seconds));
  const double pct = Percent(r.completed, r.total);
  h.F("<dt>Progress</dt><dd>{} of {} milestones completed ({:.0f}%)"
      "<div class=\"progress\" role=\"progressbar\" aria-valuemin=\"0\" aria-valuemax=\"{}\" "
      "aria-valuenow=\"{}\"><div style=\"width:{:.1f}%\"></div></div></dd>\n",
      r.completed, r.total, pct, r.total, r.completed, pct);
  h.Raw("<dt>Current milestone</dt><dd>");
  if (r.current) {
    const MilestoneFacts& m = r.milestones[*r.current];
    h.F("<a href=\"#m{}\">{}</a> ", m.index + 1, m.label);
    h.Text(m.name);
    h.F(" <span class=\"state st-{}\">", StateClass(m.state));
    h.Text(m.state);
    h.Raw("</span>");
  } else {
    h.Raw("—");
  }
  h.F("</dd>\n<dt>Needs attention</dt><dd><a href=\"#attention\">{} item{}</a></dd>\n</dl>\n"
      "</header>\n",
      r.attention.size(), r.attention.size() == 1 ? "" : "s");
}

void Legend(Html& h, std::string_view prefix, const std::vector<std::string_view>& names) {
  h.Raw("<ul class=\"legend\">");
  for (std::string_view name : names) h.F("<li><i class=\"{}{}\"></i>{}</li>", prefix, name, name);
  h.Raw("</ul>\n");
}

void Graph(Html& h, const Report& r) {
  h.Raw("<section id=\"graph\">\n<h2>Dependency graph</h2>\n");
  if (r.milestones.empty()) {
    h.Raw("<p class=\"muted\">No milestones yet.</p>\n</section>\n");
    return;
  }
  Legend(h, "st-",
         {"PENDING", "PLANNING", "IMPLEMENTING", "VERIFYING", "FIXING", "SUMMARIZING", "COMPLETED",
          "FAILED"});
  std::vector<std::vector<long long>> deps;
  deps.reserve(r.milestones.size());
  for (const MilestoneFacts& m : r.milestones) deps.push_back(m.depends_on);
  const GraphLayout layout = LayoutGraph(deps);
  h.F("<svg class=\"graph\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" "
      "aria-label=\"Dependency graph of {2} milestones\">\n",
      layout.width, layout.height, r.milestones.size());
  h.Raw(
      "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
      "markerHeight=\"7\" orient=\"auto-start-reverse\"><path class=\"arrowhead\" "
      "d=\"M0 0L10 5L0 10z\"/></marker></defs>\n<g class=\"edges\">\n");
  for (const GraphEdge& e : layout.edges) {
    h.F("<path class=\"edge\" d=\"{}\" marker-end=\"url(#arrow)\"><title>{} → {}</title></path>\n",
        e.path, r.milestones[e.from].label, r.milestones[e.to].label);
  }
  h.Raw("</g>\n");
  for (std::size_t i = 0; i < r.milestones.size(); ++i) {
    const MilestoneFacts& m = r.milestones[i];
    const GraphBox& b = layout.boxes[i];
    h.F("<g class=\"node st-{}{}\" data-milestone=\"{}\"><title>", StateClass(m.state),
        m.current ? " current" : "", m.label);
    h.Text(fmt::format("{} {} ({})", m.label, m.name, m.state));
    h.F("</title><rect class=\"box\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"6\"/>", b.x,
        b.y, layout.box_width, layout.box_height);
    if (m.current) {
      h.F("<rect class=\"current-mark\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"9\"/>"
          "<text x=\"{}\" y=\"{}\" font-weight=\"600\">▼ current</text>",
          b.x - 4, b.y - 4, layout.box_width + 8, layout.box_height + 8, b.x, b.y - 9);
    }
    h.F("<text class=\"head\" x=\"{}\" y=\"{}\">", b.x + 8, b.y + 18);
    h.Text(fmt::format("{} · {}", m.label, m.state));
    h.F("</text><text x=\"{}\" y=\"{}\">", b.x + 8, b.y + 36);
    h.Text(Utf8Count(m.name) > 24 ? Utf8Prefix(m.name, 23) + "…" : m.name);
    h.Raw("</text></g>\n");
  }
  h.Raw("</svg>\n</section>\n");
}

// The timeline: one row per milestone, one bar per stretch of a phase, on one time axis.
void Timeline(Html& h, const Report& r) {
  h.Raw("<section id=\"timeline\">\n<h2>Timeline</h2>\n");
  const auto& phases = TimelinePhases();
  std::vector<std::string_view> names(phases.begin(), phases.end());
  Legend(h, "ph-", names);
  constexpr int kLabelWidth = 210;
  constexpr int kTotalWidth = 84;
  constexpr int kWidth = 1200;
  constexpr int kBarsWidth = kWidth - kLabelWidth - kTotalWidth - 16;
  constexpr int kRow = 20;
  constexpr int kAxis = 26;
  const int height = kAxis + static_cast<int>(r.milestones.size()) * kRow + 8;
  const double span =
      std::max(1.0, std::chrono::duration<double>(r.span_end - r.span_start).count());
  const auto x_of = [&](TimePoint t) {
    const double s = std::chrono::duration<double>(t - r.span_start).count();
    return kLabelWidth + s / span * kBarsWidth;
  };
  h.F("<div class=\"scroll\"><svg class=\"timeline\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"Timeline of the phases of each "
      "milestone\">\n",
      kWidth, height);
  for (int tick = 0; tick <= 4; ++tick) {
    const double x = kLabelWidth + kBarsWidth * tick / 4.0;
    h.F("<line class=\"axis\" x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\"/>"
        "<text x=\"{0:.1f}\" y=\"14\" text-anchor=\"{3}\">{4}</text>\n",
        x, kAxis - 6, height - 4, tick == 0 ? "start" : (tick == 4 ? "end" : "middle"),
        tick == 0 ? std::string("start") : fmt::format("+{}", FormatDuration(span * tick / 4.0)));
  }
  h.F("<text x=\"{}\" y=\"14\" text-anchor=\"end\" font-weight=\"600\">total</text>\n", kWidth - 4);
  for (std::size_t i = 0; i < r.milestones.size(); ++i) {
    const MilestoneFacts& m = r.milestones[i];
    const int y = kAxis + static_cast<int>(i) * kRow;
    h.F("<g data-milestone=\"{}\"><text x=\"0\" y=\"{}\">", m.label, y + 14);
    h.Text(ShortLabel(m, 30));
    h.Raw("</text>");
    double total = 0;
    for (const PhaseSpan& s : m.phases) {
      const double seconds = std::chrono::duration<double>(s.end - s.start).count();
      total += seconds;
      const double x1 = x_of(s.start);
      const double w = std::max(2.0, x_of(s.end) - x1);
      h.F("<rect class=\"ph-{}{}\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" rx=\"2\">"
          "<title>{} {} {}{}</title></rect>",
          s.phase, s.open ? " open" : "", x1, y + 3, w, kRow - 6, m.label, s.phase,
          FormatDuration(seconds), s.open ? " (so far)" : "");
      if (w >= 46) {
        h.F("<text x=\"{:.1f}\" y=\"{}\" font-size=\"10\">{}</text>", x1 + 3, y + 14,
            FormatDuration(seconds));
      }
    }
    h.F("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text></g>\n", kWidth - 4, y + 14,
        m.phases.empty() ? std::string("—") : FormatDuration(total));
  }
  h.Raw("</svg></div>\n</section>\n");
}

void VerifierTable(Html& h, const MilestoneFacts& m) {
  if (m.verifiers.empty()) return;
  const std::size_t rounds = m.verifiers.front().rounds.size();
  h.Raw("<table class=\"verifiers\"><thead><tr><th>Verifier</th>");
  for (std::size_t r = 0; r < rounds; ++r) {
    h.F("<th>Round {}", r + 1);
    if (r > 0 && r - 1 < m.fix_reasons.size() && !m.fix_reasons[r - 1].empty()) {
      h.Raw("<br><span class=\"muted\">after fix ");
      h.F("{}: ", r);
      h.Text(m.fix_reasons[r - 1]);
      h.Raw("</span>");
    }
    h.Raw("</th>");
  }
  h.Raw("<th>Now</th></tr></thead><tbody>");
  for (const VerifierFacts& v : m.verifiers) {
    h.Raw("<tr><th>");
    h.Text(v.kind);
    h.Raw("</th>");
    for (const RoundVerdict& cell : v.rounds) {
      if (cell.verdict.empty()) {
        h.Raw("<td class=\"muted\">—</td>");
      } else if (cell.verdict == "passed" || cell.verdict == "failed") {
        h.F("<td class=\"v-{}{}\">{}{}</td>", cell.verdict, cell.fresh ? "" : " stale",
            cell.verdict, cell.fresh ? "" : " <small>(stale)</small>");
      } else if (cell.verdict == "sent") {
        h.Raw("<td class=\"v-sent\">sent, verdict overwritten</td>");
      } else {
        h.F("<td class=\"v-{0}\">{0}</td>", cell.verdict);
      }
    }
    h.F("<td class=\"v-{0}\">{0}</td></tr>", v.standing);
  }
  h.Raw("</tbody></table>\n");
}

void Milestones(Html& h, const Report& r) {
  h.Raw("<section id=\"milestones\">\n<h2>Milestones</h2>\n");
  if (r.milestones.empty()) h.Raw("<p class=\"muted\">No milestones yet.</p>\n");
  for (const MilestoneFacts& m : r.milestones) {
    h.F("<article class=\"milestone{}\" id=\"m{}\">\n<h3>{} ", m.current ? " current" : "",
        m.index + 1, m.label);
    h.Text(m.name);
    h.F(" <span class=\"state st-{}\">", StateClass(m.state));
    h.Text(m.state);
    h.F("</span>{}</h3>\n", m.current ? "<span class=\"tag\">current</span>" : "");
    if (!m.description.empty()) {
      h.Raw("<p class=\"desc\">");
      h.Text(m.description);
      h.Raw("</p>\n");
    }
    h.Raw("<dl class=\"kv\">\n<dt>Milestone</dt><dd><code>");
    h.Text(m.milestone_id);
    h.Raw("</code></dd>\n<dt>Depends on</dt><dd>");
    if (m.depends_on.empty()) h.Raw("—");
    for (std::size_t d = 0; d < m.depends_on.size(); ++d) {
      const MilestoneFacts& dep = r.milestones[static_cast<std::size_t>(m.depends_on[d])];
      h.F("{}<a href=\"#m{}\">{}</a>", d ? ", " : "", dep.index + 1, dep.label);
    }
    h.F("</dd>\n<dt>Fix attempts</dt><dd>{} of {}</dd>\n<dt>Child session</dt><dd>", m.fix_attempts,
        m.max_fix_attempts);
    if (m.session_id.empty()) {
      h.Raw("—");
    } else {
      h.Raw("<code>");
      h.Text(m.session_id);
      h.Raw("</code>");
    }
    h.Raw("</dd>\n<dt>Commit</dt><dd>");
    h.Text(m.commit_subject.empty() ? "—" : m.commit_subject);
    h.Raw("</dd>\n<dt>Phases</dt><dd>");
    bool any = false;
    for (const std::string& phase : TimelinePhases()) {
      auto it = m.phase_seconds.find(phase);
      if (it == m.phase_seconds.end()) continue;
      h.F("{}{} {}", any ? " · " : "", phase, FormatDuration(it->second));
      any = true;
    }
    if (!any) h.Raw("—");
    h.Raw("</dd>\n</dl>\n");
    VerifierTable(h, m);
    h.Raw("<div class=\"muted\">Summary</div>\n");
    if (m.summary.empty()) {
      h.Raw("<p class=\"summary muted\">—</p>\n");
    } else {
      h.Raw("<p class=\"summary\">");
      h.Text(m.summary);
      h.Raw("</p>\n");
    }
    h.Raw("</article>\n");
  }
  h.Raw("</section>\n");
}

void Attention(Html& h, const Report& r) {
  h.Raw("<section id=\"attention\">\n<h2>Needs attention</h2>\n");
  if (r.attention.empty()) {
    h.Raw("<p class=\"muted\">Nothing needs attention.</p>\n</section>\n");
    return;
  }
  h.Raw("<ul class=\"attention\">\n");
  for (const AttentionItem& item : r.attention) {
    h.F("<li class=\"a-{}\">", item.kind);
    h.Text(item.text);
    h.Raw("</li>\n");
  }
  h.Raw("</ul>\n</section>\n");
}

}  // namespace

std::string ShortLabel(const MilestoneFacts& m, std::size_t max_chars) {
  std::string name =
      Utf8Count(m.name) > max_chars ? Utf8Prefix(m.name, max_chars - 1) + "…" : m.name;
  return name.empty() ? m.label : m.label + " " + name;
}

std::string RenderHtml(const Report& r) {
  Html h;
  h.Reserve(16384 + r.milestones.size() * 2048);
  // The policy forbids scripts and every fetch outright, so even a text that escaped escaping
  // could not run or call out.
  h.Raw(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
  h.Text("Mission report: " + (r.description.empty() ? r.mission_id : r.description));
  h.Raw("</title>\n<style>");
  h.Raw(kStyle);
  h.Raw("</style>\n</head>\n<body>\n<main>\n");
  Header(h, r);
  Graph(h, r);
  Timeline(h, r);
  Milestones(h, r);
  Attention(h, r);
  h.Raw("<footer>Generated ");
  h.Text(r.generated_at);
  h.Raw(" by kestrom-lr ");
  h.Text(VersionText());
  h.Raw("</footer>\n</main>\n</body>\n</html>\n");
  return h.Take();
}

}  // namespace kestrom::lr::report
