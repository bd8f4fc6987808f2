// Placement of the dependency graph: one box per milestone in index order, left to right in rows
// that wrap, so the drawing is never wider than kMaxGraphWidth however many milestones there are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrom::lr::report {

inline constexpr int kMaxGraphWidth = 1200;

struct GraphBox {
  int x = 0;  // top-left corner
  int y = 0;
  int row = 0;
  int column = 0;
};

struct GraphEdge {
  std::size_t from = 0;  // the milestone depended on
  std::size_t to = 0;    // the dependent milestone
  // SVG path data from the edge of the first box to the edge of the second.
  std::string path;
};

struct GraphLayout {
  int width = 0;
  int height = 0;
  int box_width = 0;
  int box_height = 0;
  int columns = 0;
  std::vector<GraphBox> boxes;
  std::vector<GraphEdge> edges;
};

// depends_on[i] lists the positions box i depends on (each an arrow into box i).
GraphLayout LayoutGraph(const std::vector<std::vector<long long>>& depends_on);

}  // namespace kestrom::lr::report
