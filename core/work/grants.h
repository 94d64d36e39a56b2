// Paused work and project grants: two small stores of the work records.
//
// Paused work holds the inbox messages an agent's worker kept back while the
// settlement's daily allowance was spent, until the allowance is raised or a
// new budget day begins. A row is deleted only once its message has been
// handed to the agent's inbox again (`delete_paused_work` after the
// hand-over), so a failed hand-over keeps it for the next try.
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
// The rows to hand over again, in id order, without deleting them: every row
// when `all` is set; otherwise the rows of run `boot`, and the rows of any run
// kept back before the instant `due_before` (unix seconds) when it is given,
// so that work of an earlier run comes back once a new budget day has begun.
Result<std::vector<PausedWork>> select_paused_work(db::Connection& c, std::string_view boot,
                                                   bool all,
                                                   std::optional<std::int64_t> due_before);
// Deletes one row after its message has been handed over.
Status delete_paused_work(db::Connection& c, std::int64_t id);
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
