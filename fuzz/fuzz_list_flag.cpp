// The list-flag values: comma-separated strings with quoted fields, and comma-separated integers;
// then the same values through the flag parser of a command with list flags. A parsed list written
// back in the canonical form must parse to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom-lr/cli/command.h"
#include "kestrom-lr/cli/flag_values.h"
#include "kestrom-lr/cli/parser.h"
#include "kestrom-lr/cli/value_parse.h"

namespace {

using namespace kestrom::lr::cli;

std::string QuoteAll(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : fields[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::vector<std::string> SplitPlain(std::string_view text) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    fields.emplace_back(
        text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

Command& FlagCommand() {
  static Command* command = [] {
    auto* c = new Command("add", "fuzz");
    c->StringList("criteria", "list of strings");
    c->IntList("depends-on", "list of integers");
    c->String("name", "", "string", FlagOptions{.required = true});
    c->Bool("json", false, "bool");
    return c;
  }();
  return *command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto fields = SplitCsv(text)) {
    auto again = SplitCsv(QuoteAll(*fields));
    if (!again || *again != *fields) std::abort();
    if (text.find('"') == std::string_view::npos && *fields != SplitPlain(text)) std::abort();
  } else if (text.find('"') == std::string_view::npos) {
    std::abort();  // only quotes can make a list invalid
  }

  if (auto numbers = ParseIntegerList(text)) {
    std::string canonical;
    for (std::size_t i = 0; i < numbers->size(); ++i) {
      if (i > 0) canonical += ',';
      canonical += std::to_string((*numbers)[i]);
    }
    auto again = ParseIntegerList(canonical);
    if (!again || *again != *numbers) std::abort();
  }

  // The input as an argument vector, split at NUL bytes.
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    args.emplace_back(
        text.substr(start, nul == std::string_view::npos ? text.size() - start : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  FlagValues values;
  (void)ParseFlags(FlagCommand(), args, values);
  return 0;
}
