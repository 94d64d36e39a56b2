// The tool executor: runs one tool call that a model made for an agent.
//
// The turn engine calls `run_tool` once for every tool_use block of a reply.
// The executor checks the tool against the agent's catalogue, picks the body
// by the tool's exact name, runs it and hands back its `ToolOutput`. What a
// body refuses on its own (a missing argument, an agent that does not exist,
// a limit) is a `ToolOutput` with `is_error` set, so the model reads why and
// can try again; only failures underneath a body (the store, a model call, a
// network request) are error values, which the turn engine stores as error
// results carrying the error's text.
//
// Tool bodies. Every body, here or in the files of other tools (files.h,
// shell.h, web.h in this folder, whose sources belong to the `tools`
// component), receives a `ToolContext` and answers `Result<ToolOutput>`.
// The executor calls the bodies of those files as
//   file_tool(ctx, name, input)        read_file, write_file, edit_file, list_files
//   shell_tool(ctx, command, cwd)      cwd: the "cwd" text trimmed, none when empty
//   web_search(ctx, query), web_fetch(ctx, url)   after the read-mark gate
// with `std::string_view` texts, `const Json&` input and
// `const std::optional<std::string>&` cwd. A body may wait (an ask, a model call, the network, the
// human's approval): it waits on `ctx.cancel`, which fires when the turn is stopped, and never
// holds the database lock across a wait.
//
// Model input is outside input: arguments are read leniently (`str_arg`) and
// never reach SQL text, a command line or a path except through the checks
// of the body that owns that purpose.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/connectors/requests.h"
#include "core/db/records.h"
#include "core/providers/providers.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

// A tool offered to a model (name, description, input schema).
using providers::ToolSpec;

// What one tool call returns.
struct ToolOutput {
  std::string content;               // what the model reads
  std::optional<std::string> extra;  // the other agent's slug after an ask or send
  bool is_error = false;             // refused or failed
  bool operator==(const ToolOutput&) const = default;
};

// A plain result.
ToolOutput tool_text(std::string text);
// A refusal the model reads.
ToolOutput tool_error(std::string text);

// What a tool body is given besides its arguments. Everything is borrowed for
// the length of the call.
struct ToolContext {
  std::shared_ptr<CoreState> core;
  const db::Agent& agent;  // the calling agent
  // The agents whose asks or sends led to this turn, the first one first;
  // empty for a turn the human started.
  const std::vector<std::int64_t>& chain;
  // Fires when the turn is stopped; every wait of a body watches it.
  CancelToken cancel;
};

// Runs one tool call: the catalogue check, then the body chosen by `name`.
// `input` is the tool_use block's input, normally an object.
Result<ToolOutput> run_tool(const std::shared_ptr<CoreState>& core, const db::Agent& agent,
                            std::string_view name, const Json& input,
                            const std::vector<std::int64_t>& chain,
                            const CancelToken& cancel = CancelToken());

// ---- Argument readers (lenient: wrong types read as empty) ----

// The value under `key` when it is a JSON string; "" when the key is missing,
// `input` is not an object, or the value is null, a number, a list or an
// object. Nothing is trimmed.
std::string str_arg(const Json& input, std::string_view key);
// A text argument trimmed of white space; none when nothing is left.
std::optional<std::string> opt_str_arg(const Json& input, std::string_view key);
// The JSON integer under `key`: a negative integer stays negative, one above
// the signed 64-bit range reads 0, anything else (missing, a float, a number
// written as text) reads 0.
std::int64_t int_arg(const Json& input, std::string_view key);
// The value under `key` unchanged; JSON null when missing.
Json value_arg(const Json& input, std::string_view key);

// ---- Small helpers of the bodies ----

// `text` with the whole stored connector login, then each of its ':'-parts,
// hidden where longer than 7 bytes (connectors/requests.h).
using connectors::hide_login;
// The path when it names an existing folder; none otherwise.
std::optional<std::string> existing_folder(const std::optional<std::string>& path);

}  // namespace vorlen::tools
