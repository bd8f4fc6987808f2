// Output conventions: results on stdout (text or one JSON envelope), warnings on stderr.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::commands {

// Writes value as one JSON document with two-space indentation and one trailing line break.
Result<void> printJSON(const Json& value);

// {"data": data, "success": true}. data is written as given (build it with SortedObject).
Result<void> PrintSuccess(Json data);

// The same envelope on one line, without spaces (compact views).
Result<void> PrintSuccessCompact(Json data);

// A member of the data object already written as JSON text at its depth (JsonWriter(out, 2, 2)),
// in one or more pieces.
struct WrittenMember {
  std::string_view key;
  std::vector<std::string_view> json;
};

// PrintSuccess of a map-shaped data object whose members are written already (keys in ascending
// byte order): the same bytes, for listings too large to build as a document first.
Result<void> PrintSuccessMembers(std::initializer_list<WrittenMember> members);

// The text PrintSuccessMembers writes around the members' values: the envelope before the first
// value, between two values and after the last.
std::vector<std::string> SuccessEnvelopePieces(std::initializer_list<WrittenMember> members);

// A JSON array of records written as they arrive, at the depth of a data member: WriteJson each
// record to Next(). Text() closes it; an empty listing can show as null instead of [].
class ListingArray {
 public:
  ListingArray();
  JsonWriter& Next();
  std::size_t count() const { return count_; }

  // For an array that is the first member of its output, with nothing before it that the
  // records could change: once the listing outgrows a chunk, head (the text before the array)
  // and each full chunk go to stdout as they are written, through one buffer, instead of being
  // held to the end. Call before the first Next.
  void StreamAfter(std::string head);

  // What is still to be written of the array, its head included when nothing went out yet.
  std::vector<std::string_view> Text(bool null_when_empty);

  // Writes texts (the rest of the output after Text) to stdout; the error of the first failed
  // write, an earlier streamed one included.
  Result<void> Finish(const std::vector<std::string_view>& texts);

 private:
  // Written in chunks of about this size, so that a large listing is never copied to grow.
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  static constexpr std::size_t kChunkFull = kChunk / 4 * 3;  // put aside (or out) past this

  // Prefaulted a step at a time once the listing is held in more than one chunk.
  static constexpr std::size_t kPrefaultStep = std::size_t{1} << 18;

  std::vector<std::string> full_;
  std::string text_;
  std::size_t prefaulted_ = 0;  // bytes of text_'s buffer asked for
  JsonWriter writer_{text_, 2, 2};
  std::size_t count_ = 0;
  std::optional<std::string> head_;  // streaming, and nothing written yet
  bool streamed_ = false;
  Result<void> written_;
};

// The milestones of a view with a JSON and a text form (mission status, milestone list,
// show-plan). In JSON form each record added is written at once and not kept, and Text gives the
// "milestones" member; every such view shows an empty list the same way: [] when the mission
// has no milestones directory, null when the directory holds no record to show. In text form
// the records are kept for the caller (Kept).
class MilestoneListing {
 public:
  explicit MilestoneListing(bool json) : json_(json) {}

  // Writes the record (JSON form) or moves it into Kept (text form).
  void Add(state::Milestone& m) {
    if (json_) {
      state::WriteJson(array_.Next(), m);
    } else {
      kept_.push_back(std::move(m));
    }
  }
  std::size_t count() const { return array_.count(); }
  void StreamAfter(std::string head) { array_.StreamAfter(std::move(head)); }
  std::vector<std::string_view> Text(state::DirPresence dir) {
    return array_.Text(dir == state::DirPresence::kPresent);
  }
  Result<void> Finish(const std::vector<std::string_view>& texts) { return array_.Finish(texts); }
  std::vector<state::Milestone>& Kept() { return kept_; }

 private:
  bool json_;
  ListingArray array_;
  std::vector<state::Milestone> kept_;
};

// {"error": {"code", "details"?, "message"}, "success": false}.
Result<void> PrintError(std::string_view code, std::string_view message,
                        std::optional<Json> details = std::nullopt);

// Text results: writes text to stdout as is.
void Out(std::string_view text);

// The brief view of a mission (guide/brief.h): the compact one-line JSON envelope, or the text.
Result<void> PrintBrief(const state::Mission& mission,
                        const std::vector<state::Milestone>& milestones,
                        const std::vector<state::Milestone>& all_milestones, bool json);

}  // namespace kestrom::lr::commands
