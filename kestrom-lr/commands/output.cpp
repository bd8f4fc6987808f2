#include "kestrom-lr/commands/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/warning.h"

namespace kestrom::lr::commands {

namespace {

// Writes all of the texts to stdout and flushes, so a full disk or closed pipe is seen here.
Result<void> WriteStdout(const std::vector<std::string_view>& texts) {
  errno = 0;
  bool written = true;
  for (const std::string_view text : texts) {
    written = written && std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  }
  if (!written || std::fflush(stdout) != 0) {
    const int code = errno;
    std::clearerr(stdout);
    return Failf("write stdout: {}", code != 0 ? SystemErrorText(code) : "short write");
  }
  return {};
}

}  // namespace

Result<void> printJSON(const Json& value) {
  std::string text = EncodeIndent(value);
  text.push_back('\n');
  return WriteStdout({text});
}

std::vector<std::string> SuccessEnvelopePieces(std::initializer_list<WrittenMember> members) {
  // The layout EncodeIndent gives {"data": {...}, "success": true} with a line break after it.
  std::vector<std::string> pieces;
  std::string piece = "{\n  \"data\": {";
  for (const WrittenMember& m : members) {
    if (!pieces.empty()) piece.push_back(',');  // piece is empty after the first member
    piece.append("\n    ");
    JsonWriter(piece, 2).String(m.key);
    piece.append(": ");
    pieces.push_back(std::move(piece));
    piece.clear();
  }
  piece.append(members.size() == 0 ? "}" : "\n  }");
  piece.append(",\n  \"success\": true\n}\n");
  pieces.push_back(std::move(piece));
  return pieces;
}

Result<void> PrintSuccessMembers(std::initializer_list<WrittenMember> members) {
  const std::vector<std::string> pieces = SuccessEnvelopePieces(members);
  std::vector<std::string_view> texts;
  auto piece = pieces.begin();
  for (const WrittenMember& m : members) {
    texts.push_back(*piece++);
    texts.insert(texts.end(), m.json.begin(), m.json.end());
  }
  texts.push_back(*piece);
  return WriteStdout(texts);
}

ListingArray::ListingArray() { writer_.BeginArray(); }

JsonWriter& ListingArray::Next() {
  if (text_.size() >= kChunk / 4 * 3) {
    full_.push_back(std::move(text_));
    text_.clear();
  }
  if (text_.capacity() < kChunk) text_.reserve(kChunk);
  ++count_;
  return writer_;
}

std::vector<std::string_view> ListingArray::Text(bool null_when_empty) {
  if (count_ == 0 && null_when_empty) return {"null"};
  writer_.EndArray();
  std::vector<std::string_view> pieces(full_.begin(), full_.end());
  pieces.push_back(text_);
  return pieces;
}

namespace {

Json successEnvelope(Json data) {
  Json envelope = Json::object();
  envelope["data"] = std::move(data);
  envelope["success"] = true;
  return envelope;
}

}  // namespace

Result<void> PrintSuccess(Json data) { return printJSON(successEnvelope(std::move(data))); }

Result<void> PrintSuccessCompact(Json data) {
  const std::string text = EncodeCompact(successEnvelope(std::move(data))) + "\n";
  return WriteStdout({text});
}

Result<void> PrintError(std::string_view code, std::string_view message,
                        std::optional<Json> details) {
  Json error = Json::object();
  error["code"] = std::string(code);
  if (details) error["details"] = std::move(*details);
  error["message"] = std::string(message);
  Json envelope = Json::object();
  envelope["error"] = std::move(error);
  envelope["success"] = false;
  return printJSON(envelope);
}

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace kestrom::lr::commands
