// Escaping of record texts for the report formats. Every text that comes from a record (names,
// descriptions, summaries, reasons, identifiers) goes through one of these before it is written,
// so a record can never add markup to a report.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::lr::report {

// text without the bidirectional controls that are not closed in it (an embedding or override
// U+202A, U+202B, U+202D, U+202E without its U+202C; an isolate U+2066 to U+2068 without its
// U+2069) and without closers that close nothing. What stays is balanced, so whatever follows
// the text reads in its own direction. Every escape below applies it first.
std::string StripUnpairedBidi(std::string_view text);

// HTML text and attribute values: & < > " ' as character references; control characters other
// than tab, line feed and carriage return become U+FFFD (they have no meaning in HTML text).
std::string EscapeHtml(std::string_view text);

// One table cell (or list item) of Markdown: "|" as "\|", each line break ("\r\n", "\n" or
// "\r") as "<br>", & < > as character references so no HTML is formed, and the characters that
// start emphasis, code, links or escapes (\ ` * _ [ ] ~) backslash-escaped, so the cell shows
// the text as it is.
std::string EscapeMarkdownCell(std::string_view text);

// A Mermaid node label inside ["..."]: a double quote as "#quot;", & < > # ` as Mermaid's
// numeric entity codes (#38; #60; #62; #35; #96;), line breaks as a space.
std::string EscapeMermaidLabel(std::string_view text);

}  // namespace kestrom::lr::report
