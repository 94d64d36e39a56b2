// Two small records kept in the database as JSON text: `Kept`, a stored copy
// of one chat message (the `messages` column of alternatives: the earlier
// answers the human asked to try again), and `ShareItem`, one thing a
// project shares with another (the `items` column of context_shares).
//
// Lists of both are written compactly, every field present in declaration
// order (an absent peer as null, blocks in their own JSON form). The readers
// take an object's keys in any order, drop keys that are not fields, refuse
// a field given twice, default only `peer`, and also take the array form
// (the field values in declaration order). They stop at the first problem
// with one error text that ends in " at line L column C".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/providers/blocks.h"

namespace vorlen {

// One message as it was shown in the chat, without its id, conversation or
// time.
struct Kept {
  std::string role;
  std::string kind;
  std::optional<std::string> peer;
  std::string text;
  std::vector<Block> blocks;
  bool operator==(const Kept&) const = default;
};

// One shared thing: "conversation", "note" or "attachment" (not checked
// here) and its id.
struct ShareItem {
  std::string kind;
  std::int64_t id = 0;
  bool operator==(const ShareItem&) const = default;
};

std::string kept_list_to_json(const std::vector<Kept>& list);
Result<std::vector<Kept>> kept_list_from_json(std::string_view text);

std::string share_items_to_json(const std::vector<ShareItem>& items);
Result<std::vector<ShareItem>> share_items_from_json(std::string_view text);

}  // namespace vorlen
