// Output conventions: results on stdout (text or one JSON envelope), warnings on stderr.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kestrom::lr::commands {

// Members of a map-shaped object, for SortedObject.
using Members = std::vector<std::pair<std::string, Json>>;

// Writes value as one JSON document with two-space indentation and one trailing line break.
Result<void> printJSON(const Json& value);

// {"data": data, "success": true}. data is written as given (build it with SortedObject).
Result<void> PrintSuccess(Json data);

// The same envelope on one line, without spaces (compact views).
Result<void> PrintSuccessCompact(Json data);

// {"error": {"code", "details"?, "message"}, "success": false}.
Result<void> PrintError(std::string_view code, std::string_view message,
                        std::optional<Json> details = std::nullopt);

// Text results: writes text to stdout as is.
void Out(std::string_view text);

// "Warning: <text>\n" on stderr.
void Warn(std::string_view text);

}  // namespace kestrom::lr::commands
