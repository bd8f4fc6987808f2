// The HTML report. Layout constants are in pixels; every drawing is SVG inside the page.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <string_view>

#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/report/escape.h"
#include "kestrom-lr/report/graph_layout.h"
#include "kestrom-lr/report/render.h"
#include "kestrom-lr/report/writer.h"
#include "kestrom-lr/version.h"

namespace kestrom::lr::report {
namespace {

// CSS class of a state, for the known states only: a record may hold any text.
std::string_view StateClass(std::string_view state) {
  // The result is a view of one of these literals or of "OTHER", not of the argument, so it needs
  // no escaping in a class attribute and stays valid as a map key after the record's string is
  // gone.
  static constexpr std::string_view kKnown[] = {"PENDING",   "PLANNING", "IMPLEMENTING",
                                                "VERIFYING", "FIXING",   "SUMMARIZING",
                                                "COMPLETED", "FAILED",   "EXECUTING"};
  for (std::string_view known : kKnown) {
    if (state == known) return known;
  }
  // The match is exact and case-sensitive, so an empty state or "completed" in lower case ends
  // here too.
  return "OTHER";
}

// Class prefixes tie this sheet to the drawing code: st- for badges and graph boxes, ph- for
// timeline bars, s- for overview marks, v- for verdict cells, a- for attention items. The ph-
// rules set both fill and background because one class colours an SVG bar and an HTML legend
// swatch. Order matters where selectors are equally specific: the later .facts,.kv columns replace
// the earlier ones, so that long words can shrink the second column. The text goes raw into a
// style element, so it must not contain a closing style tag.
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
li.a-timeout,li.a-overdue{color:#a40e26}
footer{margin-top:28px;color:var(--muted);font-size:12px}
bdi{overflow-wrap:anywhere}
h1,h3,li,td,th,dd,summary,p{overflow-wrap:anywhere;min-width:0}
.facts,.kv{grid-template-columns:max-content minmax(0,1fr)}
.needs{border:2px solid #cf222e;border-radius:8px;padding:4px 16px 10px;margin:16px 0 0}
.needs.calm{border-color:#2da44e}
.needs h2{border:0;margin:10px 0 4px}
.counts{margin:0 0 8px;padding:0;list-style:none;display:flex;flex-wrap:wrap;gap:6px}
.next{background:#ddf4ff;border-radius:6px;padding:8px 12px;margin:8px 0}
.next code{display:block;margin-top:4px;white-space:pre-wrap;overflow-wrap:anywhere}
.when{margin:4px 0 0;font-size:13px}
li.a-failed,li.a-mission-failed,li.a-blocked{color:#a40e26}
li.a-last-fix,li.a-quiet,li.a-orphaned,li.a-checkpoint{color:#9a6700}
svg .node.failed rect.box{stroke:#cf222e;stroke-width:3}
svg .node.ready rect.box{stroke:#1a7f37;stroke-width:3;stroke-dasharray:6 3}
svg .node.context{opacity:.55}
svg .nowline{stroke:#cf222e;stroke-width:1.5;stroke-dasharray:4 3}
svg.overview .focus{fill:none;stroke:#1f2328;stroke-width:1.5}
.s-PENDING{fill:#c9d1d9}.s-PLANNING{fill:#b6d7ff}.s-IMPLEMENTING{fill:#80b3ff}.s-VERIFYING{fill:#f5d76e}
.s-FIXING{fill:#f4a261}.s-SUMMARIZING{fill:#c4b5fd}.s-COMPLETED{fill:#8fd9a0}.s-FAILED{fill:#cf222e}.s-OTHER{fill:#8c959f}
details.milestone>summary{cursor:pointer;list-style-position:outside;margin-left:16px}
details.milestone>summary h3{display:inline;margin:0}
details.milestone[open]>summary{margin-bottom:8px}
.graphbox{overflow-x:auto}
.graphbox svg{max-width:none;margin:0 auto}
table.pending td:first-child{white-space:nowrap}
p.line{margin:0 0 6px}
details.milestone{content-visibility:auto;contain-intrinsic-size:auto 46px}
.cv{content-visibility:auto;contain-intrinsic-size:auto 1200px}
)css";

// Past this many milestones the page draws a reduced graph, and untouched PENDING milestones
// share one table instead of a card each.
constexpr std::size_t kDetailLimit = 60;
// Rows of the timeline at most.
constexpr std::size_t kTimelineRows = 60;

// Adds escaping to the Writer's plain output. Fixed markup goes out through Raw and F, while text
// taken from a record goes through Text or Rec, which pass it to EscapeHtml before appending it to
// out_.
class Html : public Writer {
 public:
  // A record text inside markup that has no element for it (SVG text, titles).
  void Text(std::string_view text) { out_ += EscapeHtml(text); }
  // A record text in the page: isolated, so its direction cannot leak into the report's words.
  void Rec(std::string_view text) {
    out_ += "<bdi>";
    out_ += EscapeHtml(text);
    out_ += "</bdi>";
  }
  void Say(const report::Words& words) {
    // Each phrase carries its own flag: record phrases are escaped and isolated, the report's own
    // words are only escaped. This keeps a sentence that mixes both readable whatever script the
    // record uses.
    for (const Phrase& p : words) {
      if (p.record) {
        Rec(p.text);
      } else {
        Text(p.text);
      }
    }
  }
  // A state badge; only a state the report does not know is a record's own text to isolate.
  void State(std::string_view state) {
    // The class comes from the fixed list even when the visible text does not. An unlisted state
    // such as "PAUSED" gets the class st-OTHER and shows its own text.
    const std::string_view known = StateClass(state);
    F("<span class=\"state st-{}\">", known);
    if (known == "OTHER") {
      Rec(state);
    } else {
      Raw(known);
    }
    Raw("</span>");
  }
};

// A whole of zero or less gives 0 instead of a division by zero. For 1 of 3 the result is 33.33,
// which Header prints as 33% and uses as a bar width of 33.3%. Nothing is clamped, so part is
// expected not to exceed whole.
double Percent(long long part, long long whole) {
  return whole <= 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

void Header(Html& h, const Report& r) {
  h.Raw("<header>\n<h1>");
  // A mission without a description is headed by its identifier; RenderHtml makes the same choice
  // for the page title.
  h.Rec(r.description.empty() ? r.mission_id : r.description);
  h.Raw("</h1>\n<div class=\"muted\">Mission report · <code>");
  h.Rec(r.mission_id);
  h.Raw("</code></div>\n<dl class=\"facts\">\n<dt>State</dt><dd>");
  h.State(r.state);
  h.Raw("</dd>\n<dt>Workspace</dt><dd><code>");
  h.Rec(r.workspace);
  h.Raw("</code></dd>\n<dt>Created</dt><dd>");
  h.Rec(r.created_at);
  h.F("</dd>\n<dt>Elapsed</dt><dd>{}</dd>\n", FormatDuration(r.elapsed_seconds));
  const double pct = Percent(r.completed, r.total);
  // The aria values are counts of milestones, with the total as maximum, while the inner bar's
  // width is a percentage. With no milestones the bar is 0.0% wide.
  h.F("<dt>Progress</dt><dd>{} of {} milestones completed ({:.0f}%)"
      "<div class=\"progress\" role=\"progressbar\" aria-valuemin=\"0\" aria-valuemax=\"{}\" "
      "aria-valuenow=\"{}\"><div style=\"width:{:.1f}%\"></div></div></dd>\n",
      r.completed, r.total, pct, r.total, r.completed, pct);
  h.Raw("<dt>Current milestone</dt><dd>");
  if (r.current) {
    // r.current holds a position in r.milestones and must be within it. The link uses index + 1,
    // the same number that Milestones puts in the id of the card or table row.
    const MilestoneFacts& m = r.milestones[*r.current];
    h.F("<a href=\"#m{}\">{}</a> ", m.index + 1, m.label);
    h.Rec(m.name);
    h.Raw(" ");
    h.State(m.state);
  } else {
    h.Raw("—");
  }
  h.Raw("</dd>\n</dl>\n</header>\n");
}

// What needs the person, first on the page: the counts, each item, then apart from them the
// next step, when anything last happened and the time left.
void Panel(Html& h, const Report& r) {
  // One count drives the heading, its plural and the border: zero items add the class calm, which
  // turns the red border green.
  const std::size_t items = r.attention.size();
  h.F("<section id=\"attention\" class=\"needs{}\">\n<h2>Needs you: {}</h2>\n",
      items == 0 ? " calm" : "",
      items == 0 ? std::string("nothing") : fmt::format("{} item{}", items, items == 1 ? "" : "s"));
  h.Raw("<ul class=\"counts\">");
  for (const StateCount& c : r.state_counts) {
    h.F("<li>{} ", c.count);
    h.State(c.state);
    h.Raw("</li>");
  }
  if (r.state_counts.empty()) h.Raw("<li class=\"muted\">No milestones yet.</li>");
  if (r.retried > 0) h.F("<li class=\"muted\">· {} retried after failing</li>", r.retried);
  h.Raw("</ul>\n");
  if (items > 0) {
    h.Raw("<ul class=\"attention\">\n");
    for (const AttentionItem& item : r.attention) {
      // The item's kind completes a class name. Kinds that have an a- rule in the stylesheet are
      // coloured; another kind is simply shown in the normal ink.
      h.F("<li class=\"a-{}\">", item.kind);
      // Only an item tied to a milestone gets the arrow link; the optional value is a position in
      // r.milestones, not the number in the anchor.
      if (item.milestone) h.F("<a href=\"#m{}\">→</a> ", r.milestones[*item.milestone].index + 1);
      h.Say(item.words);
      h.Raw("</li>\n");
    }
    h.Raw("</ul>\n");
  }
  // The command and the detail are nested in this block, so they appear only together with a next
  // step. Setting either one without next_step shows nothing.
  if (!r.next_step.empty()) {
    h.Raw("<div class=\"next\"><strong>Next step:</strong> ");
    h.Say(r.next_step);
    if (!r.next_command.empty()) {
      h.Raw("<code>");
      h.Rec(r.next_command);
      h.Raw("</code>");
    }
    if (!r.next_detail.empty()) {
      h.Raw("<p class=\"when muted\">");
      h.Say(r.next_detail);
      h.Raw("</p>");
    }
    h.Raw("</div>\n");
  }
  h.Raw("<dl class=\"facts\">\n<dt>Last event</dt><dd>");
  if (r.last_event) {
    // The age is measured from r.now rather than from a fresh clock reading, so it agrees with the
    // other times computed for the same report.
    h.F("{} ago ({}) · ",
        FormatDuration(std::chrono::duration<double>(r.now - *r.last_event).count()),
        FormatRFC3339(*r.last_event));
    h.Say(r.last_event_what);
  } else {
    h.Raw("none");
  }
  h.Raw("</dd>\n");
  // Without an estimate the row is left out, instead of showing a zero that would read as
  // finished.
  if (r.estimate_seconds) {
    h.F("<dt>Time left</dt><dd>about {} <span class=\"muted\">(an estimate: {} milestone{} to go "
        "at the mean of the {} completed)</span></dd>\n",
        FormatDuration(*r.estimate_seconds), r.estimate_left, r.estimate_left == 1 ? "" : "s",
        r.estimate_basis);
  }
  h.Raw("</dl>\n</section>\n");
}

// Prefix and name are joined into the swatch's class, so each name needs a rule under that prefix
// to be coloured. The names go out through F, not Text: callers pass fixed words, not record text.
void Legend(Html& h, std::string_view prefix, const std::vector<std::string_view>& names) {
  h.Raw("<ul class=\"legend\">");
  for (std::string_view name : names) h.F("<li><i class=\"{}{}\"></i>{}</li>", prefix, name, name);
  h.Raw("</ul>\n");
}

// The boxes and arrows of the given milestones; with a focus, the others drawn are context.
void DrawGraph(Html& h, const Report& r, const std::vector<std::size_t>& shown,
               const std::vector<char>* focus) {
  // Translates a milestone's position in the report to its box position in shown, with -1 for one
  // that is not drawn. If shown is {4, 7, 9}, then local[9] is 2, and when milestone 9 depends on
  // 4 and 6 its entry in deps is {0}: the arrow from 6 vanishes because 6 has no box.
  std::vector<long long> local(r.milestones.size(), -1);
  for (std::size_t k = 0; k < shown.size(); ++k) local[shown[k]] = static_cast<long long>(k);
  std::vector<std::vector<long long>> deps;
  deps.reserve(shown.size());
  for (std::size_t i : shown) {
    std::vector<long long> d;
    for (long long dep : r.milestones[i].depends_on) {
      // The dependency indexes local directly, so entries of depends_on must already be valid
      // positions in r.milestones. LayoutGraph's own tolerance for unknown entries comes too late
      // to help here.
      if (local[static_cast<std::size_t>(dep)] >= 0)
        d.push_back(local[static_cast<std::size_t>(dep)]);
    }
    deps.push_back(std::move(d));
  }
  // From here on two numberings are in use. layout.boxes[k] belongs to shown[k], and an edge's
  // from and to are box positions that must go through shown to reach a milestone.
  const GraphLayout layout = LayoutGraph(deps);
  h.F("<div class=\"graphbox\"><svg class=\"graph\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" role=\"img\" aria-label=\"Dependency graph of {2} milestones\" "
      "data-crossings=\"{3}\">\n",
      layout.width, layout.height, shown.size(), layout.crossings);
  // The edges refer to this marker by its id, which has to be unique in the page. Graph calls
  // DrawGraph at most once per report; a second drawing would need another id.
  h.Raw(
      "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
      "markerHeight=\"7\" orient=\"auto-start-reverse\"><path class=\"arrowhead\" "
      "d=\"M0 0L10 5L0 10z\"/></marker></defs>\n<g class=\"edges\">\n");
  // Arrows are written before the boxes because SVG paints in document order, so a box covers any
  // line end that touches it.
  for (const GraphEdge& e : layout.edges) {
    h.F("<path class=\"edge\" d=\"{}\" marker-end=\"url(#arrow)\"><title>{} → {}</title></path>\n",
        e.path, r.milestones[shown[e.from]].label, r.milestones[shown[e.to]].label);
  }
  h.Raw("</g>\n");
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const MilestoneFacts& m = r.milestones[shown[k]];
    const GraphBox& b = layout.boxes[k];
    // focus is indexed by the milestone's position in the report, not by k. A null focus means
    // that no box is faded.
    const bool context = focus && !(*focus)[shown[k]];
    // The classes add up: st- sets the fill, while ready and failed override the outline and
    // context lowers the opacity. The whole box is a link to the milestone's card.
    h.F("<a href=\"#m{}\"><g class=\"node st-{}{}{}{}{}\" data-milestone=\"{}\"><title>",
        m.index + 1, StateClass(m.state), m.current ? " current" : "", m.ready ? " ready" : "",
        m.state == "FAILED" ? " failed" : "", context ? " context" : "", m.label);
    h.Text(m.label + " ");
    h.Text(m.name);
    h.Text(" (");
    h.Text(m.state);
    h.Text(m.ready ? ", ready)" : ")");
    h.F("</title><rect class=\"box\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"6\"/>", b.x,
        b.y, layout.box_width, layout.box_height);
    // The dashed frame lies 4 pixels outside the box on each side, hence 8 more in width and
    // height. Its caption sits 8 pixels above the box, so the layout has to leave space there.
    if (m.current) {
      h.F("<rect class=\"current-mark\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"9\"/>"
          "<text x=\"{}\" y=\"{}\" font-weight=\"600\">▼ current</text>",
          b.x - 4, b.y - 4, layout.box_width + 8, layout.box_height + 8, b.x, b.y - 8);
    }
    h.F("<text class=\"head\" x=\"{}\" y=\"{}\">{} · ", b.x + 8, b.y + 18, m.label);
    h.Text(m.ready ? "ready" : m.state);
    h.F("</text><text x=\"{}\" y=\"{}\">", b.x + 8, b.y + 36);
    // A name of 22 characters is kept whole; one of 23 is cut to 21 plus an ellipsis and so fills
    // 22 again. The title element above carries the full name.
    h.Text(Utf8Count(m.name) > 22 ? Utf8Prefix(m.name, 21) + "…" : m.name);
    h.Raw("</text></g></a>\n");
  }
  h.Raw("</svg></div>\n");
}

// One small mark per milestone, in layer order (layers set apart by a wider gap), coloured by
// state; the milestones the detailed graph draws are outlined.
void Overview(Html& h, const Report& r, const std::vector<char>& drawn) {
  // All milestones take part, so their depends_on positions can be passed on unchanged, without
  // the renumbering that DrawGraph needs.
  std::vector<std::vector<long long>> deps;
  deps.reserve(r.milestones.size());
  for (const MilestoneFacts& m : r.milestones) deps.push_back(m.depends_on);
  const std::vector<int> layers = LongestPathLayers(deps);
  std::vector<std::size_t> order(r.milestones.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort must be stable: order starts as 0, 1, 2 and so on, so milestones of the same layer
  // stay in report order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return layers[a] < layers[b]; });
  constexpr int kMark = 8;
  constexpr int kPitch = 10;
  constexpr int kLayerSpace = 6;
  constexpr int kWidth = 1200;
  // Runs parallel to order, not to r.milestones: at[k] is the top-left corner of the mark for
  // milestone order[k].
  std::vector<std::pair<int, int>> at(order.size());
  int x = 0;
  int y = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // The layer gap is added before the wrap test, and a wrap resets x to 0, so a layer that
    // starts on a new row gets no indent. Within one layer a row holds 120 marks: the last starts
    // at 1190 and ends at 1198, and the next would end at 1208, past 1200.
    if (k > 0 && layers[order[k]] != layers[order[k - 1]]) x += kLayerSpace;
    if (x + kMark > kWidth) {
      x = 0;
      y += kPitch;
    }
    at[k] = {x, y};
    x += kPitch;
  }
  const int height = y + kMark + 2;
  // Layers count from 0, so the number of layers is the highest one plus 1. The empty case is
  // tested first because max_element would then return an end iterator that must not be
  // dereferenced.
  const int depth = layers.empty() ? 0 : *std::max_element(layers.begin(), layers.end()) + 1;
  h.F("<p class=\"muted\">Overview of all {} milestones in {} layer{} by dependency depth, one "
      "mark "
      "each, in the order of their layers; the outlined ones are drawn in detail below.</p>\n",
      r.milestones.size(), depth, depth == 1 ? "" : "s");
  // The viewBox starts at -1 and the width is 2 more than the row, so the outline of a mark at the
  // edge, half of which falls outside its square, is not cut off.
  h.F("<svg class=\"overview\" width=\"{0}\" height=\"{1}\" viewBox=\"-1 -1 {0} {1}\" role=\"img\" "
      "aria-label=\"Overview of the milestones by layer\">\n",
      kWidth + 2, height + 1);
  // A mark per milestone of thousands has to be small: one path per state, every mark a square
  // of it; the marks drawn in detail below are named squares on top.
  std::map<std::string_view, std::string> paths;
  // The map's keys are views returned by StateClass, which refer to literals and stay valid. Its
  // sorted order also makes the output the same for the same report.
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::string& d = paths[StateClass(r.milestones[order[k]].state)];
    // Each mark is one closed subpath: a mark at (20, 10) appends "M20 10h8v8h-8z".
    fmt::format_to(std::back_inserter(d), "M{} {}h{}v{}h-{}z", at[k].first, at[k].second, kMark,
                   kMark, kMark);
  }
  for (const auto& [state, d] : paths) h.F("<path class=\"s-{}\" d=\"{}\"/>\n", state, d);
  // A second pass, after the paths, so that the outlines lie over the coloured squares. drawn is
  // indexed by milestone position, hence the detour through order.
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (!drawn[order[k]]) continue;
    const MilestoneFacts& m = r.milestones[order[k]];
    h.F("<rect class=\"focus\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>{} ",
        at[k].first, at[k].second, kMark, kMark, m.label);
    h.Text(m.state);
    h.Raw("</title></rect>\n");
  }
  h.Raw("</svg>\n");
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
  // The limit is inclusive: 60 milestones are all drawn in full with no context boxes, and 61
  // switch to the overview plus a selection.
  if (r.milestones.size() <= kDetailLimit) {
    std::vector<std::size_t> all(r.milestones.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    DrawGraph(h, r, all, nullptr);
    h.Raw("</section>\n");
    return;
  }
  std::size_t left_out = 0;
  // The call also fills left_out, the number of candidates that did not fit, which is reported to
  // the reader below.
  const std::vector<std::size_t> shown = FocusMilestones(r, kDetailLimit, &left_out);
  std::vector<char> drawn(r.milestones.size(), 0);
  std::vector<char> focus(r.milestones.size(), 0);
  for (std::size_t i : shown) {
    drawn[i] = 1;
    const MilestoneFacts& m = r.milestones[i];
    // drawn marks whatever the detailed graph shows, for the outlines in Overview. focus marks
    // only those shown for their own sake; the rest are neighbours, which DrawGraph fades.
    focus[i] = (m.current || m.ready || m.state == "FAILED") ? 1 : 0;
  }
  Overview(h, r, drawn);
  h.F("<h3>The current, failed and ready milestones with their direct neighbours ({} of {})</h3>\n",
      shown.size(), r.milestones.size());
  if (left_out > 0) {
    h.F("<p class=\"muted\">{} more of them are left out of the drawing to keep it legible.</p>\n",
        left_out);
  }
  // A large report can have nothing to single out. The overview has been written by then, so only
  // the detailed drawing is replaced by a sentence.
  if (shown.empty()) {
    h.Raw("<p class=\"muted\">None: no milestone is current, failed or ready.</p>\n");
  } else {
    DrawGraph(h, r, shown, &focus);
  }
  h.Raw("</section>\n");
}

// The timeline: one row per started milestone, one bar per stretch of a phase, on one time axis
// that ends at the "now" line (or the mission's end). Past kTimelineRows started milestones,
// the failed and current ones and the most recently active of the rest.
void Timeline(Html& h, const Report& r) {
  h.Raw("<section id=\"timeline\">\n<h2>Timeline</h2>\n");
  std::vector<std::size_t> started;
  // A milestone counts as started when it has at least one phase. The calls to front() and back()
  // on phases further down rely on this filter.
  for (std::size_t i = 0; i < r.milestones.size(); ++i) {
    if (!r.milestones[i].phases.empty()) started.push_back(i);
  }
  if (started.empty()) {
    h.Raw("<p class=\"muted\">No milestone has started yet.</p>\n</section>\n");
    return;
  }
  // Kept because started may shrink below; comparing the two sizes later tells whether rows were
  // left out.
  const std::size_t all_started = started.size();
  if (started.size() > kTimelineRows) {
    // Pairs compare by their first member, so a failed or current milestone outranks the others
    // however old it is. Among equals the later start of the last phase wins, and since the
    // comparison is "greater", the best rank comes first.
    const auto rank = [&](std::size_t i) {
      const MilestoneFacts& m = r.milestones[i];
      return std::make_pair(m.state == "FAILED" || m.current ? 1 : 0, m.phases.back().start);
    };
    std::stable_sort(started.begin(), started.end(),
                     [&](std::size_t a, std::size_t b) { return rank(a) > rank(b); });
    // Once the top 60 are kept, the positions are sorted again, so rank decides which rows appear
    // but not their order: rows follow the report from top to bottom.
    started.resize(kTimelineRows);
    std::sort(started.begin(), started.end());
  }
  const auto& phases = TimelinePhases();
  // These views point into the strings of phases, which has to stay in scope until Legend has run.
  std::vector<std::string_view> names(phases.begin(), phases.end());
  Legend(h, "ph-", names);
  if (started.size() < all_started) {
    h.F("<p class=\"muted\">The {} most recently active of {} started milestones (failed and "
        "current ones first); the time axis starts with the first of the others.</p>\n",
        started.size(), all_started);
  }
  // With rows left out, the axis starts with the first of the recent rows; an older failed
  // milestone's bars are cut at the start rather than squeezing every other row.
  TimePoint start = r.span_end;
  TimePoint recent_start = r.span_end;
  bool any_recent = false;
  // One pass finds two candidate starts: the earliest phase of all kept rows, and the earliest
  // among those neither failed nor current.
  for (std::size_t i : started) {
    const MilestoneFacts& m = r.milestones[i];
    start = std::min(start, m.phases.front().start);
    if (m.state != "FAILED" && !m.current) {
      recent_start = std::min(recent_start, m.phases.front().start);
      any_recent = true;
    }
  }
  // any_recent covers the case where every kept row is failed or current. recent_start would then
  // still be span_end and leave an axis of no length, so the earliest start of all is used
  // instead.
  if (started.size() < all_started && any_recent) start = recent_start;
  constexpr int kLabelWidth = 210;
  constexpr int kTotalWidth = 84;
  constexpr int kWidth = 1200;
  // This comes to 1200 - 210 - 84 - 24 = 882, so the bars run from x 210 to x 1092, and the
  // totals, aligned to end at 1196, have their own column.
  constexpr int kBarsWidth = kWidth - kLabelWidth - kTotalWidth - 24;
  constexpr int kRow = 20;
  constexpr int kAxis = 26;
  const int height = kAxis + static_cast<int>(started.size()) * kRow + 8;
  // At least one second, since x_of divides by it and the start can equal the end.
  const double span = std::max(1.0, std::chrono::duration<double>(r.span_end - start).count());
  // Maps a time to a horizontal position and clamps it to the axis, which is what cuts older bars
  // at the left edge. On a span of 3600 seconds, a time 900 seconds after the start gives 210 +
  // 0.25 * 882 = 430.5.
  const auto x_of = [&](TimePoint t) {
    const double s = std::chrono::duration<double>(t - start).count();
    return kLabelWidth + std::clamp(s, 0.0, span) / span * kBarsWidth;
  };
  h.F("<div class=\"scroll\"><svg class=\"timeline\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"Timeline of the phases of each started "
      "milestone\">\n",
      kWidth, height);
  // Four marks at 0, 1/4, 1/2 and 3/4 of the span, at x 210, 430.5, 651 and 871.5. The right end
  // is left to the line drawn after the loop, because its style and label depend on whether the
  // mission is still running.
  for (int tick = 0; tick < 4; ++tick) {
    const double x = kLabelWidth + kBarsWidth * tick / 4.0;
    h.F("<line class=\"axis\" x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\"/>"
        "<text x=\"{0:.1f}\" y=\"14\" text-anchor=\"{3}\">{4}</text>\n",
        x, kAxis - 6, height - 4, tick == 0 ? "start" : "middle",
        tick == 0 ? std::string("start") : fmt::format("+{}", FormatDuration(span * tick / 4.0)));
  }
  const double end_x = kLabelWidth + kBarsWidth;
  h.F("<line class=\"{0}\" x1=\"{1:.1f}\" y1=\"{2}\" x2=\"{1:.1f}\" y2=\"{3}\"/>"
      "<text x=\"{1:.1f}\" y=\"14\" text-anchor=\"middle\" font-weight=\"600\">{4}</text>\n",
      r.running ? "nowline" : "axis", end_x, kAxis - 6, height - 4,
      r.running ? std::string("now") : "end +" + FormatDuration(span));
  h.F("<text x=\"{}\" y=\"14\" text-anchor=\"end\" font-weight=\"600\">total</text>\n", kWidth - 4);
  for (std::size_t row = 0; row < started.size(); ++row) {
    const MilestoneFacts& m = r.milestones[started[row]];
    const int y = kAxis + static_cast<int>(row) * kRow;
    h.F("<g data-milestone=\"{}\"><text x=\"0\" y=\"{}\">", m.label, y + 14);
    h.Text(ShortLabel(m, 26));
    if (m.retries > 0) h.F(" ↻{}", m.retries);
    h.Raw("</text>");
    for (const PhaseSpan& sp : m.phases) {
      // The duration comes from the phase's own times, not from the drawn width, so a bar cut at
      // the axis start still states its full length.
      const double seconds = std::chrono::duration<double>(sp.end - sp.start).count();
      const double x1 = x_of(sp.start);
      // A minimum of 2 pixels keeps a very short phase visible. A phase that lies wholly before
      // the axis start also shows as such a sliver at the left edge.
      const double w = std::max(2.0, x_of(sp.end) - x1);
      h.F("<rect class=\"ph-{}{}\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" rx=\"2\">"
          "<title>{} {} {}{}</title></rect>",
          sp.phase, sp.open ? " open" : "", x1, y + 3, w, kRow - 6, m.label, sp.phase,
          FormatDuration(seconds), sp.open ? " (so far)" : "");
      // The duration is written into the bar only where it has room; a narrower bar still gives it
      // in its title.
      if (w >= 46) {
        h.F("<text x=\"{:.1f}\" y=\"{}\" font-size=\"10\">{}</text>", x1 + 3, y + 14,
            FormatDuration(seconds));
      }
    }
    // The total is the milestone's own figure and not a sum over the visible bars, so cutting the
    // axis does not change it.
    h.F("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text></g>\n", kWidth - 4, y + 14,
        FormatDuration(m.total_seconds));
  }
  h.Raw("</svg></div>\n</section>\n");
}

void VerifierTable(Html& h, const MilestoneFacts& m) {
  if (m.verifiers.empty()) return;
  // The first verifier decides the number of columns. Every verifier needs the same number of
  // rounds, or its row will not line up with the header.
  const std::size_t rounds = m.verifiers.front().rounds.size();
  h.Raw("<table class=\"verifiers\"><thead><tr><th>Verifier</th>");
  for (std::size_t r = 0; r < rounds; ++r) {
    h.F("<th>Round {}", r + 1);
    // A round after the first follows a fix: for r = 2 the heading reads "Round 3" and "after fix
    // 2", with the reason from fix_reasons[1]. The list may be shorter than the rounds, so the
    // bound is tested before the entry is read.
    if (r > 0 && r - 1 < m.fix_reasons.size() && !m.fix_reasons[r - 1].empty()) {
      h.Raw("<br><span class=\"muted\">after fix ");
      h.F("{}: ", r);
      h.Rec(m.fix_reasons[r - 1]);
      h.Raw("</span>");
    }
    h.Raw("</th>");
  }
  h.Raw("<th>Now</th></tr></thead><tbody>");
  for (const VerifierFacts& v : m.verifiers) {
    h.Raw("<tr><th>");
    h.Rec(v.kind);
    h.Raw("</th>");
    for (const RoundVerdict& cell : v.rounds) {
      if (cell.verdict.empty()) {
        h.Raw("<td class=\"muted\">—</td>");
      } else if (cell.verdict == "passed" || cell.verdict == "failed") {
        // A verdict that is not fresh is marked by the word as well as by the faded cell, so it
        // can be told apart without relying on colour.
        h.F("<td class=\"v-{}{}\">{}{}</td>", cell.verdict, cell.fresh ? "" : " stale",
            cell.verdict, cell.fresh ? "" : " <small>(stale)</small>");
      } else if (cell.verdict == "sent") {
        h.Raw("<td class=\"v-sent\">sent, verdict overwritten</td>");
      } else {
        // Other verdicts become both class and text; "pending", for one, has a background rule in
        // the stylesheet.
        h.F("<td class=\"v-{0}\">{0}</td>", cell.verdict);
      }
    }
    h.F("<td class=\"v-{0}\">{0}</td></tr>", v.standing);
  }
  h.Raw("</tbody></table>\n");
}

void Dependencies(Html& h, const Report& r, const MilestoneFacts& m) {
  if (m.depends_on.empty()) h.Raw("—");
  // The links work for both forms of a milestone, since the rows of the "Not started" table carry
  // the same kind of id as the cards.
  for (std::size_t d = 0; d < m.depends_on.size(); ++d) {
    const MilestoneFacts& dep = r.milestones[static_cast<std::size_t>(m.depends_on[d])];
    h.F("{}<a href=\"#m{}\">{}</a>", d ? ", " : "", dep.index + 1, dep.label);
  }
}

void CardHeading(Html& h, const MilestoneFacts& m) {
  // Shared by the folded summary line and the open card. No newline follows the heading, because a
  // completed card continues the same line with its duration and fixes.
  h.F("<h3>{} ", m.label);
  h.Rec(m.name);
  h.Raw(" ");
  h.State(m.state);
  h.F("{}{}</h3>", m.current ? "<span class=\"tag\">current</span>" : "",
      m.ready ? "<span class=\"tag\">ready</span>" : "");
}

// The time spent in each phase, " · " between them; false when the milestone has spent none.
bool PhaseDurations(Html& h, const MilestoneFacts& m) {
  bool any = false;
  // Walking TimelinePhases instead of the map gives the phases in that list's order, and a key of
  // phase_seconds that is not in the list is not printed.
  for (const std::string& phase : TimelinePhases()) {
    auto it = m.phase_seconds.find(phase);
    if (it == m.phase_seconds.end()) continue;
    h.F("{}{} {}", any ? " · " : "", phase, FormatDuration(it->second));
    any = true;
  }
  // The result tells the caller whether anything was written: CardBody prints a dash when it was
  // not, and CompactBody uses it to decide on a separator before its first verdict.
  return any;
}

void CardBody(Html& h, const Report& r, const MilestoneFacts& m) {
  if (!m.description.empty()) {
    h.Raw("<p class=\"desc\">");
    h.Rec(m.description);
    h.Raw("</p>\n");
  }
  h.Raw("<dl class=\"kv\">\n<dt>Milestone</dt><dd><code>");
  h.Rec(m.milestone_id);
  h.Raw("</code></dd>\n<dt>Depends on</dt><dd>");
  Dependencies(h, r, m);
  h.F("</dd>\n<dt>Fix attempts</dt><dd>{} of {}</dd>\n", m.fix_attempts, m.max_fix_attempts);
  if (m.retries > 0)
    h.F("<dt>Retried</dt><dd>{} time{}</dd>\n", m.retries, m.retries == 1 ? "" : "s");
  if (!m.failure_reason.empty()) {
    h.Raw("<dt>Failed because</dt><dd>");
    h.Rec(m.failure_reason);
    h.Raw("</dd>\n");
  }
  h.Raw("<dt>Child session</dt><dd>");
  if (m.session_id.empty()) {
    h.Raw("—");
  } else {
    h.Raw("<code>");
    h.Rec(m.session_id);
    h.Raw("</code>");
  }
  h.Raw("</dd>\n<dt>Commit</dt><dd>");
  if (m.commit_subject.empty()) {
    h.Raw("—");
  } else {
    h.Rec(m.commit_subject);
  }
  h.Raw("</dd>\n<dt>Phases</dt><dd>");
  // The call writes the durations itself; the dash is added only when it wrote none.
  if (!PhaseDurations(h, m)) h.Raw("—");
  h.Raw("</dd>\n</dl>\n");
  VerifierTable(h, m);
  h.Raw("<div class=\"muted\">Summary</div>\n");
  if (m.summary.empty()) {
    h.Raw("<p class=\"summary muted\">—</p>\n");
  } else {
    h.Raw("<p class=\"summary\">");
    h.Rec(m.summary);
    h.Raw("</p>\n");
  }
}

// A completed milestone's card in a report of thousands: the facts a person looks for in two
// lines (the milestone identifier left out), its verdicts as the last one recorded per verifier.
void CompactBody(Html& h, const Report& r, const MilestoneFacts& m) {
  if (!m.description.empty()) {
    h.Raw("<p class=\"desc\">");
    h.Rec(m.description);
    h.Raw("</p>\n");
  }
  h.Raw("<p class=\"line\">depends on ");
  Dependencies(h, r, m);
  if (!m.session_id.empty()) {
    h.Raw(" · session ");
    h.Rec(m.session_id);
  }
  h.Raw(" · commit ");
  if (m.commit_subject.empty()) {
    h.Raw("—");
  } else {
    h.Rec(m.commit_subject);
  }
  h.Raw("</p>\n<p class=\"line\">");
  // any carries over into the verifier loop, so the separator appears between the last phase and
  // the first verdict but not at the start of an empty line.
  bool any = PhaseDurations(h, m);
  for (const VerifierFacts& v : m.verifiers) {
    // Counts down without letting the unsigned index wrap: with 3 rounds k takes the values 2, 1,
    // 0, and with none the body does not run.
    for (std::size_t k = v.rounds.size(); k-- > 0;) {
      const std::string& verdict = v.rounds[k].verdict;
      // Only a real verdict ends the search. Rounds of "failed", "passed", "sent" yield "passed",
      // and a verifier without any verdict is left off the line.
      if (verdict != "passed" && verdict != "failed") continue;
      h.Raw(any ? " · " : "");
      h.Rec(v.kind);
      h.F(" {}", verdict);
      any = true;
      break;
    }
  }
  h.Raw("</p>\n");
  // Unlike CardBody, an empty summary takes no space here, which keeps a long list of completed
  // milestones short.
  if (!m.summary.empty()) {
    h.Raw("<p class=\"summary\">");
    h.Rec(m.summary);
    h.Raw("</p>\n");
  }
}

// A card per milestone; completed ones folded. Past kDetailLimit milestones the untouched
// PENDING ones are rows of one table after the cards.
void Milestones(Html& h, const Report& r) {
  h.Raw("<section id=\"milestones\">\n<h2>Milestones</h2>\n");
  if (r.milestones.empty()) h.Raw("<p class=\"muted\">No milestones yet.</p>\n");
  // Uses the same limit as Graph, so the reduced graph and the shortened list appear together.
  const bool big = r.milestones.size() > kDetailLimit;
  std::vector<const MilestoneFacts*> untouched;
  for (const MilestoneFacts& m : r.milestones) {
    if (big && m.untouched) {
      // The pointers refer into r.milestones, which this function does not change, so they remain
      // valid until the table is written.
      untouched.push_back(&m);
      continue;
    }
    if (m.state == "COMPLETED") {
      // The id matches the links in the header, the panel, the graph and the dependency lists.
      // Cards, folded or not, and table rows share the one scheme of index + 1, so each milestone
      // must be written in just one of these forms.
      h.F("<details class=\"milestone\" id=\"m{}\">\n<summary>", m.index + 1);
      CardHeading(h, m);
      h.F(" <span class=\"muted\">{} · {} fix{}</span></summary>\n",
          FormatDuration(m.total_seconds), m.fix_attempts, m.fix_attempts == 1 ? "" : "es");
      // Only completed milestones are shortened in a big report; the ones still in progress or
      // failed keep the full card.
      if (big) {
        CompactBody(h, r, m);
      } else {
        CardBody(h, r, m);
      }
      h.Raw("</details>\n");
      continue;
    }
    h.F("<article class=\"milestone{}\" id=\"m{}\">\n", m.current ? " current" : "", m.index + 1);
    CardHeading(h, m);
    h.Raw("\n");
    CardBody(h, r, m);
    h.Raw("</article>\n");
  }
  if (!untouched.empty()) {
    // The class cv lets the browser put off rendering the table until it is scrolled near, which
    // matters when there are thousands of rows.
    h.F("<h3>Not started ({})</h3>\n<div class=\"cv\"><table "
        "class=\"pending\"><thead><tr><th>Milestone</th>"
        "<th>Name</th><th>Depends on</th></tr></thead><tbody>\n",
        untouched.size());
    for (const MilestoneFacts* m : untouched) {
      h.F("<tr id=\"m{}\"><td>{}{}</td><td>", m->index + 1, m->label, m->ready ? " (ready)" : "");
      h.Rec(m->name);
      h.Raw("</td><td>");
      for (std::size_t d = 0; d < m->depends_on.size(); ++d) {
        h.F("{}{}", d ? ", " : "", r.milestones[static_cast<std::size_t>(m->depends_on[d])].label);
      }
      h.Raw("</td></tr>\n");
    }
    h.Raw("</tbody></table></div>\n");
  }
  h.Raw("</section>\n");
}

}  // namespace

std::string ShortLabel(const MilestoneFacts& m, std::size_t max_chars) {
  if (m.name.empty()) return m.label;
  // used counts the label and the space after it. With the label "M3" and a limit of 26, used is 3
  // and room is 23, so a name of 30 characters becomes 22 plus an ellipsis, and the whole is
  // exactly 26 long.
  const std::size_t used = Utf8Count(m.label) + 1;
  // The comparison comes before the subtraction because the values are unsigned and would wrap. If
  // the label takes up the limit, room is 1 and a longer name shrinks to the ellipsis alone; the
  // label itself is not cut, so the result can then exceed max_chars.
  const std::size_t room = max_chars > used + 1 ? max_chars - used : 1;
  return m.label + " " + (Utf8Count(m.name) > room ? Utf8Prefix(m.name, room - 1) + "…" : m.name);
}

std::string RenderHtml(const Report& r) {
  Html h;
  // An estimate to save reallocations, not a limit: 100 milestones reserve 102768.
  h.Reserve(32768 + r.milestones.size() * 700);
  // The policy forbids scripts and every fetch outright, so even a text that escaped escaping
  // could not run or call out.
  h.Raw(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
  // A title element holds text only, so this goes through Text; the bdi tags that Rec adds would
  // show up literally.
  h.Text("Mission report: " + (r.description.empty() ? r.mission_id : r.description));
  h.Raw("</title>\n<style>");
  // Styles are inline because the policy refuses to load any; its 'unsafe-inline' covers both this
  // block and the style attribute on the progress bar.
  h.Raw(kStyle);
  h.Raw("</style>\n</head>\n<body>\n<main>\n");
  // The sections follow the reader's needs: facts and open items first, the drawings next, the
  // cards last. Each function closes what it opens, and links forward to cards resolve once the
  // page is loaded.
  Header(h, r);
  Panel(h, r);
  Graph(h, r);
  Timeline(h, r);
  Milestones(h, r);
  h.Raw("<footer>Generated ");
  // The time of generation is read from the report, like the other times shown, and not from the
  // clock.
  h.Rec(r.generated_at);
  h.Raw(" by kestrom-lr ");
  h.Text(VersionText());
  h.Raw("</footer>\n</main>\n</body>\n</html>\n");
  return h.Take();
}

}  // namespace kestrom::lr::report
