// Placement of the dependency graph by dependency depth: each milestone in the layer of its
// longest chain of dependencies, top to bottom; within a layer, an order that a few barycentre
// sweeps choose to cross fewer arrows; arrows that leave a box at its bottom, run through the
// gaps between layers and pass a layer only through a slot kept free for them, never under a box.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrom::lr::report {

struct GraphPoint {
  double x = 0;
  double y = 0;
};

struct GraphBox {
  int x = 0;  // top-left corner
  int y = 0;
  int layer = 0;
  int order = 0;  // position in the layer, dummies counted
};

struct GraphEdge {
  std::size_t from = 0;  // the milestone depended on
  std::size_t to = 0;    // the dependent milestone
  // The points the arrow runs through: the port under the first box, the free slot of every
  // layer in between (entering and leaving it), the port over the second box. Consecutive
  // points in different gaps are joined by a curve that stays inside its gap.
  std::vector<GraphPoint> points;
  std::string path;  // SVG path data through points
};

struct GraphLayout {
  int width = 0;
  int height = 0;
  int box_width = 0;
  int box_height = 0;
  int layers = 0;
  long long crossings = 0;  // pairs of arrows that cross between adjacent layers
  std::vector<GraphBox> boxes;
  std::vector<GraphEdge> edges;
};

// depends_on[i] lists the positions box i depends on (each an arrow into box i). Entries that
// name no other box are ignored; an arrow that would close a cycle is left out.
GraphLayout LayoutGraph(const std::vector<std::vector<long long>>& depends_on);

// The layer of each box alone (0 for a box that depends on nothing), in linear time, for
// graphs too large to draw in full. The same rules as LayoutGraph.
std::vector<int> LongestPathLayers(const std::vector<std::vector<long long>>& depends_on);

// Pairs of straight segments that cross (touching at an end does not count); for tests and
// measurements of drawn graphs.
struct GraphSegment {
  GraphPoint a;
  GraphPoint b;
};
long long CountSegmentCrossings(const std::vector<std::vector<GraphSegment>>& polylines);

}  // namespace kestrom::lr::report
