/*
 * Checks the geometry and the edges that LayoutGraph returns. Chain builds dependency lists for a
 * given box count, and the parameterized test lays each one out and compares neighbouring boxes in
 * index order. Two plain tests cover bad dependency indices and an empty graph.
 */
#include "kestrom-lr/report/graph_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrom::lr::report {
namespace {

// A chain where each milestone needs the one before, plus a long jump back to the first.
std::vector<std::vector<long long>> Chain(int n) {
  std::vector<std::vector<long long>> deps(static_cast<std::size_t>(n));
  for (int i = 1; i < n; ++i) deps[static_cast<std::size_t>(i)] = {i - 1};
  // Below four boxes the extra 0 would be no long jump: with n = 2 it would repeat the link to box
  // 0, and with n = 1 box 0 would depend on itself.
  if (n > 3) deps.back().push_back(0);
  return deps;
}

class GraphLayoutTest : public ::testing::TestWithParam<int> {};

TEST_P(GraphLayoutTest, WrapsWithinTheWidthWithoutOverlaps) {
  const int n = GetParam();
  const GraphLayout layout = LayoutGraph(Chain(n));
  EXPECT_LE(layout.width, kMaxGraphWidth);
  ASSERT_EQ(layout.boxes.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < layout.boxes.size(); ++i) {
    const GraphBox& b = layout.boxes[i];
    EXPECT_GE(b.x, 0);
    EXPECT_LE(b.x + layout.box_width, layout.width) << "box " << i;
    EXPECT_LE(b.y + layout.box_height, layout.height) << "box " << i;
    if (i > 0) {
      const GraphBox& prev = layout.boxes[i - 1];
      // Index order: left to right, then the next row.
      EXPECT_TRUE((b.row == prev.row && b.x >= prev.x + layout.box_width) ||
                  (b.row == prev.row + 1 && b.y >= prev.y + layout.box_height))
          << "box " << i;
    }
  }
  // One edge per chain link plus the long jump: n = 7 expects 6 + 1 = 7, n = 2 expects 1.
  std::size_t expected_edges = n > 1 ? static_cast<std::size_t>(n - 1) : 0;
  if (n > 3) ++expected_edges;
  EXPECT_EQ(layout.edges.size(), expected_edges);
  for (const GraphEdge& e : layout.edges) EXPECT_EQ(e.path.front(), 'M');
}

INSTANTIATE_TEST_SUITE_P(Counts, GraphLayoutTest, ::testing::Values(1, 2, 6, 7, 30, 500, 2000));

TEST(GraphLayout, IgnoresDependenciesThatNameNoOtherBox) {
  // Box 1 names itself, an index past the end and a negative one, so the single edge left is box
  // 2's, running from the dependency to the dependent.
  const GraphLayout layout = LayoutGraph({{}, {1, 5, -1}, {0}});
  ASSERT_EQ(layout.edges.size(), 1u);
  EXPECT_EQ(layout.edges[0].from, 0u);
  EXPECT_EQ(layout.edges[0].to, 2u);
}

TEST(GraphLayout, EmptyGraph) {
  const GraphLayout layout = LayoutGraph({});
  EXPECT_TRUE(layout.boxes.empty());
  EXPECT_LE(layout.width, kMaxGraphWidth);
}

}  // namespace
}  // namespace kestrom::lr::report
