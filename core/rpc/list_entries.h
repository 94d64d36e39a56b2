// The entries of three list results, one builder each, shared by every
// entry path (the desktop, phones, the widget): an open project of
// `projects`, a line of today's model use of `ledger`, and a villager of a
// live-visit frame of `live_host`. Each entry is a JSON object with sorted
// keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/db/records.h"

namespace vorlen::rpc {

// {"id", "name"}.
Json project_entry(std::int64_t id, std::string_view name);

// {"agent", "calls", "cost", "model", "tokens"}; "cost" null when the sum is
// not a finite number.
Json usage_entry(const db::UsageLine& line);

// A villager's look, 0 to 999,999, from the slug alone: the 64 hexadecimal
// digits of the SHA-256 of the slug lower-cased with its words joined by
// single blanks, folded as h = h * 31 + byte (wrapping at 2^64), modulo
// 1,000,000. The same on every computer; letter case and spacing of the slug
// do not change it.
std::int64_t villager_look(std::string_view slug);

// {"home": not busy, "look", "plot"}.
Json villager_entry(const db::Agent& agent, bool busy);

// The time of day a live frame shows for a local hour: 5 to 7 "dawn", 8 to
// 17 "day", 18 to 20 "dusk", any other "night".
std::string_view time_of_day(int hour);

}  // namespace vorlen::rpc
