// Reading task-CLI JSON replies: a key that is missing or of another kind counts as absent.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/warning.h"
#include "kestrom-lr/ipc/task_ipc.h"

namespace kestrom::lr::session {

// The member of an object under exactly this key; nullptr when absent or obj is no object.
inline const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The object entries of the reply's "messages" list, newest first, at most limit of them: the
// request asked for that many, and a service that sends more must not widen the search.
inline std::vector<const Json*> replyMessages(const ipc::JsonReply& reply, std::size_t limit) {
  std::vector<const Json*> entries;
  if (!reply.reply) return entries;
  const Json* messages = member(*reply.reply, "messages");
  if (messages == nullptr || !messages->is_array()) return entries;
  for (std::size_t i = 0; i < messages->size() && i < limit; ++i) {
    const Json& entry = (*messages)[i];
    if (entry.is_object()) entries.push_back(&entry);
  }
  return entries;
}

// "Warning: <text>\n" on stderr.
template <typename... Args>
void warnf(fmt::format_string<Args...> format, Args&&... args) {
  WriteWarning(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestrom::lr::session
