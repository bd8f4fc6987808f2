// The two report formats. Both lay out the same facts and escape every text that comes from a
// record; neither reads anything but the Report.
#pragma once

#include <string>

#include "kestrom-lr/report/facts.h"

namespace kestrom::lr::report {

// One self-contained HTML document: inline CSS and SVG drawn here, no script, no external
// resource, so it reads the same in any browser without a network.
std::string RenderHtml(const Report& report);

// The same facts as Markdown tables, with the dependency graph as a Mermaid block, kept to what
// a pull request takes: at most 500 arrows (past that the reduced graph of the HTML report),
// labels of at most 40 characters, and under 60,000 characters in all (past that the completed
// and pending milestones become tables, and their rows are cut to fit, saying so).
std::string RenderMarkdown(const Report& report);

// "M3 Storage layer", cut to max_chars code points with "…" when longer (the label is kept).
std::string ShortLabel(const MilestoneFacts& m, std::size_t max_chars);

}  // namespace kestrom::lr::report
