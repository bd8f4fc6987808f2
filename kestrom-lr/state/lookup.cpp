#include "kestrom-lr/state/lookup.h"

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/warning.h"
#include "kestrom-lr/state/journal.h"

namespace kestrom::lr::state {

namespace {

constexpr std::string_view kContextTreeSuffix = "_context_tree.json";
// The session index is read in chunks of this size: at 10,000 missions it is some 670 KB, and
// a buffer of that size costs more in page faults than the scan of it.
constexpr std::size_t kIndexChunk = std::size_t{64} << 10;
// A scan's read buffer that grew beyond this for one large file is released after it.
constexpr std::size_t kKeptScanBuffer = std::size_t{1} << 20;

// The quotes among the kQuoteBlock bytes from block (fewer at end), one bit per byte: the index
// scan visits quotes only, and a scan of every byte is most of its cost.
constexpr std::ptrdiff_t kQuoteBlock = 32;

std::uint32_t QuoteMask(const char* block, const char* end) {
  if (end - block < kQuoteBlock) {
    std::uint32_t mask = 0;
    for (std::ptrdiff_t i = 0; i < end - block; ++i) {
      if (block[i] == '"') mask |= std::uint32_t{1} << i;
    }
    return mask;
  }
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), quote)));
  const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16)), quote)));
  return low | high << 16;
#else
  std::uint32_t mask = 0;
  for (std::ptrdiff_t i = 0; i < kQuoteBlock; ++i) {
    if (block[i] == '"') mask |= std::uint32_t{1} << i;
  }
  return mask;
#endif
}

// The 8 bytes of s from at, zero-padded, as a number that orders like the bytes.
std::uint64_t OrderWord(std::string_view s, std::size_t at) {
  std::uint64_t w = 0;
  if (s.size() >= at + 8) {
    std::memcpy(&w, s.data() + at, 8);
  } else if (s.size() > at) {
    std::memcpy(&w, s.data() + at, s.size() - at);
  }
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

// The text after the last ".", dot included; "" when there is none.
std::string_view Extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The identifiers of the milestone files of a mission (in listing order) whose bytes may hold
// the string value; files that cannot be read are kept, so the ordinary load reports them.
// nullopt when the directory cannot be listed, as LoadAllMilestones would fail.
std::optional<std::vector<std::string>> MilestoneFilesThatMayHold(std::string dir,
                                                                  std::string_view value,
                                                                  std::string& buf) {
  auto listing = Directory::Open(std::move(dir));
  if (!listing) return std::nullopt;
  std::vector<std::string> ids;
  auto visited = listing->VisitEntries([&](const char* name, bool is_dir) {
    if (!MilestoneIDOfFile(name, is_dir)) return;
    // O_NOFOLLOW as for every record.
    const auto raw = listing->ReadFile(name, buf, Links::kRefuse);
    if (raw && !MayDecodeToString(*raw, value)) return;
    const std::string_view file = name;
    ids.emplace_back(file.substr(0, file.size() - 5));
  });
  if (!visited) return std::nullopt;
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Identifiers carry their creation day ("mst_20261220_..."), and a milestone is created on or
// after its mission's day, so the owner is most likely the newest mission of that day or
// before. The key sorts after every mission identifier of that day (after every identifier at
// all when the milestone identifier has no day): missions up to it are the older ones.
std::string ProbeKey(std::string_view milestone_id) {
  std::string key = "\x7f";
  const std::string_view rest = milestone_id.substr(kMilestonePrefix.size());
  if (rest.size() > 9 && rest[8] == '_' &&
      std::all_of(rest.begin(), rest.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) {
    key = std::string(kMissionPrefix);
    key.append(rest.substr(0, 9));
    key.push_back('\x7f');
  }
  return key;
}

// Hands out missions in the order in which to probe them for a milestone's file: the older ones
// (see ProbeKey) newest first, then the later ones, oldest first. Heaps, so that a hit after a
// few probes costs no full sort.
class ProbeOrder {
 public:
  ProbeOrder(const std::vector<std::string_view>& missions, const std::string& key) {
    for (const std::string_view m : missions) (m <= key ? older_ : newer_).push_back(m);
    std::make_heap(older_.begin(), older_.end());
    std::make_heap(newer_.begin(), newer_.end(), std::greater<>());
  }

  std::optional<std::string_view> Next() {
    if (!older_.empty()) {
      std::pop_heap(older_.begin(), older_.end());
      const std::string_view m = older_.back();
      older_.pop_back();
      return m;
    }
    if (!newer_.empty()) {
      std::pop_heap(newer_.begin(), newer_.end(), std::greater<>());
      const std::string_view m = newer_.back();
      newer_.pop_back();
      return m;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string_view> older_;  // max-heap
  std::vector<std::string_view> newer_;  // min-heap
};

enum class Probe { kAbsent, kHit, kOther };

// Whether the mission's milestones directory has a file named after the milestone that holds
// that milestone's record (kHit), no such file (kAbsent), or one holding something else or
// nothing readable (kOther; *error, when given, then holds the load's error if it failed).
Probe ProbeMilestoneFile(const StorageManager& store, std::string_view mission_id,
                         const std::string& milestone_id, std::optional<Error>* error = nullptr) {
  // The file may be one that an interrupted change has yet to write.
  if (store.RollsForward()) (void)SettleMission(store, mission_id);
  if (EntryTypeOf(store.MilestonePath(mission_id, milestone_id)) != EntryType::kOther) {
    return Probe::kAbsent;
  }
  auto m = store.LoadMilestone(mission_id, milestone_id);
  if (!m) {
    if (error != nullptr) *error = m.error();
    return Probe::kOther;
  }
  return m->MilestoneID == milestone_id ? Probe::kHit : Probe::kOther;
}

// The milestone identifier of a change's record file path "milestones/<id>.json".
std::optional<std::string_view> ChangedMilestone(std::string_view path) {
  constexpr std::string_view kDir = "milestones/";
  if (!StartsWith(path, kDir) || !EndsWith(path, ".json")) return std::nullopt;
  return path.substr(kDir.size(), path.size() - kDir.size() - 5);
}

}  // namespace

void IndexCreatedMilestones(const StorageManager& store, const MissionChange& change) {
  for (const auto& f : change.Files()) {
    const auto id = ChangedMilestone(f.path);
    if (f.remove || !id) continue;
    if (EntryTypeOf(store.MilestonePath(change.MissionID(), *id)) != EntryType::kNone) continue;
    store.IndexMilestone(*id, change.MissionID());
  }
}

void UnindexDeletedMilestones(const StorageManager& store, const MissionChange& change) {
  for (const auto& f : change.Files()) {
    if (const auto id = ChangedMilestone(f.path); f.remove && id) {
      store.UnindexMilestone(*id, change.MissionID());
    }
  }
}

bool IsMissionHint(std::string_view id) {
  return id.find('\\') == std::string_view::npos && ValidateID("mission", id);
}

bool VisitIndexHints(const std::string& path, std::size_t chunk,
                     const std::function<void(std::string_view)>& visit) {
  auto index = FileReader::Open(path, Links::kRefuse);
  if (!index) return false;
  // A small index gets a buffer of its size (the end of the file is read into the spare bytes).
  // The bytes of an unfinished hint, or of a quote that may begin one, move to the front and the
  // next chunk is read after them; a hint longer than the buffer grows it.
  std::string buf(std::max<std::size_t>(std::min(index->Size() + 16, chunk), 16), '\0');
  std::size_t have = 0;
  std::size_t total = 0;
  for (bool eof = false; !eof;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const auto n = index->Read(buf.data() + have, buf.size() - have);
    if (!n) return false;
    eof = *n == 0;
    have += *n;
    total += *n;
    if (total > kMaxFileSize) return false;
    const char* const end = buf.data() + have;
    const char* hint = nullptr;  // the quote that opens the hint being read
    const char* keep = nullptr;
    // Every quote in order: one closes the open hint, or opens one when "mis_" follows it.
    for (const char* block = buf.data(); block < end && keep == nullptr; block += kQuoteBlock) {
      for (std::uint32_t quotes = QuoteMask(block, end); quotes != 0; quotes &= quotes - 1) {
        const char* q = block + std::countr_zero(quotes);
        if (hint != nullptr) {
          visit(std::string_view(hint + 1, q - hint - 1));
          hint = nullptr;
        } else if (end - q <= static_cast<std::ptrdiff_t>(kMissionPrefix.size())) {
          if (!eof) {
            keep = q;  // the next chunk tells whether a hint begins here
            break;
          }
        } else if (std::memcmp(q + 1, kMissionPrefix.data(), kMissionPrefix.size()) == 0) {
          hint = q;
        }
      }
    }
    // At the end of the file an unfinished hint is none.
    if (keep == nullptr) keep = hint != nullptr && !eof ? hint : end;
    const auto kept = static_cast<std::size_t>(end - keep);
    std::memmove(buf.data(), keep, kept);
    have = kept;
  }
  return true;
}

FirstInProbeOrder::Ordered::Ordered(std::string_view text)
    : s(text), w0(OrderWord(text, 0)), w1(OrderWord(text, 8)) {}

bool FirstInProbeOrder::Less(const Ordered& a, const Ordered& b) {
  if (a.w0 != b.w0) return a.w0 < b.w0;
  if (a.w1 != b.w1) return a.w1 < b.w1;
  return a.s < b.s;
}

void FirstInProbeOrder::Consider(std::string_view hint) {
  const Ordered m(hint);
  if (!Less(key_, m)) {
    if ((!older_ || Less(*older_, m)) && IsMissionHint(hint)) Keep(older_, older_text_, hint);
  } else if (!older_ && (!newer_ || Less(m, *newer_)) && IsMissionHint(hint)) {
    Keep(newer_, newer_text_, hint);
  }
}

std::optional<std::string_view> FirstInProbeOrder::First() const {
  if (older_) return older_->s;
  if (newer_) return newer_->s;
  return std::nullopt;
}

void FirstInProbeOrder::Keep(std::optional<Ordered>& best, std::string& text,
                             std::string_view hint) {
  text.assign(hint);
  best.emplace(text);
}

std::optional<std::string_view> MilestoneIDOfFile(std::string_view name, bool is_dir) {
  if (is_dir || Extension(name) != ".json" || EndsWith(name, kContextTreeSuffix)) {
    return std::nullopt;
  }
  const std::string_view id = name.substr(0, name.size() - 5);
  if (!StartsWith(id, kMilestonePrefix)) return std::nullopt;
  return id;
}

std::optional<Milestone> LoadScanned(const StorageManager& store, const std::string& mission_id,
                                     const std::string& id) {
  auto m = store.LoadMilestone(mission_id, id);
  if (!m) {
    WriteWarning(fmt::format("failed to load milestone {}: {}", EscapeControls(id),
                             EscapeControls(m.error().message())));
    return std::nullopt;
  }
  if (m->MilestoneID.empty()) {
    WriteWarning(
        fmt::format("skipping empty milestone from file {}", EscapeControls(id + ".json")));
    return std::nullopt;
  }
  return std::move(*m);
}

ScannedMilestones::ScannedMilestones(const StorageManager& store, std::string mission_id)
    : store_(store), mission_id_(std::move(mission_id)) {
  if (auto dir = Directory::Open(store.MilestoneDir(mission_id_))) dir_ = std::move(*dir);
}

Milestone* ScannedMilestones::Load(const std::string& id) {
  if (dir_) {
    name_.assign(id).append(".json");
    if (const auto raw = dir_->ReadFile(name_.c_str(), buf_, Links::kRefuse)) {
      if (DecodeMilestoneInto(*raw, record_) && !record_.MilestoneID.empty()) {
        if (buf_.capacity() > kKeptScanBuffer) std::string().swap(buf_);
        return &record_;
      }
    }
  }
  auto loaded = LoadScanned(store_, mission_id_, id);
  if (!loaded) return nullptr;
  record_ = std::move(*loaded);
  return &record_;
}

// Record files are named after their milestone, so the owner is the mission whose milestones
// directory has "<id>.json" holding that identifier: one lookup per mission probed instead of
// decoding every record. The session index names (nearly) every mission, and reading it costs
// far less than listing a state directory of thousands of missions, so its missions are probed
// first, then the listed ones. When a probed file does not hold its own record, or no probe
// hits, the full scan in mission order decides, decoding only the files that may hold the
// identifier. When nothing holds it, a file named after the milestone that cannot be loaded
// (the first in mission order) is that milestone's record gone bad: its load error is the
// answer, not "could not find".
Result<std::string> StorageManager::FindMissionForMilestone(std::string_view milestone_id) const {
  const std::string id(milestone_id);
  const bool probe = ValidateID("milestone", id) && MilestoneIDOfFile(id + ".json", false);
  // The milestone index names the mission: one read and one probe. A missing or wrong entry
  // costs the search below, which repairs it.
  std::optional<std::string> indexed = probe ? IndexedMission(id) : std::nullopt;
  if (indexed && ProbeMilestoneFile(*this, *indexed, id) == Probe::kHit) return std::move(*indexed);
  auto found = FindMissionForMilestoneBySearch(id, probe);
  if (found && probe && indexed != *found) IndexMilestone(id, *found);
  return found;
}

Result<std::string> StorageManager::FindMissionForMilestoneBySearch(const std::string& id,
                                                                    bool probe) const {
  const std::string_view milestone_id = id;
  const std::string key = probe ? ProbeKey(id) : std::string();
  // A mission probed once is not probed again: the index names a mission once per session, and
  // the listing names the indexed ones again.
  std::unordered_set<std::string_view> probed;
  FirstInProbeOrder first(key);
  std::string hints;  // the index's hints back to back, when the full order is needed
  bool probed_other = false;
  auto probe_in = [&](std::string_view mission_id) {
    if (!probed.insert(mission_id).second) return Probe::kAbsent;
    return ProbeMilestoneFile(*this, mission_id, id);
  };
  const std::string index_path = SessionMissionsPath();
  // Most lookups hit the first mission in probe order, found in one pass over the index that
  // keeps none of its entries.
  if (probe &&
      VisitIndexHints(index_path, kIndexChunk, [&](std::string_view m) { first.Consider(m); }) &&
      first.First()) {
    const Probe first_probe = probe_in(*first.First());
    if (first_probe == Probe::kHit) return std::string(*first.First());
    probed_other = first_probe == Probe::kOther;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (!probed_other && VisitIndexHints(index_path, kIndexChunk, [&](std::string_view m) {
          if (!IsMissionHint(m)) return;
          spans.emplace_back(hints.size(), m.size());
          hints.append(m);
        })) {
      std::vector<std::string_view> indexed;
      indexed.reserve(spans.size());
      for (const auto& [at, size] : spans)
        indexed.push_back(std::string_view(hints).substr(at, size));
      ProbeOrder order(indexed, key);
      while (auto mission_id = order.Next()) {
        const Probe p = probe_in(*mission_id);
        if (p == Probe::kHit) return std::string(*mission_id);
        if (p == Probe::kOther) {
          probed_other = true;
          break;
        }
      }
    }
  }

  KESTROM_TRY_ASSIGN_WRAP(auto missions, ListMissions(), "list missions");
  if (probe && !probed_other) {
    ProbeOrder order(std::vector<std::string_view>(missions.begin(), missions.end()), key);
    while (auto mission_id = order.Next()) {
      const Probe p = probe_in(*mission_id);
      if (p == Probe::kHit) return std::string(*mission_id);
      if (p == Probe::kOther) break;
    }
  }

  std::string buf;
  for (const auto& mission_id : missions) {
    if (roll_forward_) (void)SettleMission(*this, mission_id);
    auto ids = MilestoneFilesThatMayHold(MilestoneDir(mission_id), id, buf);
    if (!ids) continue;
    for (const std::string& file_id : *ids) {
      auto m = LoadScanned(*this, mission_id, file_id);
      if (m && m->MilestoneID == id) return mission_id;
    }
  }
  if (probe) {
    for (const auto& mission_id : missions) {
      std::optional<Error> unreadable;
      ProbeMilestoneFile(*this, mission_id, id, &unreadable);
      if (unreadable) return Wrap(*unreadable, "load milestone");
    }
  }
  return Failf("could not find mission for milestone {}", milestone_id);
}

// Scans in the order LoadAllMilestones gives, decoding only the files whose bytes may hold the
// session identifier; the first milestone with a session record of that identifier wins.
Result<StorageManager::SessionOwner> StorageManager::FindMilestoneBySessionID(
    std::string_view session_id) const {
  KESTROM_TRY_ASSIGN_WRAP(auto missions, ListMissions(), "list missions");
  std::string buf;
  for (const auto& mission_id : missions) {
    if (roll_forward_) (void)SettleMission(*this, mission_id);
    auto ids = MilestoneFilesThatMayHold(MilestoneDir(mission_id), session_id, buf);
    if (!ids) continue;
    for (const std::string& id : *ids) {
      auto m = LoadScanned(*this, mission_id, id);
      if (!m || !m->Sessions) continue;
      for (const auto& s : *m->Sessions) {
        if (s.SessionID == session_id) return SessionOwner{std::move(m), mission_id};
      }
    }
  }
  return SessionOwner{};
}

}  // namespace kestrom::lr::state
