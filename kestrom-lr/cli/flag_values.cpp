/*
 * Gives typed read access to flag values stored by name. The typed readers share one lookup that
 * checks both name and kind and ends the program on a mismatch, so callers have no error to
 * handle.
 */
#include "kestrom-lr/cli/flag_values.h"

#include <cstdio>
#include <cstdlib>

namespace kestrom::lr::cli {

namespace {

const char* KindName(FlagValues::Value::Kind kind) {
  switch (kind) {
    case FlagValues::Value::Kind::kString:
      return "string";
    case FlagValues::Value::Kind::kInt:
      return "int";
    case FlagValues::Value::Kind::kBool:
      return "bool";
    case FlagValues::Value::Kind::kStringList:
      return "strings";
    case FlagValues::Value::Kind::kIntList:
      return "ints";
  }
  // With no default label above, compilers can warn about a kind that lacks a name; this return
  // covers values outside the enumerators.
  return "?";
}

}  // namespace

const FlagValues::Value& FlagValues::Get(std::string_view name, Value::Kind kind) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    // A string_view need not end in a zero byte, so its length is passed along with the pointer.
    std::fprintf(stderr, "internal error: flag --%.*s is not defined for this command\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  if (it->second.kind != kind) {
    std::fprintf(stderr, "internal error: flag --%.*s is a %s flag, read as %s\n",
                 static_cast<int>(name.size()), name.data(), KindName(it->second.kind),
                 KindName(kind));
    std::abort();
  }
  return it->second;
}

// The reference points into values_, so it must not outlive this object.
const std::string& FlagValues::String(std::string_view name) const {
  return Get(name, Value::Kind::kString).s;
}

long long FlagValues::Int(std::string_view name) const { return Get(name, Value::Kind::kInt).i; }

bool FlagValues::Bool(std::string_view name) const { return Get(name, Value::Kind::kBool).b; }

const std::vector<std::string>& FlagValues::StringList(std::string_view name) const {
  return Get(name, Value::Kind::kStringList).sl;
}

const std::vector<long long>& FlagValues::IntList(std::string_view name) const {
  return Get(name, Value::Kind::kIntList).il;
}

// An undefined name yields false here instead of aborting, and the kind is not checked.
bool FlagValues::Changed(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.changed;
}

}  // namespace kestrom::lr::cli
