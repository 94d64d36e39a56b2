// The tool bodies that live inside the executor, one function per tool. The
// executor reads the arguments (leniently) and passes them on; each body
// answers a `ToolOutput` or, for a failure underneath it, an error value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/executor.h"

namespace vorlen::tools::detail {

// ask and send (ask.cpp). `model` is the trimmed "model" argument, none when
// empty.
Result<ToolOutput> tool_ask(const ToolContext& ctx, std::string_view to, std::string_view question,
                            const std::optional<std::string>& model);
Result<ToolOutput> tool_send(const ToolContext& ctx, std::string_view to, std::string_view message,
                             const std::optional<std::string>& model);

// The library, the bookkeeper and notes (library_tools.cpp).
Result<ToolOutput> tool_library_file(const ToolContext& ctx, std::string_view title,
                                     std::string_view body, std::string_view tags);
Result<ToolOutput> tool_library_search(const ToolContext& ctx, std::string_view query);
Result<ToolOutput> tool_library_read(const ToolContext& ctx, std::int64_t id);
Result<ToolOutput> tool_bookkeeper(const ToolContext& ctx, std::string_view question);
// `append` is true only for the mode "append" given exactly as a JSON string.
Result<ToolOutput> tool_notes_write(const ToolContext& ctx, bool append, std::string_view body);

// Petitions, merges, plans and building (village_tools.cpp).
Result<ToolOutput> tool_petition(const ToolContext& ctx, std::string_view kind,
                                 std::string_view text);
Result<ToolOutput> tool_suggest_merge(const ToolContext& ctx, std::string_view keep,
                                      std::string_view absorb, std::string_view reason);
Result<ToolOutput> tool_plan_construction(const ToolContext& ctx, std::string_view kind,
                                          std::string_view what, std::string_view why,
                                          std::string_view role, std::string_view prompt);
Result<ToolOutput> tool_build(const ToolContext& ctx, std::string_view kind);

}  // namespace vorlen::tools::detail
