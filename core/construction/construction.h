// Construction: the one catalogue thing a settlement builds at a time.
//
// The human (or an approved plan) chooses the project; a thing that stands
// in the village gets a site on the map; the project then takes from the
// stores what their reserves leave spare, crafting missing crafted goods
// first, until its whole cost is in; then it is finished once: the site
// stands, the thing is counted (an item also enters the stores) and its plan
// is built. It advances when chosen or placed, when the human asks, and in
// the village tick after each finished turn. Abandoning gives every good put
// in back.
//
// Every entry takes the settlement's village lock for its whole run. Each
// delivery of one good is one transaction that reads the spare amount and
// takes it in the same hold, and finishing is one transaction that closes
// the project row: two advances never take twice, and only one finishes.
// What went in lives in the landmark progress rows, shared with landmarks
// built up through `contribute`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/goods.h"
#include "core/rpc/views_village.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::construction {

using Project = rpc::ConstructionView;

// The settlement's current project, or none, read in one hold of the
// database lock.
Result<std::optional<Project>> current_project(CoreState& state, std::int64_t vorlen_id);

// Makes `thing` the current project (carrying out `plan` when given) and
// moves into it what the stores can spare; the project afterwards, none when
// it was finished at once. A project of the same thing stays as it is (it
// only takes the plan when it has none); another project is abandoned first.
Result<std::optional<Project>> start_construction(CoreState& state, std::int64_t vorlen_id,
                                                  std::string_view thing,
                                                  std::optional<std::int64_t> plan);
// The human's choice: `start_construction` without a plan.
Result<std::optional<Project>> choose_construction(CoreState& state, std::int64_t vorlen_id,
                                                   std::string_view thing);

// Puts the project's site at (x, z), or moves the site it has, then
// advances it; the project (as it was when the call began if it finished).
Result<Project> place_construction(CoreState& state, std::int64_t vorlen_id, double x, double z,
                                   double rot);

// Moves what the stores can spare into the project; true when this call
// finished it. Nothing moves while a thing that needs a place has no site.
Result<bool> advance_construction(CoreState& state, std::int64_t vorlen_id);

// Ends the project: its goods back to the stores, its site gone, its plan
// back to planned. Nothing to do without a project.
Status abandon_construction(CoreState& state, std::int64_t vorlen_id);

// The human's push: one advance, and what it moved.
struct Contribution {
  bool finished = false;
  db::Goods added;                     // goods whose progress rose, by how much
  std::optional<std::string> waiting;  // what is still missing; none when finished
};
Result<Contribution> contribute_construction(CoreState& state, std::int64_t vorlen_id);

}  // namespace vorlen::construction
