// An agent's life: created with a name, a role, a prompt, a model and its
// tools, given a worker, optionally its own provider keys, and removed by
// the human, who chooses whether its notes, files and chats are kept. The
// Mayor of a settlement is never removed.
//
// Every step takes the database lock for itself and lets it go before files
// are moved, a worker is started or stopped, or an event is sent; the agent
// map's mutex is held only while a slot is taken out. A removal that fails
// midway leaves its completed steps (a library note already filed, the
// workspace already moved) with the agent still live.
//
// Files: an agent's workspace is written by the agent's own commands, so it
// is removed, moved and copied without following a link at any depth, and
// only its folders and regular files are copied (core/platform/tree.h).
// Its workspace and own keys are those its village owns under its id
// (core/state/agent_places.h): an agent of a village from elsewhere with an
// id of this folder's own agents sees, keeps and removes only its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

// The tools of an agent created without a list.
inline constexpr std::string_view kDefaultTools[] = {"files", "web",   "library",
                                                     "mail",  "notes", "petition"};

inline constexpr std::string_view kMayorStays = "the Mayor stays";
inline constexpr std::string_view kNoName = "give it a name";
// A slug names folders: the workspace "<id>-<slug>" and a kept copy
// "<slug>-<stamp>", and Linux holds a folder's name to 255 bytes. A longer
// slug would make an agent whose workspace can never be made.
inline constexpr std::size_t kMaxSlugChars = 200;
inline constexpr std::string_view kNameTooLong = "that name is too long";
inline constexpr std::string_view kOwnKeyProviders =
    "an agent can have its own key for Anthropic or OpenAI";

// The folder of kept workspaces in the data folder.
inline constexpr std::string_view kKeptFolder = "kept";

// Creates a live agent in the settlement and starts its worker: the slug is
// `slugify(name)` ("give it a name" when empty); no or an empty model gives
// the settings' default model; no list gives `kDefaultTools` (an empty list
// stays empty); a blank prompt gives the role followed by " Keep answers
// short.". A slug a live agent of the settlement has fails with "there is
// already a cottage called <slug>". Announces "agents". Returns the new id.
Result<std::int64_t> create_agent(CoreState& core, std::int64_t vorlen_id, std::string_view name,
                                  std::string_view role, std::string_view prompt,
                                  const std::optional<std::string>& model,
                                  const std::optional<std::vector<std::string>>& tools);

// What removing the agent would lose: {"notes_chars", "files", "chats"}:
// the characters of its trimmed notes, the entries directly inside its
// workspace (made when missing, so its ".tmp" counts) and its sessions.
Result<Json> removal_preview(CoreState& core, std::int64_t agent_id);

struct KeepChoice {
  bool notes = false;
  bool files = false;
  bool chats = false;
};

// Removes the agent: kept notes become a library note "Notes kept from
// @<slug>"; kept files move to "kept/<slug>-<time>" (a name where nothing
// exists yet), else the workspace is deleted; chats not kept are deleted;
// the notes are emptied and the agent retired. The store's changes are one
// transaction after the files are kept: a failure leaves the agent, its
// notes, chats and files as they were.
Status remove_agent(CoreState& core, std::int64_t agent_id, KeepChoice keep);
// Settles the removals a stop cut short: the files a removal kept go back
// to the workspace of the agent still there (a kept copy just goes), and a
// removed agent's workspace the removal had still to remove goes. A mark
// stays until that is done, for the next start to try again. Before any
// worker starts; failures go to standard error.
void undo_interrupted_removals(CoreState& core);
// For tests: runs `hook` once a removal's files are kept and before the
// store keeps the removal, where a stop would cut between the two.
void set_after_files_kept_hook(std::function<void()> hook);

// The last step of every removal: marks the agent removed, removes its own
// keys, stops its worker and announces "agents". "the Mayor stays".
Status retire_agent(CoreState& core, std::int64_t agent_id);
// What follows the mark of a removal (also after a merge's transaction):
// the own keys removed (failures ignored), the worker stopped, "agents".
void after_retired(CoreState& core, std::int64_t agent_id);

// Takes the agent's slot out of the agent map and cancels its worker, so a
// running turn ends as stopped and queued messages are dropped.
void stop_agent_worker(CoreState& core, std::int64_t agent_id);

// Writes (with a key) or removes (without) the agent's own key for
// "anthropic" or "openai"; another provider fails with "an agent can have
// its own key for Anthropic or OpenAI". A write's failure is returned, a
// removal's ignored.
Status set_agent_key(CoreState& core, std::int64_t agent_id, std::string_view provider,
                     const std::optional<std::string>& key);

// Copies the folder tree `from` into `to` (made with its missing parents):
// ".tmp" entries, links and special files are passed over, existing files
// are never overwritten. Each file is copied whole or not at all, flushed
// to disk, so the same copy done after a stop finishes it. A missing source
// copies nothing. The number of files copied, or the first error (what was
// copied stays).
Result<std::uint64_t> copy_folder(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The live village's agent's workspace path as named, without creating it or
// following a link in its last part: `sandbox::workspace_place`.
Result<std::filesystem::path> workspace_folder(CoreState& core, std::int64_t agent_id,
                                               std::string_view slug);

// The number of entries directly inside a folder; 0 when it cannot be listed.
std::int64_t count_entries(const std::filesystem::path& dir);

}  // namespace vorlen::agents
