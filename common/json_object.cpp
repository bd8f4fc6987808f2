// Helpers for decoded objects: member lookup as every record decoder does it, and the sorted
// forms map-shaped objects are written in.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kestrom {

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.cbegin(); it != obj.cend(); ++it) {
    if (it.key() == key) return &*it;
  }
  for (auto it = obj.cbegin(); it != obj.cend(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      same = lower(k[i]) == lower(key[i]);
    }
    if (same) return &*it;
  }
  return nullptr;
}

Json SortedObject(std::vector<std::pair<std::string, Json>> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  // Appended to the vector underneath: the map's own insert searches linearly for the key.
  auto& dest = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  dest.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Of equal keys the last one wins, as assignment into a map would.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    dest.emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return out;
}

Json SortedObject(std::initializer_list<std::pair<std::string, Json>> members) {
  return SortedObject(std::vector<std::pair<std::string, Json>>(members));
}

Json SortedObject(Json obj) {
  if (!obj.is_object()) return obj;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(obj.size());
  for (auto& [k, v] : obj.items()) members.emplace_back(k, std::move(v));
  return SortedObject(std::move(members));
}

Json SortKeysDeep(Json value) {
  // Iterative: sort a container's own members first, then visit its (now stable) children.
  std::vector<Json*> stack{&value};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      *v = SortedObject(std::move(*v));
      for (auto& member : *v) stack.push_back(&member);
    } else if (v->is_array()) {
      for (auto& element : *v) stack.push_back(&element);
    }
  }
  return value;
}

}  // namespace kestrom
