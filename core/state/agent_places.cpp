// The owner records of what agent ids name outside the database; see
// agent_places.h.
#include "core/state/agent_places.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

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
  // Identities this village carried before it settled to `identity`: a
  // record naming one of them names this village.
  std::vector<std::string> carried;
  // The places it shares with another of the person's villages, held in
  // the folder at the update: a record naming `shared.owner` for one of
  // these ids names this village too.
  db::SharedPlaces shared;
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
Result<bool> owns(const fs::path& records, std::int64_t agent_id, const std::string& identity,
                  const std::vector<std::string>& carried = {}) {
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
    if (!text) return false;
    const std::string_view named = trim(*text);
    return named == identity || std::find(carried.begin(), carried.end(), named) != carried.end();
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
    (*view)->carried = db::carried_into(state.paths.root, identity);
    (*view)->shared = db::shared_places(state.paths.root, identity);
  }
  return identity;
}

// The ids of `records`' places that `shared` lists.
const std::vector<std::int64_t>& shared_ids(const db::SharedPlaces& shared,
                                            const fs::path& records) {
  return records.filename() == kWorkspaceOwnersFolder ? shared.workspaces : shared.agents;
}

bool is_shared(const db::SharedPlaces& shared, const fs::path& records, std::int64_t agent_id) {
  const auto& ids = shared_ids(shared, records);
  return !shared.owner.empty() && std::find(ids.begin(), ids.end(), agent_id) != ids.end();
}

// `owns` for the live village, each id's answer kept in the view.
Result<bool> live_owns(CoreState& state, const fs::path& records, std::int64_t agent_id,
                       const std::string& identity) {
  const auto key = std::make_pair(records.native(), agent_id);
  std::vector<std::string> also;
  {
    auto view = state.places_view.lock();
    if (*view && (*view)->identity == identity) {
      auto it = (*view)->owned.find(key);
      if (it != (*view)->owned.end()) return it->second;
      also = (*view)->carried;
      if (is_shared((*view)->shared, records, agent_id)) also.push_back((*view)->shared.owner);
    }
  }
  const bool owned = VORLEN_TRY(owns(records, agent_id, identity, also));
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

Result<bool> agent_place_shared(CoreState& state, std::int64_t agent_id, AgentPlace place) {
  const std::string identity = VORLEN_TRY(live_identity(state));
  const fs::path records = place == AgentPlace::kWorkspace
                               ? state.paths.workspaces / kWorkspaceOwnersFolder
                               : state.paths.root / kAgentOwnersFolder;
  bool shared = false;
  {
    auto view = state.places_view.lock();
    shared =
        *view && (*view)->identity == identity && is_shared((*view)->shared, records, agent_id);
  }
  return shared && VORLEN_TRY(live_owns(state, records, agent_id, identity));
}

namespace {

// A free name in `folder` for `name` moved in beside an entry of that name:
// "<stem> (from load)<ext>", numbered past the first. Empty when none is
// free within a few tries.
fs::path clash_name(const fs::path& folder, const fs::path& name) {
  const std::string stem = name.stem().native();
  const std::string ext = name.extension().native();
  std::error_code ec;
  for (int n = 1; n < 100; ++n) {
    std::string tag = n == 1 ? " (from load)" : " (from load " + std::to_string(n) + ")";
    fs::path to = folder / (stem + tag + ext);
    if (fs::symlink_status(to, ec).type() == fs::file_type::not_found) return to;
  }
  return {};
}

bool absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Renames `from` to `to`; a failure leaves both as they were, for the next
// start to try again.
Status move_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return os_error("moving " + from.string(), ec.value());
  return ok_status();
}

// Moves each entry of the workspace `from` into `to` (made when absent),
// then removes `from` once empty. An entry of a name `to` has already
// comes in under a name that says where it came from; an empty folder of
// such a name (the workspace's scratch folder) has nothing to keep.
Status fold_workspace(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (absent(to)) return move_place(from, to);
  std::size_t seen = 0;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMostAdoptedEntries) return ok_status();
    const fs::path name = it->path().filename();
    fs::path dest = to / name;
    if (!absent(dest)) {
      std::error_code st;
      if (it->is_directory(st) && !it->is_symlink(st) && fs::is_empty(it->path(), st)) {
        fs::remove(it->path(), st);
        continue;
      }
      dest = clash_name(to, name);
      if (dest.empty()) continue;
    }
    VORLEN_TRY(move_place(it->path(), dest));
  }
  if (ec) return os_error("listing " + from.string(), ec.value());
  fs::remove(from, ec);  // only when empty
  return ok_status();
}

}  // namespace

Status fold_carried_agent_places(CoreState& state) {
  const std::string identity = VORLEN_TRY(live_identity(state));
  std::vector<std::string> carried;
  {
    auto view = state.places_view.lock();
    if (*view && (*view)->identity == identity) carried = (*view)->carried;
  }
  const fs::path& root = state.paths.root;
  const fs::path& workspaces = state.paths.workspaces;
  const fs::path ws_records = workspaces / kWorkspaceOwnersFolder;
  const fs::path agent_records = root / kAgentOwnersFolder;
  for (const std::string& x : carried) {
    std::error_code ec;
    // Workspaces: `workspaces/<x>/<id>-<slug>` into this village's own.
    std::size_t seen = 0;
    for (fs::directory_iterator it(workspaces / x, ec), end; !ec && it != end; it.increment(ec)) {
      if (++seen > kMostAdoptedEntries) break;
      std::error_code st;
      if (!it->is_directory(st) || it->is_symlink(st)) continue;
      auto id = workspace_id(it->path().filename().native());
      if (!id || !VORLEN_TRY(live_owns(state, ws_records, *id, identity))) continue;
      VORLEN_TRY(fold_workspace(it->path(), workspaces / it->path().filename()));
    }
    ec.clear();
    fs::remove(workspaces / x, ec);  // only when empty
    // Own keys: `agent.<id>.<provider>.<x>` to `agent.<id>.<provider>`.
    // When both are there the newer is used: the older one under the owned
    // name is set aside as `agent.<id>.<provider>.before-load`, so a stop
    // between the two renames leaves the carried one to the next start.
    const fs::path vault = root / vault::kVaultFolder;
    const std::string tail = "." + x + ".token";
    seen = 0;
    for (fs::directory_iterator it(vault, ec), end; !ec && it != end; it.increment(ec)) {
      if (++seen > kMostAdoptedEntries) break;
      const std::string name = it->path().filename().native();
      if (!name.ends_with(tail)) continue;
      const std::string owned = name.substr(0, name.size() - tail.size()) + ".token";
      auto id = key_id(owned);
      if (!id || !VORLEN_TRY(live_owns(state, agent_records, *id, identity))) continue;
      const fs::path to = vault / owned;
      if (!absent(to)) {
        std::error_code carried_ec, owned_ec;
        const fs::path aside = vault / (owned.substr(0, owned.size() - 6) + ".before-load.token");
        const auto carried_time = fs::last_write_time(it->path(), carried_ec);
        const auto owned_time = fs::last_write_time(to, owned_ec);
        // An older carried key, or one whose age can't be told, stays where
        // it is, unused.
        if (!absent(aside) || carried_ec || owned_ec || carried_time <= owned_time) continue;
        VORLEN_TRY(move_place(to, aside));
      }
      VORLEN_TRY(move_place(it->path(), to));
    }
    ec.clear();
    // Program folders: `accounts/<provider>/<x>/<id>` to
    // `accounts/<provider>/<id>` when that one is absent.
    seen = 0;
    for (fs::directory_iterator programs(root / kProgramsFolder, ec), end; !ec && programs != end;
         programs.increment(ec)) {
      if (++seen > kMostAdoptedEntries) break;
      std::error_code st;
      const fs::path from_folder = programs->path() / x;
      for (fs::directory_iterator it(from_folder, st); !st && it != end; it.increment(st)) {
        if (++seen > kMostAdoptedEntries) break;
        auto id = program_id(it->path().filename().native());
        if (!id || !VORLEN_TRY(live_owns(state, agent_records, *id, identity))) continue;
        const fs::path to = programs->path() / it->path().filename();
        if (absent(to)) VORLEN_TRY(move_place(it->path(), to));
      }
      st.clear();
      fs::remove(from_folder, st);  // only when empty
    }
  }
  // The renames last past a crash once their folders are flushed.
  if (!carried.empty()) {
    for (const fs::path& folder : {workspaces, root / vault::kVaultFolder}) {
      if (!absent(folder)) VORLEN_TRY(sync_folder(folder));
    }
  }
  return ok_status();
}

namespace {

// The ids `id_of` reads from the names in `folder` that have no record in
// `records`, added to `out`; counts what it looked at in `seen`.
template <class IdOf>
void list_unowned(const fs::path& folder, const fs::path& records, IdOf id_of,
                  std::set<std::int64_t>& out, std::size_t& seen) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMostAdoptedEntries) return;
    auto id = id_of(it->path().filename().native());
    if (id && absent(records / std::to_string(*id))) out.insert(*id);
  }
}

}  // namespace

db::PlacesAtUpdate unowned_agent_places(const CoreState& state) {
  std::set<std::int64_t> workspaces, agents;
  const fs::path& root = state.paths.root;
  const fs::path agent_records = root / kAgentOwnersFolder;
  std::size_t seen = 0;
  list_unowned(state.paths.workspaces, state.paths.workspaces / kWorkspaceOwnersFolder,
               workspace_id, workspaces, seen);
  seen = 0;
  list_unowned(root / vault::kVaultFolder, agent_records, key_id, agents, seen);
  seen = 0;
  std::error_code ec;
  for (fs::directory_iterator programs(root / kProgramsFolder, ec), end; !ec && programs != end;
       programs.increment(ec)) {
    if (++seen > kMostAdoptedEntries) break;
    std::error_code st;
    if (!programs->is_directory(st) || programs->is_symlink(st)) continue;
    list_unowned(programs->path(), agent_records, program_id, agents, seen);
  }
  db::PlacesAtUpdate out;
  out.workspaces.assign(workspaces.begin(), workspaces.end());
  out.agents.assign(agents.begin(), agents.end());
  return out;
}

namespace {

// The ids of the owner records in `records` that name `identity`, among the
// first entries a start looks at.
std::vector<std::int64_t> owned_in(const fs::path& records, std::string_view identity) {
  std::vector<std::int64_t> out;
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMostAdoptedEntries) break;
    auto id = program_id(it->path().filename().native());
    std::error_code st;
    if (!id || !fs::is_regular_file(it->symlink_status(st))) continue;
    auto text = read_file_at_most(it->path(), kMostRecordBytes);
    if (text.ok() && *text && trim(**text) == identity) out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

db::PlacesAtUpdate agent_places_owned_by(const CoreState& state, std::string_view identity) {
  db::PlacesAtUpdate out;
  if (!db::is_village_identity(identity)) return out;
  out.workspaces = owned_in(state.paths.workspaces / kWorkspaceOwnersFolder, identity);
  out.agents = owned_in(state.paths.root / kAgentOwnersFolder, identity);
  return out;
}

Status adopt_unowned_agent_places(CoreState& state) {
  // What this village carried under another identity first, so that what
  // lies under owned names is found whole.
  VORLEN_TRY(fold_carried_agent_places(state));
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
