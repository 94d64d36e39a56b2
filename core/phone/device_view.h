// Two small views built from stored data: a paired phone as phones and the
// computer see it, and the compact agent entries of the widget record.
#pragma once

#include <vector>

#include "core/base/json.h"
#include "core/db/devices.h"

namespace vorlen::phone {

// {id, name, created_at, last_seen, push, passkey, passkey_setup}; never the
// token hash, the push keys or the stored public key.
OrderedJson device_view(const db::Device& device);

// JSON equality that keeps types apart: 2 and 2.0 differ, as do 2 and "2";
// integers compare as integers (signed or not), floats as floats, arrays
// and objects element by element.
bool strict_json_equal(const Json& a, const Json& b);

// One {activity, mayor, slug, state} entry per element of the snapshot's
// agents array whose "vorlen_id" equals `settlement_id` (strictly); a key the
// element lacks gives null. Follows the array's order; anything that is not
// an array gives no entries.
std::vector<Json> widget_agent_entries(const Json& agents, const Json& settlement_id);

}  // namespace vorlen::phone
