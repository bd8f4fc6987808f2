/*
 * Places boxes on a grid and writes the SVG path of each arrow between them. LayoutGraph first
 * fixes the column count and drawing size, then places all the boxes, and only then builds the
 * edges, because EdgePath reads finished box coordinates. EdgePath picks the sides to join from
 * the row and column of the two boxes. Nothing is kept between calls.
 */
#include "kestrom-lr/report/graph_layout.h"

#include <fmt/format.h>

#include <algorithm>

namespace kestrom::lr::report {
namespace {

constexpr int kBoxWidth = 160;
constexpr int kBoxHeight = 48;
constexpr int kColumnGap = 36;
constexpr int kRowGap = 48;
constexpr int kMargin = 16;
constexpr int kTopMargin = 36;  // room for the arcs over the first row and the current marker
constexpr int kCurve = 30;      // how far arcs bow out of the boxes

std::string Path(int x1, int y1, int cx1, int cy1, int cx2, int cy2, int x2, int y2) {
  return fmt::format("M{} {} C{} {} {} {} {} {}", x1, y1, cx1, cy1, cx2, cy2, x2, y2);
}

// Arrows leave and enter boxes at the sides that face each other, so they cross as few boxes as
// the rows allow.
std::string EdgePath(const GraphBox& from, const GraphBox& to) {
  const int fcx = from.x + kBoxWidth / 2;
  const int tcx = to.x + kBoxWidth / 2;
  if (from.row == to.row) {
    const int y = from.y + kBoxHeight / 2;
    // Neighbours are joined by a straight line across the 36 pixel column gap; an arc is needed
    // only where other boxes stand between the two.
    if (to.column == from.column + 1) {
      return fmt::format("M{} {} L{} {}", from.x + kBoxWidth, y, to.x, y);
    }
    if (to.column == from.column - 1) {
      return fmt::format("M{} {} L{} {}", from.x, y, to.x + kBoxWidth, y);
    }
    // Over the row when pointing forward, under it when pointing back.
    if (to.column > from.column) {
      return Path(fcx, from.y, fcx, from.y - kCurve, tcx, to.y - kCurve, tcx, to.y);
    }
    // Below the last row this arc needs the kCurve that LayoutGraph adds to the height.
    const int bottom = from.y + kBoxHeight;
    return Path(fcx, bottom, fcx, bottom + kCurve, tcx, bottom + kCurve, tcx, bottom);
  }
  if (from.row < to.row) {
    const int y1 = from.y + kBoxHeight;
    return Path(fcx, y1, fcx, y1 + kCurve, tcx, to.y - kCurve, tcx, to.y);
  }
  const int y2 = to.y + kBoxHeight;
  return Path(fcx, from.y, fcx, from.y - kCurve, tcx, y2 + kCurve, tcx, y2);
}

}  // namespace

GraphLayout LayoutGraph(const std::vector<std::vector<long long>>& depends_on) {
  GraphLayout layout;
  layout.box_width = kBoxWidth;
  layout.box_height = kBoxHeight;
  const int count = static_cast<int>(depends_on.size());
  // n boxes have only n - 1 gaps, so one gap is added to the usable width before dividing: (1200 -
  // 32 + 36) / 196 gives 6 columns, which take 1172 pixels.
  const int fit = (kMaxGraphWidth - 2 * kMargin + kColumnGap) / (kBoxWidth + kColumnGap);
  layout.columns = std::max(1, std::min(count, fit));
  // Rounds up, so 8 boxes in 6 columns take (8 + 5) / 6 = 2 rows.
  const int rows = count == 0 ? 0 : (count + layout.columns - 1) / layout.columns;
  layout.width = 2 * kMargin + layout.columns * kBoxWidth + (layout.columns - 1) * kColumnGap;
  layout.height = rows == 0
                      ? kTopMargin
                      : kTopMargin + rows * kBoxHeight + (rows - 1) * kRowGap + kCurve + kMargin;
  layout.boxes.reserve(depends_on.size());
  for (int i = 0; i < count; ++i) {
    GraphBox box;
    box.row = i / layout.columns;
    box.column = i % layout.columns;
    box.x = kMargin + box.column * (kBoxWidth + kColumnGap);
    box.y = kTopMargin + box.row * (kBoxHeight + kRowGap);
    layout.boxes.push_back(box);
  }
  for (std::size_t to = 0; to < depends_on.size(); ++to) {
    for (long long from : depends_on[to]) {
      // Positions outside the list and self-references get no arrow. The range check must come
      // before the cast and the lookup in layout.boxes.
      if (from < 0 || from >= count || static_cast<std::size_t>(from) == to) continue;
      const auto f = static_cast<std::size_t>(from);
      layout.edges.push_back(GraphEdge{f, to, EdgePath(layout.boxes[f], layout.boxes[to])});
    }
  }
  return layout;
}

}  // namespace kestrom::lr::report
