// The web tools: `web_search` asks the search service's HTML result page
// and answers with the first hits as numbered text; `web_fetch` downloads
// one public web page and answers with its text.
//
// The executor runs these bodies only for a turn without an outside-read
// mark (a marked turn's web requests are held as petitions, marks.h). Every
// request goes through the process-wide web client (core/web/client.h),
// which reaches only public addresses, also across redirects. The search
// service's address is the `[web]` `search_url` setting.
//
// Refusals the model can act on (no query, an unusable address, a host on
// this computer or its network, an error status) are error results; a
// request that gets no response at all is an error value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/db/records.h"
#include "core/tools/executor.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

// Fetched text kept for the model, in characters.
inline constexpr std::size_t kFetchedTextChars = 6000;

// The tool bodies, as the executor calls them after the read-mark gate.
Result<ToolOutput> web_search(const ToolContext& ctx, std::string_view query);
Result<ToolOutput> web_fetch(const ToolContext& ctx, std::string_view url);

// Their work, for any caller: a search of `query` (trimmed here) at the
// configured service, and a fetch of `url`.
Result<ToolOutput> search_web(CoreState& core, std::string_view query, const CancelToken& cancel);
Result<ToolOutput> fetch_web_page(std::string_view url, const CancelToken& cancel);

// The held call of an approved "web_after_read" petition, as the petition
// services call it: "web_search" searches `value`, anything else fetches
// it. What the tool would answer, or "failed: " and the failure.
std::string held_web_call(const std::shared_ptr<CoreState>& core, std::optional<db::Agent> agent,
                          std::string_view tool, std::string_view value);

}  // namespace vorlen::tools
