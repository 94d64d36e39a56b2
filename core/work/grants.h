// Paused work and project grants: two small stores of the work records.
//
// Paused work holds the inbox messages an agent's worker kept back while the
// settlement's daily allowance was spent, until the allowance is raised or a
// new budget day begins. Handing a row's message to the agent's inbox again
// marks the row with the run that handed it (`handed`) and keeps it: the row
// goes only in the transaction that begins its turn (the held copy taken up,
// or the message stored in the chat), or when the worker drops the message
// on purpose. A run never hands a row it marked twice; a row an earlier run
// handed and no turn began (the program was killed first) is due again, so
// the next run hands it over once more.
//
// Project grants are permissions the human gave a project for this run of the
// program only: each row carries the run's boot id, readers filter by it, and
// the next start drops the rows of earlier runs.
//
// Every query takes the open connection; the caller holds the database lock.
// Store errors are returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite.h"

namespace vorlen::work {

// One message kept back while the allowance was spent.
struct PausedWork {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::optional<std::int64_t> task_id;
  std::string origin;  // "human", "agent:<id>:<slug>" or "system"
  std::string text;
  std::vector<std::int64_t> chain;  // asking agents, the direct asker last
  bool resumes = false;             // the turn had begun: it comes back as a request to carry on
  std::string boot;                 // the run that kept it back
  std::string created_at;
  // The session of the chat it was sent into; none when it is no chat's.
  // Not part of `to_json`.
  std::optional<std::int64_t> session_id;
  // The run that handed it to its agent again, whose turn has not begun;
  // none while it is held. Not part of `to_json`.
  std::optional<std::string> handed;

  // The fields in declaration order; `task_id` null when absent.
  OrderedJson to_json() const;
  bool operator==(const PausedWork&) const = default;
};

// "[3,7]"; "[]" for an empty chain.
std::string chain_text(const std::vector<std::int64_t>& chain);
// The chain of a stored text; anything but a JSON array of integers reads as
// an empty chain, and so does a text longer than `kMaxChainTextBytes`, before
// anything of it is built.
std::vector<std::int64_t> parse_chain(std::string_view text);
// Far above the longest chain the program writes (a few hops of ids), and
// far below what a file from elsewhere may hold there (the held messages'
// chains are read up to 144 MiB, which would take gigabytes to
// parse).
inline constexpr std::size_t kMaxChainTextBytes = 64 * 1024;

// Stores a message kept back, stamped now; returns its id.
Result<std::int64_t> insert_paused_work(db::Connection& c, std::int64_t agent_id,
                                        std::optional<std::int64_t> task_id,
                                        std::string_view origin, std::string_view text,
                                        const std::vector<std::int64_t>& chain, bool resumes,
                                        std::string_view boot);
// The rows to hand over again, in id order, without deleting them, never one
// run `boot` has handed already: every row when `all` is set; otherwise the
// rows of run `boot`, the rows an earlier run handed over (their turns never
// began), and the rows of any run kept back before the instant `due_before`
// (unix seconds) when it is given, so that work of an earlier run comes back
// once a new budget day has begun.
Result<std::vector<PausedWork>> select_paused_work(db::Connection& c, std::string_view boot,
                                                   bool all,
                                                   std::optional<std::int64_t> due_before);
// Marks a row as handed over by run `by`; none: held, as before a hand-over
// that did not happen.
Status set_paused_work_handed(db::Connection& c, std::int64_t id,
                              const std::optional<std::string>& by);
// The rows run `boot` handed to inboxes that are gone count as handed by an
// earlier run: due again.
Status forget_paused_hand_overs(db::Connection& c, std::string_view boot);
// What `handed` holds for a hand-over into an inbox that is gone; never a
// run's id (16 hexadecimal digits).
inline constexpr std::string_view kHandedIntoGoneInbox = "gone";
// Holds a handed row back again as work of run `boot` (its hand-over failed,
// or the worker found the allowance spent again); false when the row is gone.
Result<bool> hold_paused_work_again(db::Connection& c, std::int64_t id, std::string_view boot);
// Deletes one row; false when it was gone already.
Result<bool> delete_paused_work(db::Connection& c, std::int64_t id);
// Deletes every row that was handed over and whose turn has not begun, by any
// run: STOP ALL drops that work, as it drops what waits in the inboxes.
Status delete_handed_paused_work(db::Connection& c);
// The rows in id order: every row, or the first `most` when `most` is 0 or
// more.
Result<std::vector<PausedWork>> list_paused_work(db::Connection& c, std::int64_t most = -1);

// One grant of a project.
struct ProjectGrant {
  std::string kind;  // "service", "program" or "folder"
  std::string value;
  bool operator==(const ProjectGrant&) const = default;
};

// Stores the grant for run `boot`; false when this run already holds it.
Result<bool> add_grant(db::Connection& c, std::int64_t project_id, std::string_view kind,
                       std::string_view value, std::string_view boot);
// Deletes the matching grants of every run; none matching is no error.
Status delete_grant(db::Connection& c, std::int64_t project_id, std::string_view kind,
                    std::string_view value);
// The project's grants of run `boot`, in id order.
Result<std::vector<ProjectGrant>> project_grants(db::Connection& c, std::int64_t project_id,
                                                 std::string_view boot);
// Deletes the grants of every other run; returns how many went.
Result<std::int64_t> drop_stale_grants(db::Connection& c, std::string_view boot);

}  // namespace vorlen::work
