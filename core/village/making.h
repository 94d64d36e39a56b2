// Making things from the stores: a catalogue thing at once, goods into a
// landmark and back out, crafting at a workshop, and the build tool's way in.
//
// Each takes its settlement's village lock for the whole operation; its
// change of goods (payment, what is made, the counts) is one transaction that
// checks what it takes when it takes it, so a refusal or failure after the
// checks leaves the stores as they were. "roads" is announced after a change,
// never after a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/db/goods.h"
#include "core/db/sqlite.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::village {

// Makes one catalogue thing now, paid from the stores (or in coins, for a
// thing with a coin price): an item also enters the stores; every made thing
// counts in the settlement's buildings.
Status make_thing(CoreState &state, std::int64_t vorlen_id, std::string_view kind, bool coins);

// Moves what a landmark still lacks from the stores into it, limited by the
// stores and, with `goods`, by what the map names; true when this call
// finished it.
Result<bool> contribute_landmark(CoreState &state, std::int64_t vorlen_id,
                                 std::string_view landmark, const std::optional<db::Goods> &goods,
                                 bool coins);

// Gives everything that went into a landmark back to the stores.
Status withdraw_landmark(CoreState &state, std::int64_t vorlen_id, std::string_view landmark);
// The same inside the caller's transaction: the goods given back, or none
// when nothing had gone in. Announces nothing.
Result<std::optional<db::Goods>> withdraw_landmark_in(db::Connection &c, std::int64_t vorlen_id,
                                                      std::string_view landmark);

// The build tool: a landmark takes what the stores can give (finished or
// not); anything else is made.
Status build_thing(CoreState &state, std::int64_t vorlen_id, std::string_view kind);

// Crafts `times` batches (1 to 1,000) of a recipe; the number of goods made.
Result<std::int64_t> craft_recipe(CoreState &state, std::int64_t vorlen_id, std::string_view recipe,
                                  std::int64_t times);
// Pays the inputs of `times` batches and adds the outputs inside the
// caller's transaction; false (nothing written) when the stores lack them.
// Tests neither the workshop nor the bounds of `times`.
Result<bool> craft_in(db::Connection &c, std::int64_t vorlen_id, std::string_view recipe,
                      std::int64_t times);

// Closes the settlement's construction project of `thing` once it is
// finished, inside the caller's transaction: its site becomes built, its
// plan built with the time, its row goes. False when no project of that
// thing runs (it was closed already, or never was): the caller then counts
// nothing, so a project is finished once.
Result<bool> close_project(db::Connection &c, std::int64_t vorlen_id, std::string_view thing);

}  // namespace vorlen::village
