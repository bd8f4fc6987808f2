/*
 * Turns lists of dependencies into a layered drawing, with boxes in rows, each kept arrow pointing
 * down, and an SVG-style path for each arrow. LayoutGraph takes the layers and kept arrows from
 * Layer, splits long arrows with dummy nodes, orders each layer to lower the crossings, and only
 * then fixes coordinates, ports and paths. Through the ordering steps, the layer lists hold the
 * order and pos mirrors it as numbers, so each reorder must be followed by a renumber before
 * crossings are counted. CountSegmentCrossings stands apart and counts crossings geometrically,
 * from segments its caller supplies.
 */
#include "kestrom-lr/report/graph_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <numeric>

namespace kestrom::lr::report {
namespace {

constexpr int kBoxWidth = 160;
constexpr int kBoxHeight = 48;
constexpr int kSlotWidth = 14;  // the free slot a passing arrow takes in a layer
constexpr int kGap = 22;        // between neighbours in a layer
constexpr int kLayerGap = 64;   // the gap between layers, where arrows turn
constexpr int kMargin = 16;
constexpr int kTopMargin = 24;  // room for the current marker over the first layer
// Upper limit on ordering passes; they alternate direction, so at most twelve run down and twelve
// up.
constexpr int kSweeps = 24;

// Positions in the input list: from is the dependency, drawn higher, and to is the milestone that
// needs it.
struct Edge {
  std::size_t from;
  std::size_t to;
};

struct Layering {
  std::vector<int> layer;
  std::vector<Edge> edges;  // the arrows kept: each from an earlier layer to a later one
};

// Longest-path layers by Kahn's order. When only cycles are left, the lowest remaining
// position goes next and the arrows into it from the rest of its cycle are dropped.
Layering Layer(const std::vector<std::vector<long long>>& depends_on) {
  const std::size_t n = depends_on.size();
  std::vector<std::vector<std::size_t>> out(n);
  std::vector<std::vector<std::size_t>> in(n);
  for (std::size_t to = 0; to < n; ++to) {
    for (long long d : depends_on[to]) {
      // Positions outside the list and self-dependencies are skipped, so the indexing below stays
      // in range.
      if (d < 0 || static_cast<std::size_t>(d) >= n || static_cast<std::size_t>(d) == to) continue;
      const auto from = static_cast<std::size_t>(d);
      // A dependency listed twice would otherwise produce the same arrow twice.
      if (std::find(in[to].begin(), in[to].end(), from) != in[to].end()) continue;
      in[to].push_back(from);
      out[from].push_back(to);
    }
  }
  Layering result;
  result.layer.assign(n, 0);
  std::vector<std::size_t> waiting(n);
  for (std::size_t i = 0; i < n; ++i) waiting[i] = in[i].size();
  std::vector<char> done(n, 0);
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) ready.push_back(i);
  }
  // Only moves forward, since done is never cleared. With 0 and 1 needing each other, 0 is forced
  // out first into layer 0 and the arrow 1 to 0 is dropped; that frees 1, which lands in layer 1
  // and keeps the arrow 0 to 1.
  std::size_t next_stuck = 0;
  for (std::size_t placed = 0; placed < n; ++placed) {
    if (ready.empty()) {
      while (done[next_stuck]) ++next_stuck;
      ready.push_back(next_stuck);
    }
    const std::size_t v = ready.front();
    ready.pop_front();
    done[v] = 1;
    for (std::size_t u : in[v]) {
      // A predecessor not yet placed can only be one bypassed to break a cycle, so its arrow is
      // left out of both the layer and the kept edges.
      if (!done[u] || u == v) continue;
      result.layer[v] = std::max(result.layer[v], result.layer[u] + 1);
      result.edges.push_back({u, v});
    }
    for (std::size_t w : out[v]) {
      // The done test keeps a node that was forced out of a cycle from being queued a second time
      // when its remaining predecessors are placed.
      if (!done[w] && --waiting[w] == 0) ready.push_back(w);
    }
  }
  return result;
}

// Crossings between two adjacent layers: pairs of links whose ends are in opposite orders.
long long CrossingsBetween(const std::vector<std::pair<int, int>>& links) {
  long long count = 0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    for (std::size_t j = i + 1; j < links.size(); ++j) {
      const auto [a1, b1] = links[i];
      const auto [a2, b2] = links[j];
      if ((a1 < a2 && b1 > b2) || (a1 > a2 && b1 < b2)) ++count;
    }
  }
  return count;
}

std::string Num(double v) { return fmt::format("{:.1f}", v); }

// Needs at least one point. A vertical step becomes a line; any other becomes a cubic curve with
// both control points at half height, so it leaves and arrives vertically. From (10,0) to (30,64)
// gives "M10.0 0.0C10.0 32.0 30.0 32.0 30.0 64.0".
std::string PathThrough(const std::vector<GraphPoint>& p) {
  std::string d = fmt::format("M{} {}", Num(p[0].x), Num(p[0].y));
  for (std::size_t i = 1; i < p.size(); ++i) {
    const GraphPoint& a = p[i - 1];
    const GraphPoint& b = p[i];
    if (a.x == b.x) {
      d += fmt::format("L{} {}", Num(b.x), Num(b.y));
      continue;
    }
    const double mid = (a.y + b.y) / 2;
    d += fmt::format("C{} {} {} {} {} {}", Num(a.x), Num(mid), Num(b.x), Num(mid), Num(b.x),
                     Num(b.y));
  }
  return d;
}

// The sign tells on which side of the line from o to a the point b lies; zero means all three are
// in line.
double Cross(GraphPoint o, GraphPoint a, GraphPoint b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// True only when each segment's ends lie strictly on opposite sides of the other, so touching ends
// and overlapping collinear segments do not count.
bool SegmentsCross(const GraphSegment& s, const GraphSegment& t) {
  const double d1 = Cross(t.a, t.b, s.a);
  const double d2 = Cross(t.a, t.b, s.b);
  const double d3 = Cross(s.a, s.b, t.a);
  const double d4 = Cross(s.a, s.b, t.b);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

}  // namespace

std::vector<int> LongestPathLayers(const std::vector<std::vector<long long>>& depends_on) {
  return Layer(depends_on).layer;
}

GraphLayout LayoutGraph(const std::vector<std::vector<long long>>& depends_on) {
  GraphLayout layout;
  layout.box_width = kBoxWidth;
  layout.box_height = kBoxHeight;
  const std::size_t n = depends_on.size();
  // The maximum taken over the layers below needs at least one element.
  if (n == 0) {
    layout.width = 2 * kMargin;
    layout.height = kTopMargin;
    return layout;
  }
  const Layering layering = Layer(depends_on);
  const int layer_count = *std::max_element(layering.layer.begin(), layering.layer.end()) + 1;
  layout.layers = layer_count;

  // The layered graph: the boxes, then one dummy per layer an arrow passes through.
  std::vector<int> node_layer(layering.layer.begin(), layering.layer.end());
  // Nodes below n are boxes and the rest are dummies, which is what the later "v < n" tests rely
  // on. These lists grow together with node_layer.
  std::vector<std::vector<std::size_t>> up(n);  // neighbours in the layer above
  std::vector<std::vector<std::size_t>> down(n);
  std::vector<std::vector<std::size_t>> chains;  // per kept arrow: its nodes, first to last
  for (const Edge& e : layering.edges) {
    std::vector<std::size_t> chain = {e.from};
    // An arrow from layer 0 to layer 3 gets dummies in layers 1 and 2, so each link joins adjacent
    // layers, as the crossing count requires.
    for (int l = node_layer[e.from] + 1; l < node_layer[e.to]; ++l) {
      chain.push_back(node_layer.size());
      node_layer.push_back(l);
      up.emplace_back();
      down.emplace_back();
    }
    chain.push_back(e.to);
    for (std::size_t k = 1; k < chain.size(); ++k) {
      down[chain[k - 1]].push_back(chain[k]);
      up[chain[k]].push_back(chain[k - 1]);
    }
    chains.push_back(std::move(chain));
  }
  const std::size_t nodes = node_layer.size();
  std::vector<std::vector<std::size_t>> layers(static_cast<std::size_t>(layer_count));
  for (std::size_t v = 0; v < nodes; ++v) {
    layers[static_cast<std::size_t>(node_layer[v])].push_back(v);
  }
  std::vector<double> pos(nodes, 0);
  const auto renumber = [&](const std::vector<std::size_t>& layer) {
    for (std::size_t k = 0; k < layer.size(); ++k) pos[layer[k]] = static_cast<double>(k);
  };
  for (const auto& layer : layers) renumber(layer);
  const auto crossings = [&] {
    long long total = 0;
    for (std::size_t l = 0; l + 1 < layers.size(); ++l) {
      std::vector<std::pair<int, int>> links;
      for (std::size_t v : layers[l]) {
        for (std::size_t w : down[v])
          links.emplace_back(static_cast<int>(pos[v]), static_cast<int>(pos[w]));
      }
      total += CrossingsBetween(links);
    }
    return total;
  };
  long long best = crossings();
  std::vector<std::vector<std::size_t>> best_layers = layers;
  std::vector<double> key(nodes, 0);
  for (int sweep = 0; sweep < kSweeps && best > 0; ++sweep) {
    const bool downward = sweep % 2 == 0;
    for (std::size_t k = 1; k < layers.size(); ++k) {
      // With four layers a downward pass visits 1, 2, 3 and an upward pass 2, 1, 0; the layer it
      // starts from stays fixed as the reference.
      auto& layer = layers[downward ? k : layers.size() - 1 - k];
      const auto& neighbours = downward ? up : down;
      for (std::size_t v : layer) {
        const auto& nb = neighbours[v];
        // A node with no neighbour on that side has no average, so its present position serves as
        // its key.
        if (nb.empty()) {
          key[v] = pos[v];
          continue;
        }
        double sum = 0;
        for (std::size_t w : nb) sum += pos[w];
        key[v] = sum / static_cast<double>(nb.size());
      }
      // Stable, so nodes with equal averages keep their order.
      std::stable_sort(layer.begin(), layer.end(),
                       [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });
      renumber(layer);
    }
    // A pass can make things worse, so the best order is saved while the next pass carries on from
    // the latest one.
    if (const long long c = crossings(); c < best) {
      best = c;
      best_layers = layers;
    }
  }
  layers = std::move(best_layers);
  // pos still describes the last pass, which need not be the best one.
  for (const auto& layer : layers) renumber(layer);
  // Then neighbours swapped wherever that alone crosses fewer arrows, until no swap helps.
  const auto local = [&](std::size_t l) {
    long long total = 0;
    for (std::size_t side = 0; side < 2; ++side) {
      if ((side == 0 && l == 0) || (side == 1 && l + 1 >= layers.size())) continue;
      const auto& upper = layers[side == 0 ? l - 1 : l];
      std::vector<std::pair<int, int>> links;
      for (std::size_t v : upper) {
        for (std::size_t w : down[v])
          links.emplace_back(static_cast<int>(pos[v]), static_cast<int>(pos[w]));
      }
      total += CrossingsBetween(links);
    }
    return total;
  };
  for (bool improved = best > 0; improved;) {
    improved = false;
    for (std::size_t l = 0; l < layers.size(); ++l) {
      auto& layer = layers[l];
      for (std::size_t k = 0; k + 1 < layer.size(); ++k) {
        const long long before = local(l);
        std::swap(layer[k], layer[k + 1]);
        renumber(layer);
        // Only a strict drop is kept. The total therefore falls with each accepted swap and cannot
        // go below zero, which makes the outer loop end.
        if (local(l) < before) {
          improved = true;
        } else {
          std::swap(layer[k], layer[k + 1]);
          renumber(layer);
        }
      }
    }
  }
  layout.crossings = crossings();

  // Across: each layer packed left to right and centred on the widest.
  const auto item_width = [&](std::size_t v) { return v < n ? kBoxWidth : kSlotWidth; };
  std::vector<int> layer_width(layers.size(), 0);
  for (std::size_t l = 0; l < layers.size(); ++l) {
    for (std::size_t k = 0; k < layers[l].size(); ++k) {
      // The gap goes before every item but the first: a box and a slot take 160 + 22 + 14 = 196.
      layer_width[l] += item_width(layers[l][k]) + (k ? kGap : 0);
    }
  }
  const int widest = *std::max_element(layer_width.begin(), layer_width.end());
  layout.width = widest + 2 * kMargin;
  layout.height = kTopMargin + layer_count * kBoxHeight + (layer_count - 1) * kLayerGap + kMargin;
  std::vector<double> left(nodes, 0);
  const auto top_of = [](int layer) { return kTopMargin + layer * (kBoxHeight + kLayerGap); };
  for (std::size_t l = 0; l < layers.size(); ++l) {
    double x = kMargin + (widest - layer_width[l]) / 2.0;
    for (std::size_t v : layers[l]) {
      left[v] = x;
      x += item_width(v) + kGap;
    }
  }
  layout.boxes.resize(n);
  for (std::size_t v = 0; v < n; ++v) {
    GraphBox& b = layout.boxes[v];
    // Drops the half unit that centring can leave; centre reads this rounded value back, so ports
    // follow the box as placed.
    b.x = static_cast<int>(left[v]);
    b.y = top_of(node_layer[v]);
    b.layer = node_layer[v];
    b.order = static_cast<int>(pos[v]);
  }
  const auto centre = [&](std::size_t v) {
    return v < n ? layout.boxes[v].x + kBoxWidth / 2.0 : left[v] + kSlotWidth / 2.0;
  };

  // Ports: a box's arrows leave its bottom and enter its top spread out in the order of where
  // they go, so two arrows never share a point or cross at the box.
  std::vector<std::vector<std::size_t>> leaving(n);
  std::vector<std::vector<std::size_t>> entering(n);
  for (std::size_t c = 0; c < chains.size(); ++c) {
    leaving[chains[c].front()].push_back(c);
    entering[chains[c].back()].push_back(c);
  }
  std::vector<double> out_port(chains.size(), 0);
  std::vector<double> in_port(chains.size(), 0);
  // Sorts a box's arrows by the centre of the next node on their way and spaces them evenly inside
  // the middle 80% of its width. One arrow lands at 16 + 64 = 80, the box's centre; two land at
  // about 58.7 and 101.3. It needs the box and slot positions set beforehand.
  const auto spread = [&](std::size_t v, std::vector<std::size_t>& list, bool out_side,
                          std::vector<double>& port) {
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      const auto& ca = chains[a];
      const auto& cb = chains[b];
      return out_side ? centre(ca[1]) < centre(cb[1])
                      : centre(ca[ca.size() - 2]) < centre(cb[cb.size() - 2]);
    });
    const double usable = kBoxWidth * 0.8;
    const double x0 = layout.boxes[v].x + kBoxWidth * 0.1;
    for (std::size_t k = 0; k < list.size(); ++k) {
      port[list[k]] =
          x0 + usable * static_cast<double>(k + 1) / static_cast<double>(list.size() + 1);
    }
  };
  for (std::size_t v = 0; v < n; ++v) {
    spread(v, leaving[v], true, out_port);
    spread(v, entering[v], false, in_port);
  }
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const auto& chain = chains[c];
    GraphEdge edge;
    edge.from = chain.front();
    edge.to = chain.back();
    edge.points.push_back(
        {out_port[c], static_cast<double>(top_of(node_layer[edge.from]) + kBoxHeight)});
    // Each dummy adds two points with the same x, so the arrow runs straight down through that
    // layer and bends only in the gaps between layers.
    for (std::size_t k = 1; k + 1 < chain.size(); ++k) {
      const double x = centre(chain[k]);
      const double top = top_of(node_layer[chain[k]]);
      edge.points.push_back({x, top});
      edge.points.push_back({x, top + kBoxHeight});
    }
    edge.points.push_back({in_port[c], static_cast<double>(top_of(node_layer[edge.to]))});
    edge.path = PathThrough(edge.points);
    layout.edges.push_back(std::move(edge));
  }
  // No two edges share both ends, so this order is fully determined by the input.
  std::sort(layout.edges.begin(), layout.edges.end(), [](const GraphEdge& a, const GraphEdge& b) {
    return a.to != b.to ? a.to < b.to : a.from < b.from;
  });
  return layout;
}

// Compares segments of different polylines only, so one crossing itself is not counted, while two
// that cross twice count twice.
long long CountSegmentCrossings(const std::vector<std::vector<GraphSegment>>& polylines) {
  long long count = 0;
  for (std::size_t p = 0; p < polylines.size(); ++p) {
    for (std::size_t q = p + 1; q < polylines.size(); ++q) {
      for (const GraphSegment& s : polylines[p]) {
        for (const GraphSegment& t : polylines[q]) count += SegmentsCross(s, t) ? 1 : 0;
      }
    }
  }
  return count;
}

}  // namespace kestrom::lr::report
