// Geometry of a drawn dependency graph, for the layout tests and the browser tests alike: SVG
// path data sampled into straight segments, boxes, the crossings of a drawing and the arrows
// that pass under a box; plus the fixed graphs they are measured on.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "kestrom-lr/report/graph_layout.h"

namespace kestrom::testing::report {

using lr::report::GraphPoint;
using lr::report::GraphSegment;

struct Box {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// The path data the layout writes ("M x y", "L x y", "C x1 y1 x2 y2 x y", commands glued to
// their first number) as segments, each curve cut into 16.
inline std::vector<GraphSegment> SamplePath(const std::string& d) {
  std::vector<GraphSegment> out;
  GraphPoint at;
  const char* p = d.c_str();
  const auto number = [&p] {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    p = end;
    return v;
  };
  while (*p) {
    const char command = *p++;
    if (command == ' ') continue;
    if (command == 'M') {
      at.x = number();
      at.y = number();
    } else if (command == 'L') {
      const GraphPoint to{number(), number()};
      out.push_back({at, to});
      at = to;
    } else if (command == 'C') {
      const GraphPoint c1{number(), number()};
      const GraphPoint c2{number(), number()};
      const GraphPoint to{number(), number()};
      GraphPoint prev = at;
      for (int k = 1; k <= 16; ++k) {
        const double t = k / 16.0;
        const double u = 1 - t;
        const GraphPoint q{
            u * u * u * at.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * to.x,
            u * u * u * at.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * to.y};
        out.push_back({prev, q});
        prev = q;
      }
      at = to;
    } else {
      return {};  // not path data of the layout's making
    }
  }
  return out;
}

// Segments of an arrow that run inside a box (its border excluded), points sampled along them.
inline int PointsUnderBoxes(const std::vector<GraphSegment>& path, const std::vector<Box>& boxes) {
  int under = 0;
  for (const GraphSegment& s : path) {
    for (int k = 0; k <= 8; ++k) {
      const double t = k / 8.0;
      const double x = s.a.x + (s.b.x - s.a.x) * t;
      const double y = s.a.y + (s.b.y - s.a.y) * t;
      for (const Box& b : boxes) {
        if (x > b.x + 0.5 && x < b.x + b.w - 0.5 && y > b.y + 0.5 && y < b.y + b.h - 0.5) ++under;
      }
    }
  }
  return under;
}

// A fixed graph of n milestones, wide and tangled like a large plan: each milestone after the
// first needs one to three of the eight before it.
inline std::vector<std::vector<long long>> TangledGraph(int n) {
  std::vector<std::vector<long long>> deps(static_cast<std::size_t>(n));
  unsigned state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  for (int i = 1; i < n; ++i) {
    const int count = 1 + static_cast<int>(next() % 3);
    for (int k = 0; k < count; ++k) {
      const int back = 1 + static_cast<int>(next() % 8);
      const long long d = i - back < 0 ? 0 : i - back;
      auto& list = deps[static_cast<std::size_t>(i)];
      bool seen = false;
      for (long long e : list) seen |= e == d;
      if (!seen) list.push_back(d);
    }
  }
  return deps;
}

// Crossings of the same graph drawn as the report used to: boxes in index order, six to a row,
// each arrow straight from box centre to box centre.
inline long long IndexGridCrossings(const std::vector<std::vector<long long>>& deps) {
  const auto centre = [](long long i) {
    const long long column = i % 6;
    const long long row = i / 6;
    return GraphPoint{16 + static_cast<double>(column) * 196 + 80,
                      36 + static_cast<double>(row) * 96 + 24};
  };
  std::vector<std::vector<GraphSegment>> lines;
  for (std::size_t to = 0; to < deps.size(); ++to) {
    for (long long from : deps[to]) {
      lines.push_back({{centre(from), centre(static_cast<long long>(to))}});
    }
  }
  return lr::report::CountSegmentCrossings(lines);
}

}  // namespace kestrom::testing::report
