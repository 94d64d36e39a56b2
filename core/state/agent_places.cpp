// The owner records of what agent ids name outside the database; see
// agent_places.h.
#include "core/state/agent_places.h"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/persons_villages.h"
#include "core/db/sqlite.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/state/state.h"
#include "core/vault/vault.h"

namespace vorlen {

namespace fs = std::filesystem;

// The live village's identity, and what the owner records said of ids for
// it. A record is written once and never replaced by this program, and
// those a restore brings are in place before the state exists, so an answer
// holds until the village is replaced.
struct AgentPlacesView {
  std::uint64_t swaps = 0;
  std::string identity;
  // By records folder (its text: cheaper to compare than a path) and id.
  std::map<std::pair<std::string, std::int64_t>, bool> owned;
};

namespace {

// An owner record holds an identity and a line end; anything longer is not
// one this program wrote.
constexpr std::uintmax_t kMostRecordBytes = 64;
// The most entries one start looks at in each folder it adopts from: the
// program makes a handful, and a restored folder with many more never holds
// the start up (the next start goes on with what is left).
constexpr std::size_t kMostAdoptedEntries = 20'000;
// The longest decimal id read from a name.
constexpr std::size_t kMostIdDigits = 18;

// Whether the village `identity` owns `agent_id` by the records in
// `records`; an id without a record is taken for it. A record that is not an
// ordinary file, or holds no identity, is nobody's: no village takes it.
Result<bool> owns(const fs::path& records, std::int64_t agent_id, const std::string& identity) {
  const fs::path record = records / std::to_string(agent_id);
  // A second look only when another took the id between the two steps.
  for (int look = 0; look < 2; ++look) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(record, ec);
    if (st.type() == fs::file_type::not_found) {
      VORLEN_TRY(create_private_dir(records));
      if (VORLEN_TRY(write_file_exclusive(record, identity + "\n"))) return true;
      continue;
    }
    if (ec) return os_error("reading " + record.string(), ec.value());
    if (st.type() != fs::file_type::regular) return false;
    auto text = VORLEN_TRY(read_file_at_most(record, kMostRecordBytes));
    return text && trim(*text) == identity;
  }
  return false;
}

// The live village's identity; every database is given one when opened, so
// one that holds none of the right form names no place at all. Read from
// the database once for each village put in place.
Result<std::string> live_identity(CoreState& state) {
  const std::uint64_t swaps = state.village_swaps.load();
  {
    auto view = state.places_view.lock();
    if (*view && (*view)->swaps == swaps) return (*view)->identity;
  }
  std::string identity;
  {
    auto db = state.read_db();
    identity = VORLEN_TRY(db::village_identity(*db));
  }
  if (identity.empty()) return Error("the village has no identity of its own");
  auto view = state.places_view.lock();
  if (!*view || (*view)->swaps != swaps || (*view)->identity != identity) {
    *view = std::make_shared<AgentPlacesView>();
    (*view)->swaps = swaps;
    (*view)->identity = identity;
  }
  return identity;
}

// `owns` for the live village, each id's answer kept in the view.
Result<bool> live_owns(CoreState& state, const fs::path& records, std::int64_t agent_id,
                       const std::string& identity) {
  const auto key = std::make_pair(records.native(), agent_id);
  {
    auto view = state.places_view.lock();
    if (*view && (*view)->identity == identity) {
      auto it = (*view)->owned.find(key);
      if (it != (*view)->owned.end()) return it->second;
    }
  }
  const bool owned = VORLEN_TRY(owns(records, agent_id, identity));
  auto view = state.places_view.lock();
  if (*view && (*view)->identity == identity) (*view)->owned.emplace(key, owned);
  return owned;
}

// The id a name begins with, as "<digits><rest>", when `rest` is what follows
// the digits (checked by the caller); none when it begins otherwise.
std::optional<std::int64_t> leading_id(std::string_view name, std::size_t& digits) {
  digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits > kMostIdDigits) return std::nullopt;
  return std::stoll(std::string(name.substr(0, digits)));
}

// "<id>-<slug>": a workspace under its owned name.
std::optional<std::int64_t> workspace_id(std::string_view name) {
  std::size_t digits = 0;
  auto id = leading_id(name, digits);
  if (!id || digits >= name.size() || name[digits] != '-') return std::nullopt;
  return id;
}

// "agent.<id>.<provider>.token": an own key under its owned name.
std::optional<std::int64_t> key_id(std::string_view name) {
  constexpr std::string_view head = "agent.";
  constexpr std::string_view tail = ".token";
  if (!name.starts_with(head) || !name.ends_with(tail)) return std::nullopt;
  name.remove_prefix(head.size());
  name.remove_suffix(tail.size());
  std::size_t digits = 0;
  auto id = leading_id(name, digits);
  if (!id) return std::nullopt;
  std::string_view provider = name.substr(digits);
  if (provider != ".anthropic" && provider != ".openai") return std::nullopt;
  return id;
}

// "<id>": a program folder under its owned name.
std::optional<std::int64_t> program_id(std::string_view name) {
  std::size_t digits = 0;
  auto id = leading_id(name, digits);
  if (!id || digits != name.size()) return std::nullopt;
  return id;
}

// Gives `identity` every id `id_of` reads from the names in `folder` that
// has no record in `records`. Counts what it looked at in `seen`.
template <class IdOf>
Status adopt_from(const fs::path& folder, const fs::path& records, const std::string& identity,
                  IdOf id_of, std::size_t& seen) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ok_status();
    return os_error("listing " + folder.string(), ec.value());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error("listing " + folder.string(), ec.value());
    if (++seen > kMostAdoptedEntries) return ok_status();
    if (auto id = id_of(it->path().filename().native())) {
      VORLEN_TRY(owns(records, *id, identity));
    }
  }
  if (ec) return os_error("listing " + folder.string(), ec.value());
  return ok_status();
}

}  // namespace

Result<fs::path> agent_workspaces_folder(CoreState& state, std::int64_t agent_id) {
  const std::string identity = VORLEN_TRY(live_identity(state));
  const fs::path& workspaces = state.paths.workspaces;
  if (VORLEN_TRY(live_owns(state, workspaces / kWorkspaceOwnersFolder, agent_id, identity))) {
    return workspaces;
  }
  return workspaces / identity;
}

std::string owned_key_name(std::int64_t agent_id, std::string_view provider) {
  return "agent." + std::to_string(agent_id) + "." + std::string(provider);
}

Result<std::string> agent_key_name(CoreState& state, std::int64_t agent_id,
                                   std::string_view provider) {
  const std::string identity = VORLEN_TRY(live_identity(state));
  std::string name = owned_key_name(agent_id, provider);
  if (VORLEN_TRY(live_owns(state, state.paths.root / kAgentOwnersFolder, agent_id, identity))) {
    return name;
  }
  return name + "." + identity;
}

fs::path owned_program_folder(const fs::path& root, std::string_view provider,
                              std::int64_t agent_id) {
  return root / kProgramsFolder / std::string(provider) / std::to_string(agent_id);
}

Result<fs::path> agent_program_folder(CoreState& state, std::string_view provider,
                                      std::int64_t agent_id) {
  const std::string identity = VORLEN_TRY(live_identity(state));
  const fs::path& root = state.paths.root;
  if (VORLEN_TRY(live_owns(state, root / kAgentOwnersFolder, agent_id, identity))) {
    return owned_program_folder(root, provider, agent_id);
  }
  return root / kProgramsFolder / std::string(provider) / identity / std::to_string(agent_id);
}

void forget_agent_places_view(CoreState& state) { state.places_view.lock()->reset(); }

Status adopt_unowned_agent_places(CoreState& state) {
  const std::string identity = VORLEN_TRY(live_identity(state));
  const fs::path& root = state.paths.root;
  const fs::path agent_records = root / kAgentOwnersFolder;
  std::size_t seen = 0;
  VORLEN_TRY(adopt_from(state.paths.workspaces, state.paths.workspaces / kWorkspaceOwnersFolder,
                        identity, workspace_id, seen));
  seen = 0;
  VORLEN_TRY(adopt_from(root / vault::kVaultFolder, agent_records, identity, key_id, seen));
  // Each program's folder of per-agent folders.
  std::error_code ec;
  fs::directory_iterator programs(root / kProgramsFolder, ec);
  if (ec) return ok_status();
  seen = 0;
  for (; programs != fs::directory_iterator(); programs.increment(ec)) {
    if (ec || ++seen > kMostAdoptedEntries) break;
    if (!programs->is_directory(ec) || programs->is_symlink(ec)) continue;
    VORLEN_TRY(adopt_from(programs->path(), agent_records, identity, program_id, seen));
  }
  return ok_status();
}

}  // namespace vorlen
