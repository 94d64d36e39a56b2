// The person's own villages, as this data folder knows them: the identities
// (kv.h `kVillageIdentityKey`) of the villages that were in place here. A
// village that did something in this data folder (named a file it stored,
// kept an agent's workspace or key) is one of these; a village whose
// database came from elsewhere carries an identity of its own, which only
// that village's rows and signed-in pages know, and is none of them.
//
// The record is kept outside the database, in the attachments folder, so
// that loading a save never changes it while a copy of the data folder
// (`cp -r`) and a backup carry it along with the files it speaks for. It
// names:
// - the identity of the village in place at a start, unless that village
//   came in by a load of a save from elsewhere. So the first start with a
//   data folder (fresh, or made by an earlier version, or restored from a
//   backup that carries no record) names the village there, and a start
//   after an earlier version ran and put another village in place names
//   that one;
// - the identities of saves loaded from elsewhere, named before the load
//   puts them in place, so that no later start takes them for the
//   person's.
// Which saves are in the saves folder, or when they came, plays no part:
// nothing of a save is read at a start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// The record, in the data folder's attachments folder.
inline constexpr std::string_view kPersonsVillagesName = ".villages";
// A record larger than this is not read (it names no village).
inline constexpr std::size_t kMaxPersonsVillagesBytes = 1u << 20;

// Whether `identity` has the form of a village's identity (32 lowercase hex
// digits, as `ensure_village_identity` draws it).
bool is_village_identity(std::string_view identity);

// The identity of the village `c` holds; empty when it has none of the
// right form.
Result<std::string> village_identity(Connection& c);

// Whether the village of `identity` is one of the person's own villages of
// this data folder. False for a record that is missing, unreadable or too
// large, and for an identity of the wrong form.
bool is_persons_village(const std::filesystem::path& root, std::string_view identity);

// At start, once the database is open: names the village in place as the
// person's, unless the record already names it (as theirs, or as one that
// came from elsewhere). A record that is there but can't be read is left
// as it is, and the failure returned.
Status record_persons_village(Connection& live, const std::filesystem::path& root);

// Before a load puts the village of `identity` in place: names it as one
// that came from elsewhere, unless it is the person's. The load must not go
// on when this fails.
Status record_village_from_elsewhere(const std::filesystem::path& root, std::string_view identity);

}  // namespace vorlen::db
