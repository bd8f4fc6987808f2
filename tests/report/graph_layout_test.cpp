#include "kestrom-lr/report/graph_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/report/graph_geometry.h"

namespace kestrom::lr::report {
namespace {

using testing::report::Box;
using testing::report::IndexGridCrossings;
using testing::report::PointsUnderBoxes;
using testing::report::SamplePath;
using testing::report::TangledGraph;

using Deps = std::vector<std::vector<long long>>;

// A chain where each milestone needs the one before, plus a long jump back to the first.
Deps Chain(int n) {
  Deps deps(static_cast<std::size_t>(n));
  for (int i = 1; i < n; ++i) deps[static_cast<std::size_t>(i)] = {i - 1};
  if (n > 3) deps.back().push_back(0);
  return deps;
}

std::vector<Box> Boxes(const GraphLayout& layout) {
  std::vector<Box> boxes;
  for (const GraphBox& b : layout.boxes) {
    boxes.push_back({static_cast<double>(b.x), static_cast<double>(b.y),
                     static_cast<double>(layout.box_width),
                     static_cast<double>(layout.box_height)});
  }
  return boxes;
}

// What every layout must hold: boxes inside the drawing and apart, each in the layer after its
// deepest dependency, arrows from a box's bottom to the next one's top and never under a box.
void ExpectSound(const Deps& deps, const GraphLayout& layout) {
  ASSERT_EQ(layout.boxes.size(), deps.size());
  for (std::size_t i = 0; i < layout.boxes.size(); ++i) {
    const GraphBox& b = layout.boxes[i];
    EXPECT_GE(b.x, 0);
    EXPECT_LE(b.x + layout.box_width, layout.width) << "box " << i;
    EXPECT_LE(b.y + layout.box_height, layout.height) << "box " << i;
    for (std::size_t j = 0; j < i; ++j) {
      const GraphBox& o = layout.boxes[j];
      const bool apart = b.x >= o.x + layout.box_width || o.x >= b.x + layout.box_width ||
                         b.y >= o.y + layout.box_height || o.y >= b.y + layout.box_height;
      EXPECT_TRUE(apart) << "boxes " << j << " and " << i << " overlap";
    }
  }
  const std::vector<Box> boxes = Boxes(layout);
  for (const GraphEdge& e : layout.edges) {
    EXPECT_LT(layout.boxes[e.from].layer, layout.boxes[e.to].layer);
    const auto path = SamplePath(e.path);
    ASSERT_FALSE(path.empty()) << e.path;
    EXPECT_EQ(PointsUnderBoxes(path, boxes), 0) << e.from << " -> " << e.to << ": " << e.path;
    EXPECT_EQ(path.front().a.y, layout.boxes[e.from].y + layout.box_height);
    EXPECT_EQ(path.back().b.y, layout.boxes[e.to].y);
  }
}

class GraphLayoutTest : public ::testing::TestWithParam<int> {};

TEST_P(GraphLayoutTest, ChainsGoOneLayerEachWithTheLongJumpAroundTheBoxes) {
  const int n = GetParam();
  const Deps deps = Chain(n);
  const GraphLayout layout = LayoutGraph(deps);
  ExpectSound(deps, layout);
  EXPECT_EQ(layout.layers, n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(layout.boxes[static_cast<std::size_t>(i)].layer, i);
  std::size_t expected_edges = n > 1 ? static_cast<std::size_t>(n - 1) : 0;
  if (n > 3) ++expected_edges;
  EXPECT_EQ(layout.edges.size(), expected_edges);
  EXPECT_EQ(layout.crossings, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, GraphLayoutTest, ::testing::Values(1, 2, 6, 7, 30, 500));

// Fixed graphs with the crossings their best two-layer orders have.
TEST(GraphLayout, CrossingCountsOnFixedGraphs) {
  struct Case {
    const char* name;
    Deps deps;
    long long crossings;
  };
  const std::vector<Case> cases = {
      // Index order crosses the two arrows; swapping the second layer does not.
      {"swap", {{}, {}, {1}, {0}}, 0},
      // A tree never needs to cross.
      {"tree", {{}, {0}, {0}, {1}, {2}, {1}, {2}, {3}}, 0},
      // Two layers of three, every box below needing every box above: 3 x 3 crossings in any
      // order.
      {"complete 3x3", {{}, {}, {}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, 9},
      // A long arrow past a layer goes through a slot of its own, not across the boxes.
      {"skip", {{}, {0}, {1}, {0, 2}}, 0},
  };
  for (const Case& c : cases) {
    const GraphLayout layout = LayoutGraph(c.deps);
    ExpectSound(c.deps, layout);
    EXPECT_EQ(layout.crossings, c.crossings) << c.name;
  }
}

// The report's former drawing (index order, six to a row, centre to centre) against the layout,
// both counted on the drawn geometry.
TEST(GraphLayout, CrossesLessThanTheIndexOrderGrid) {
  for (int n : {40, 60}) {
    const Deps deps = TangledGraph(n);
    const GraphLayout layout = LayoutGraph(deps);
    ExpectSound(deps, layout);
    std::vector<std::vector<GraphSegment>> drawn;
    for (const GraphEdge& e : layout.edges) drawn.push_back(SamplePath(e.path));
    const long long measured = CountSegmentCrossings(drawn);
    const long long grid = IndexGridCrossings(deps);
    EXPECT_LT(measured, grid) << n << " milestones: " << measured << " against " << grid
                              << " (layers: " << layout.crossings << ")";
  }
}

TEST(GraphLayout, IgnoresDependenciesThatNameNoOtherBoxAndBreaksCycles) {
  const GraphLayout stray = LayoutGraph({{}, {1, 5, -1}, {0}});
  ASSERT_EQ(stray.edges.size(), 1u);
  EXPECT_EQ(stray.edges[0].from, 0u);
  EXPECT_EQ(stray.edges[0].to, 2u);

  // 0 -> 1 -> 2 -> 0: one arrow of the cycle is left out, the rest are drawn downwards.
  const Deps cycle = {{2}, {0}, {1}, {2}};
  const GraphLayout layout = LayoutGraph(cycle);
  ExpectSound(cycle, layout);
  EXPECT_EQ(layout.edges.size(), 3u);
  EXPECT_EQ(LongestPathLayers(cycle), (std::vector<int>{0, 1, 2, 3}));
}

TEST(GraphLayout, LayersAreTheLongestChainOfDependencies) {
  const Deps deps = {{}, {0}, {}, {1, 2}, {2}, {3, 0}};
  EXPECT_EQ(LongestPathLayers(deps), (std::vector<int>{0, 1, 0, 2, 1, 3}));
  EXPECT_EQ(LongestPathLayers(Chain(5000)).back(), 4999);
}

TEST(GraphLayout, EmptyGraph) {
  const GraphLayout layout = LayoutGraph({});
  EXPECT_TRUE(layout.boxes.empty());
  EXPECT_TRUE(layout.edges.empty());
}

}  // namespace
}  // namespace kestrom::lr::report
