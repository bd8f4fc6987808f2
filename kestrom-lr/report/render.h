// The two report formats. Both lay out the same facts and escape every text that comes from a
// record; neither reads anything but the Report.
#pragma once

#include <string>

#include "kestrom-lr/report/facts.h"

namespace kestrom::lr::report {

// One self-contained HTML document: inline CSS and SVG drawn here, no script, no external
// resource, so it reads the same in any browser without a network.
std::string RenderHtml(const Report& report);

// The same facts as Markdown tables, with the dependency graph as a Mermaid block.
std::string RenderMarkdown(const Report& report);

// "M3 Storage layer" (the name cut to max_chars code points with "…" when longer).
std::string ShortLabel(const MilestoneFacts& m, std::size_t max_chars);

}  // namespace kestrom::lr::report
