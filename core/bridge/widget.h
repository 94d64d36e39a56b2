// The widget endpoint: GET /widget.json on the bridge, a compact status
// record for status displays on this computer (the settlement shown now,
// today's spend against the allowance, its agents, open petitions).
//
// Only local requests (bridge/local.h) are answered; every other request is
// 404 with an empty body and reads nothing. Each request runs the operation
// `snapshot` through the one dispatcher and reads the budget afresh; nothing
// is cached. Blocking (database): the bridge calls it on its blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "core/bridge/http_types.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::widget {

inline constexpr std::size_t kPetitionAskChars = 120;

// The record from a snapshot value, the day's (spent, budget) and the reply
// time; pure. Keys in ascending order; missing or mistyped snapshot fields
// give the defaults ("Dunmir", no agents, zero counts, nulls).
Json widget_record(const Json& snapshot, double spent, double budget, const std::string& at);

// UTC time as RFC 3339 with "+00:00"; a fraction of 3, 6 or 9 digits only
// when the sub-second part is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The text cut to `n` characters, followed by " …" when it was longer.
std::string clip_chars(const std::string& text, std::size_t n);

// The whole handler: 404 when not local; 200 with the record; 500 with the
// snapshot's error text (message and causes).
bridge::HttpReply widget_status(const std::shared_ptr<CoreState>& state, bool local);

}  // namespace vorlen::widget
