// What an agent's id names outside the database, and which village reaches
// it.
//
// Beside its row, an agent has a workspace (`workspaces/<id>-<slug>`), its
// own keys in the vault (`agent.<id>.<provider>`) and the folder its coding
// programs run in (`accounts/<provider>/<id>`, where they also keep their
// sessions). Agent ids count from 1 in every data folder, so a village from
// elsewhere (a save dropped into `saves` and loaded, a restored backup)
// brings agents with the ids, even the names, of this folder's own. These
// places therefore belong to the village that first used the id here, named
// by its identity (`db::kVillageIdentityKey`) in an owner record. An agent of
// any other village with that id gets places of its own, named with its
// village's identity (`workspaces/<identity>/<id>-<slug>`,
// `agent.<id>.<provider>.<identity>`, `accounts/<provider>/<identity>/<id>`),
// so it never reads nor removes what is another village's. A save of a
// village carries its identity, so loaded again it finds its agents' places.
//
// Two owner records, one small file per id holding the identity: the
// workspaces keep theirs in `workspaces/.owners`, which goes into a backup
// and comes back with its restore together with the workspaces it speaks
// for; keys and program folders never leave this computer, and neither does
// their record, `owners` in the data folder. Neither is within an agent's
// reach (its sandbox shows the workspace alone). A record is written once,
// never replaced, and before the place it speaks for is made; what an
// earlier version made has none, and each start gives it to the village
// live then (`adopt_unowned_agent_places`), before any other can be loaded.
// A record naming an identity the live village carried before it settled to
// its own by its founding (`db::carried_into`) names the live village: an
// earlier version gave the person's own save a new identity when loading it,
// and what it made then is theirs (`fold_carried_agent_places`). A record
// naming the person's village that took an earlier version's places at the
// update also names, for those ids only (`db::shared_places`), each village
// of theirs the folder held then: under that version they all reached
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/persons_villages.h"

namespace vorlen {

struct CoreState;

// The folder of the workspaces' owner records, inside `workspaces`.
inline constexpr std::string_view kWorkspaceOwnersFolder = ".owners";
// The folder of the owner records of keys and program folders.
inline constexpr std::string_view kAgentOwnersFolder = "owners";
// The folder of the coding programs' per-agent folders.
inline constexpr std::string_view kProgramsFolder = "accounts";

// The folder the agent's workspace lies in: `workspaces` itself when the
// live village owns the id there, else `workspaces/<identity>`. An id no
// village owns yet becomes the live village's.
Result<std::filesystem::path> agent_workspaces_folder(CoreState& state, std::int64_t agent_id);

// The vault entry of the agent's own key for `provider`: `owned_key_name`
// when the live village owns the id's keys, else that name followed by
// "." and the village's identity.
Result<std::string> agent_key_name(CoreState& state, std::int64_t agent_id,
                                   std::string_view provider);
// "agent.<id>.<provider>".
std::string owned_key_name(std::int64_t agent_id, std::string_view provider);

// The folder the coding program of `provider` runs the agent's turns in:
// `owned_program_folder` when the live village owns the id's folders, else
// `accounts/<provider>/<identity>/<id>`. Not made here.
Result<std::filesystem::path> agent_program_folder(CoreState& state, std::string_view provider,
                                                   std::int64_t agent_id);
// <data folder>/accounts/<provider>/<id>.
std::filesystem::path owned_program_folder(const std::filesystem::path& root,
                                           std::string_view provider, std::int64_t agent_id);

// The kinds of place an agent's id names: its workspace; its own keys and
// its coding programs' folders (one owner record for both).
enum class AgentPlace { kWorkspace, kKeysAndPrograms };

// Whether the agent's place of `place` is one the live village shares with
// another of the person's villages (`db::shared_places`): what an earlier
// version made, which both reached under it. Removing the agent keeping
// nothing leaves such a place to the other village, whichever of the two
// removes it.
Result<bool> agent_place_shared(CoreState& state, std::int64_t agent_id, AgentPlace place);

// Lets go of what is kept in memory of the live village's places: after its
// identity changed in place (a start settling whose it is).
void forget_agent_places_view(CoreState& state);

// Folds into the live village's places what lies under an identity it
// carried before it settled to its own by its founding (`db::carried_into`):
// workspaces' entries moved into its workspace (one whose name is taken
// there under "<name> (from load)"), own keys and program folders renamed to
// their owned names. Each step is a rename, so a stop between two leaves
// nothing lost and the next start goes on.
Status fold_carried_agent_places(CoreState& state);

// The ids whose places lie under their owned names without an owner
// record: what `adopt_unowned_agent_places` is about to give the live
// village.
db::PlacesAtUpdate unowned_agent_places(const CoreState& state);

// The ids whose owner records name the village `identity`: what it took of
// the places (`db::PlacesOwnedBy`). At most as many of each kind as a start
// looks at.
db::PlacesAtUpdate agent_places_owned_by(const CoreState& state, std::string_view identity);

// Gives the live village every id whose places lie under their owned names
// without an owner record (an earlier version made them, or a backup of one
// was restored with its workspaces). Ids that have a record keep it.
Status adopt_unowned_agent_places(CoreState& state);

}  // namespace vorlen
