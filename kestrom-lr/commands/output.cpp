#include "kestrom-lr/commands/output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/warning.h"
#include "kestrom-lr/guide/brief.h"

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

// Asks the kernel for the pages of [p, p + size) up front, where it can: one call instead of a
// fault per page. Only a hint; the pages are faulted in as they are written otherwise.
void PrefaultForWriting(char* p, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  // The whole pages inside the range, found by pointer arithmetic from p.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  char* first = p + (page - start % page) % page;
  char* last = p + size - (start + size) % page;
  if (last > first) {
    madvise(first, static_cast<std::size_t>(last - first), MADV_POPULATE_WRITE);
  }
#else
  (void)p;
  (void)size;
#endif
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

void ListingArray::StreamAfter(std::string head) { head_ = std::move(head); }

JsonWriter& ListingArray::Next() {
  if (text_.size() >= kChunkFull) {
    if (head_ || streamed_) {
      // One buffer, its pages touched once: fresh pages cost more than writing them out.
      if (written_) {
        written_ = head_ ? WriteStdout({*head_, text_}) : WriteStdout({text_});
      }
      head_.reset();
      streamed_ = true;
      text_.clear();
    } else {
      full_.push_back(std::move(text_));
      text_.clear();
      text_.reserve(kChunk);
      prefaulted_ = 0;
    }
  }
  if (text_.capacity() < kChunk) text_.reserve(kChunk);
  // A listing past its first chunk is a large one: the fresh pages just ahead of the writer are
  // taken a step at a time, one call each rather than one fault per page, and only below the
  // size at which a chunk is put aside, so that none is taken that is not written.
  if (!full_.empty() && text_.size() + kPrefaultStep / 4 > prefaulted_ &&
      prefaulted_ + kPrefaultStep <= kChunkFull) {
    PrefaultForWriting(text_.data() + prefaulted_, kPrefaultStep);
    prefaulted_ += kPrefaultStep;
  }
  ++count_;
  return writer_;
}

std::vector<std::string_view> ListingArray::Text(bool null_when_empty) {
  std::vector<std::string_view> pieces;
  if (head_) pieces.push_back(*head_);
  if (count_ == 0 && null_when_empty) {
    pieces.push_back("null");
    return pieces;
  }
  writer_.EndArray();
  pieces.insert(pieces.end(), full_.begin(), full_.end());
  pieces.push_back(text_);
  return pieces;
}

Result<void> ListingArray::Finish(const std::vector<std::string_view>& texts) {
  if (!written_) return written_;
  return WriteStdout(texts);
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

Result<void> PrintBrief(const state::Mission& mission,
                        const std::vector<state::Milestone>& milestones,
                        const std::vector<state::Milestone>& all_milestones, bool json) {
  if (json) return PrintSuccessCompact(guide::BriefJson(mission, milestones, all_milestones));
  Out(guide::BriefText(mission, milestones, all_milestones));
  return {};
}

}  // namespace kestrom::lr::commands
