// Merging two agents of one settlement into one house: the kept agent takes
// a combined role and prompt, the union of both tool sets, the pricier of
// the two models, the absorbed agent's notes, a copy of its files and its
// traffic on the roads; the absorbed agent then leaves as in a removal.
//
// Every change to the store (the new slug, the merged record, the merged
// list, the notes, the traffic, the ended sessions and the absorbed agent's
// removal) is one transaction, so no failure can leave two live agents with
// one slug or a half-merged record. Files and workers come after it: the
// kept agent's workspace moves to its new name, the absorbed agent's files
// are copied in under "from-<slug>", the absorbed agent's keys and worker go
// and the kept agent's worker restarts. The records keep a mark of the file
// steps, let go once they are done: a failed file step is reported on
// standard error and the merge stands, and the next start
// (`finish_interrupted_merges`) does the steps a failure or a stop left.
//
// Both calls take the database lock themselves, for each store step, and
// must not be called with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/records.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::merge {

inline constexpr std::string_view kCantMerge = "those two can't be merged";
inline constexpr std::string_view kSameAgent = "pick two different agents";
inline constexpr std::string_view kAlreadyLeft = "one of them has already left the dunmir";
inline constexpr std::string_view kMayorCantMerge = "the Mayor can't be merged";
inline constexpr std::string_view kOtherDunmir = "both agents must live in the same dunmir";

// The kept role trimmed and stripped of trailing ".", ". Also: ", and the
// absorbed role trimmed.
std::string merged_role(std::string_view kept, std::string_view absorbed);
// The kept prompt trimmed, then who joined the house and their instructions.
std::string merged_prompt(std::string_view kept, std::string_view absorbed_slug,
                          std::string_view absorbed);
// The kept tools in order, then each absorbed tool not yet among them.
std::vector<std::string> merged_tools(const std::vector<std::string>& kept,
                                      const std::vector<std::string>& absorbed);
// The kept list, the absorbed slug, the absorbed list; each slug once.
std::vector<std::string> merged_slugs(const db::Agent& kept, const db::Agent& absorbed);

// What a merge would make: {"name", "role", "model", "tools",
// "notes_added_chars", "files_moved", "removed"}; nothing changes except that
// the absorbed agent's workspace is made when missing.
Result<Json> merge_preview(CoreState& core, std::int64_t keep_id, std::int64_t absorb_id,
                           const std::optional<std::string>& name);

// Merges `absorb_id` into `keep_id`, renaming the kept agent when `name`
// gives a slug other than its own; the kept agent's record as stored after.
Result<db::Agent> merge_agents(CoreState& core, std::int64_t keep_id, std::int64_t absorb_id,
                               const std::optional<std::string>& name);

// Does the file steps of the merges whose records were kept but whose files
// a failure or a stop left undone; before any worker starts. Failures go to
// standard error and the mark stays for the next start.
void finish_interrupted_merges(CoreState& core);

// For tests: runs `hook` once a merge's records are kept and before its
// files are moved, where a stop would cut between the two (empty: none).
void set_after_records_hook(std::function<void()> hook);

}  // namespace vorlen::merge
