// Parsed flag values of the command being run, as handlers read them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::lr::cli {

class FlagValues {
 public:
  // Value of a defined flag (its default when not given). Asking for an undefined flag or with the
  // wrong type is a programming error and aborts.
  const std::string& String(std::string_view name) const;
  long long Int(std::string_view name) const;
  bool Bool(std::string_view name) const;
  const std::vector<std::string>& StringList(std::string_view name) const;
  const std::vector<long long>& IntList(std::string_view name) const;

  // True when the flag appeared on the command line.
  bool Changed(std::string_view name) const;

  // Positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }

  // Used by the parser.
  struct Value {
    enum class Kind { kString, kInt, kBool, kStringList, kIntList } kind = Kind::kString;
    std::string s;
    long long i = 0;
    bool b = false;
    std::vector<std::string> sl;
    std::vector<long long> il;
    bool changed = false;
  };
  std::map<std::string, Value, std::less<>>& values() { return values_; }
  const std::map<std::string, Value, std::less<>>& values() const { return values_; }
  std::vector<std::string>& args() { return args_; }

 private:
  const Value& Get(std::string_view name, Value::Kind kind) const;
  std::map<std::string, Value, std::less<>> values_;
  std::vector<std::string> args_;
};

}  // namespace kestrom::lr::cli
