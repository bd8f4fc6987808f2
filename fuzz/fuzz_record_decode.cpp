// Record files as the store reads them: decode, then map to a Mission, a Milestone and an Event.
// Whatever decodes must survive the store's own round trip: a record written back must read back
// to the same bytes, or a save would lose data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "kestrom-lr/state/types.h"

namespace {

using kestrom::Decode;
using kestrom::EncodeIndent;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

template <typename Record, typename FromJson>
void RoundTrip(const kestrom::Json& json, FromJson from_json, const char* kind) {
  auto record = from_json(json);
  if (!record) return;
  const std::string first = EncodeIndent(kestrom::lr::state::ToJson(*record));
  auto reread = Decode(first);
  if (!reread) Die(kind, "written record does not parse: " + reread.error().message());
  auto again = from_json(*reread);
  if (!again) Die(kind, "written record does not decode: " + again.error().message());
  const std::string second = EncodeIndent(kestrom::lr::state::ToJson(*again));
  if (first != second) Die(kind, "round trip changed the record:\n" + first + "\n---\n" + second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = Decode(text);
  // The direct parser and the general decoder must agree on every input, number kinds included.
  auto general = kestrom::DecodeGeneral(text);
  if (json.has_value() != general.has_value()) __builtin_trap();
  if (json && (*json != *general || json->dump() != general->dump())) __builtin_trap();
  // The validity test judges text as a peer's decoder does (a byte-order mark is not JSON), and
  // has no depth limit, so past it the two need not agree.
  auto peer = kestrom::DecodeFromPeer(text);
  const bool too_deep = !peer && peer.error().message().starts_with("JSON nested deeper than");
  if (!too_deep && kestrom::IsValidJson(text) != peer.has_value()) __builtin_trap();
  if (!json) return 0;
  using namespace kestrom::lr::state;
  RoundTrip<Mission>(*json, MissionFromJson, "mission");
  RoundTrip<Milestone>(*json, MilestoneFromJson, "milestone");
  RoundTrip<Event>(*json, EventFromJson, "event");
  return 0;
}
