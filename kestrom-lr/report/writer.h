// The text both renderers build: a growing string with formatted appends. Each renderer adds its
// own way of writing a record's text (escaped for its format) on top.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace kestrom::lr::report {

class Writer {
 public:
  // Text of the renderer's own making, written as it is.
  void Raw(std::string_view text) { out_.append(text); }
  template <typename... Args>
  void F(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out_), format, std::forward<Args>(args)...);
  }
  void Reserve(std::size_t n) { out_.reserve(n); }
  std::string Take() { return std::move(out_); }

 protected:
  std::string out_;
};

}  // namespace kestrom::lr::report
