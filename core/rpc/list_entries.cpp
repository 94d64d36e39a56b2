// The entries of the projects, ledger and live-visit lists; see
// list_entries.h.
#include "core/rpc/list_entries.h"

#include <cmath>

#include "core/base/digest.h"
#include "core/base/hex.h"
#include "core/base/unicode.h"

namespace vorlen::rpc {

Json project_entry(std::int64_t id, std::string_view name) {
  return Json{{"id", id}, {"name", std::string(name)}};
}

Json usage_entry(const db::UsageLine& line) {
  return Json{{"agent", line.agent},
              {"calls", line.calls},
              {"cost", std::isfinite(line.cost) ? Json(line.cost) : Json(nullptr)},
              {"model", line.model},
              {"tokens", line.tokens}};
}

std::int64_t villager_look(std::string_view slug) {
  std::string joined;
  for (std::string_view word : split_white_space(slug)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // The whole digest in hex: the look is fixed by this form on every
  // computer, unlike the shorter text fingerprints of the store.
  std::string digits = hex_lower(sha256(to_lower(joined)));
  std::uint64_t h = 0;
  for (unsigned char c : digits) h = h * 31 + c;
  return static_cast<std::int64_t>(h % 1'000'000);
}

Json villager_entry(const db::Agent& agent, bool busy) {
  return Json{{"home", !busy}, {"look", villager_look(agent.slug)}, {"plot", agent.plot}};
}

std::string_view time_of_day(int hour) {
  if (hour >= 5 && hour <= 7) return "dawn";
  if (hour >= 8 && hour <= 17) return "day";
  if (hour >= 18 && hour <= 20) return "dusk";
  return "night";
}

}  // namespace vorlen::rpc
