// Finding records without decoding them all. StorageManager's two finders are defined in
// lookup.cpp: FindMissionForMilestone probes for the file named after the milestone (missions
// named in the session index first, in order of likelihood), FindMilestoneBySessionID decodes
// only the files whose bytes may hold the session identifier. Both give what a plain scan of
// every record in mission order gives. Declared here is what they share with the listings, and
// the pieces of the index scan that tests compare with one pass over the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fileio.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

inline constexpr std::string_view kMissionPrefix = "mis_";
inline constexpr std::string_view kMilestonePrefix = "mst_";

// The milestone identifier of a directory entry LoadAllMilestones reads: a non-directory named
// "<id>.json", not "..._context_tree.json", whose identifier begins with "mst_"; else nullopt.
std::optional<std::string_view> MilestoneIDOfFile(std::string_view name, bool is_dir);

// Loads a milestone found by a scan; nullopt (after the warning LoadAllMilestones would give)
// when it fails to load or has no identifier.
std::optional<Milestone> LoadScanned(const StorageManager& store, const std::string& mission_id,
                                     const std::string& id);

// Loads the milestones that a listing of one mission's milestones directory names, as
// LoadScanned does (the same records and warnings), but opening each file relative to the
// directory and reading it into one reused buffer: no path to build, no identifier to check
// again. A file that this way cannot be read or decoded goes to LoadScanned, which words its
// warning. The mission must be settled already (VisitMilestones settles it first).
class ScannedMilestones {
 public:
  ScannedMilestones(const StorageManager& store, std::string mission_id);
  ScannedMilestones(const ScannedMilestones&) = delete;
  ScannedMilestones& operator=(const ScannedMilestones&) = delete;

  // id as MilestoneIDOfFile gives it for a listed file. The record is valid until the next
  // Load and may be moved from; each one is decoded into the storage of the one before.
  Milestone* Load(const std::string& id);

 private:
  const StorageManager& store_;
  std::string mission_id_;
  std::optional<Directory> dir_;  // none when the directory cannot be opened
  std::string buf_;
  std::string name_;
  Milestone record_;
};

// The milestone index around a change: entries for the records the change creates, written
// before it commits, and the removal of those of the records it deleted, after.
void IndexCreatedMilestones(const StorageManager& store, const MissionChange& change);
void UnindexDeletedMilestones(const StorageManager& store, const MissionChange& change);

// The session index names (nearly) every mission; its strings that begin "mis_" are hints of
// where to probe first. VisitIndexHints hands each such string (the text between its quotes; the
// search goes on after the closing quote) to visit, in file order, reading chunk bytes at a time.
// False when the file cannot be read as every record is read (absent, a link, not a regular
// file, larger than kMaxFileSize): hints already visited then count for nothing.
bool VisitIndexHints(const std::string& path, std::size_t chunk,
                     const std::function<void(std::string_view)>& visit);
// Whether a hint can name a mission directory: no escapes, and one path component.
bool IsMissionHint(std::string_view id);

// The mission that the probe order (see ProbeKey in lookup.cpp) over the valid hints passed to
// Consider gives first: the greatest up to key, else the least after it. One pass, keeping
// none of the hints but the best two; only a hint that would come first is checked for
// validity. The first probe usually hits, so the full order is seldom built. key is not
// copied: it must outlive the object.
class FirstInProbeOrder {
 public:
  explicit FirstInProbeOrder(std::string_view key) : key_(key) {}
  void Consider(std::string_view hint);
  std::optional<std::string_view> First() const;

 private:
  // A string with its first 16 bytes as two numbers that order like the bytes, zero-padded: a
  // shorter string padded with zero bytes never sorts after a longer one it is a prefix of, and
  // equal numbers go on to the full comparison, so Less is the string comparison.
  struct Ordered {
    explicit Ordered(std::string_view text);
    std::string_view s;
    std::uint64_t w0, w1;
  };
  static bool Less(const Ordered& a, const Ordered& b);
  // A hint's bytes live only until the next chunk is read: the best ones are copied.
  static void Keep(std::optional<Ordered>& best, std::string& text, std::string_view hint);

  const Ordered key_;
  std::optional<Ordered> older_;  // the greatest hint up to the key
  std::optional<Ordered> newer_;  // the least hint after it, while there is none up to it
  std::string older_text_, newer_text_;
};

}  // namespace kestrom::lr::state
