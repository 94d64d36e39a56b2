// Founding a settlement and the one-time tool migrations; see founding.h.
#include "core/vorlen/founding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/random.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/vorlens.h"
#include "core/state/state.h"
#include "core/vorlen/seed.h"

namespace vorlen::founding {

namespace {

bool has_tool(const std::vector<std::string>& tools, std::string_view tool) {
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

Result<bool> marker_set(db::Connection& c, std::string_view key) {
  auto value = VORLEN_TRY(db::kv_get(c, key));
  return value && *value == "1";
}

}  // namespace

Result<std::int64_t> found_vorlen(db::Connection& c, const Founding& f) {
  // One savepoint for the whole founding: a failure part way (a full disk, a
  // slug already taken) rolls back the settlement too, so none is ever left
  // without its Mayor.
  auto sp = VORLEN_TRY(db::Savepoint::begin(c, "found_vorlen"));
  std::int64_t id = VORLEN_TRY(db::insert_vorlen(c, f.name, f.x, f.z));
  VORLEN_TRY(db::insert_agent(c, id, seed::kMayorSlug, seed::MAYOR_ROLE, seed::MAYOR_PROMPT,
                              f.mayor_model, seed::mayor_tools(), true));
  if (f.with_starters) {
    for (const seed::StarterAgent& s : seed::STARTER_AGENTS) {
      VORLEN_TRY(db::insert_agent(c, id, s.slug, s.role, s.prompt, f.starter_model,
                                  seed::tool_list(s.tools), false));
    }
  }
  if (!VORLEN_TRY(db::kv_get(c, kCurrentVorlenKey))) {
    VORLEN_TRY(db::kv_set(c, kCurrentVorlenKey, std::to_string(id)));
  }
  VORLEN_TRY(sp.release());
  return id;
}

Result<std::int64_t> found_vorlen(CoreState& state, const Founding& f) {
  auto db = state.lock_db();
  return found_vorlen(*db, f);
}

Result<std::int64_t> random_landscape_seed() {
  std::string bytes = VORLEN_TRY(random_bytes(4));
  std::uint32_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return static_cast<std::int64_t>(n % 999'999u) + 1;
}

std::pair<double, double> next_vorlen_spot(std::size_t existing) {
  double i = static_cast<double>(existing) - 1;
  double angle = i * 2.39996;
  double radius = (i * 0.12 + 1) * 105;
  auto river_x = [](double z) { return 64 + 11 * std::sin(z / 27) + 5 * std::sin(z / 11 + 1.3); };
  double x = radius * std::cos(angle);
  double z = radius * std::sin(angle);
  while (std::abs(x - river_x(z)) < 50 && radius < 400) {
    radius += 6;
    x = radius * std::cos(angle);
    z = radius * std::sin(angle);
  }
  return {x, z};
}

Status migrate_mayor_files(db::Connection& c) {
  if (VORLEN_TRY(marker_set(c, kMayorFilesMarker))) return ok_status();
  for (db::Agent& a : VORLEN_TRY(db::list_agents(c, false))) {
    if (!a.is_mayor) continue;
    bool changed = false;
    for (std::string_view tool : {"files", "shell"}) {
      if (!has_tool(a.tools, tool)) {
        a.tools.emplace_back(tool);
        changed = true;
      }
    }
    if (changed) VORLEN_TRY(db::update_agent(c, a));
  }
  return db::kv_set(c, kMayorFilesMarker, "1");
}

Status migrate_web_for_all(db::Connection& c) {
  if (VORLEN_TRY(marker_set(c, kWebForAllMarker))) return ok_status();
  for (db::Agent& a : VORLEN_TRY(db::list_agents(c, false))) {
    // One addition per agent: an agent that only now gains "web" does not
    // gain "net" in the same pass.
    if (!has_tool(a.tools, "web")) {
      a.tools.emplace_back("web");
    } else if (has_tool(a.tools, "shell") && !has_tool(a.tools, "net")) {
      a.tools.emplace_back("net");
    }
    VORLEN_TRY(db::update_agent(c, a));
  }
  return db::kv_set(c, kWebForAllMarker, "1");
}

Status migrate_mayor_files(CoreState& state) {
  auto db = state.lock_db();
  return migrate_mayor_files(*db);
}

Status migrate_web_for_all(CoreState& state) {
  auto db = state.lock_db();
  return migrate_web_for_all(*db);
}

std::string rehearsal_moved_line(std::int64_t moved) {
  return std::to_string(moved) + " agents moved off the rehearsal stand-in to a real model\n";
}

void spawn_replace_rehearsal_models_task(std::shared_ptr<CoreState> state,
                                         ReplaceRehearsalModels replace) {
  if (!replace) return;
  try {
    std::thread([state = std::move(state), replace = std::move(replace)] {
      auto moved = replace(*state);
      if (moved && *moved > 0) std::fputs(rehearsal_moved_line(*moved).c_str(), stderr);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to run it on: the switch is skipped this start, silently.
  }
}

std::string clip_text(std::string_view text, std::size_t n) {
  std::string_view head = take_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\n[… cut off]";
}

std::string colon_key(std::string_view text, std::int64_t number) {
  return std::string(text) + ":" + std::to_string(number);
}

}  // namespace vorlen::founding
