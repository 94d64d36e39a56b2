// Copies from connectors: what agents wrote after reading an outside
// service, found by the marks the agent tools leave in the key-value table,
// and removed when the human asks.
//
// A library note filed by a turn that had read from a source carries the mark
// "library_read:<note id>"; an agent's notes written by such a turn carry
// "notes_read:<agent id>". A mark's value is the turn's source label: a
// connector's name, or a label that carries one ("@scout (gmail)", "library
// note #4 (gmail)"). A connector's copies are the marks whose label holds its
// name as plain text, ASCII case ignored; an empty name names no copies.
//
// Both functions take the open connection; the caller holds the database
// lock for the whole call. Store errors are returned unchanged; a purge that
// fails part way keeps what it removed, and the same call can be repeated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite.h"

namespace vorlen::work {

struct CopiedNote {
  std::int64_t id = 0;
  std::string title;
  bool operator==(const CopiedNote&) const = default;
};

// What a connector's copies are: the marked library notes in note id order
// and the agents whose notes carry a mark.
struct ConnectorCopies {
  std::vector<CopiedNote> notes;
  std::vector<std::int64_t> agent_notes;

  // {"agent_notes": [ids], "notes": [{"id", "title"}]}.
  Json to_json() const;
  bool operator==(const ConnectorCopies&) const = default;
};

// The LIKE pattern that finds `name` anywhere in a text, its "%", "_" and
// "\" taken as themselves (used with ESCAPE '\').
std::string contains_pattern(std::string_view name);

Result<ConnectorCopies> connector_copies(db::Connection& c, std::string_view name);
// Deletes the marked notes, empties the marked agents' notes and deletes the
// marks; the number of notes deleted plus agents emptied.
Result<std::int64_t> purge_connector_copies(db::Connection& c, std::string_view name);

}  // namespace vorlen::work
