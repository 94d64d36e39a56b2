// Whether a local Ollama server answers: a GET of "/api/tags" with a short
// time limit. Used when the starter agents' models are picked.
#pragma once

#include <chrono>
#include <string_view>

namespace vorlen {
class HttpClient;
}

namespace vorlen::providers {

// How long the probe waits for the whole exchange.
inline constexpr std::chrono::milliseconds kLocalProbeLimit{800};

// True when the server at `ollama_base_url` answers "/api/tags" with a 2xx
// status within the limit; false for any other status or any failure.
// Blocks the calling thread for at most the limit (plus the client's own
// clean-up). Never fails. Tests may pass a shorter limit.
bool probe_local_models(const HttpClient& client, std::string_view ollama_base_url,
                        std::chrono::milliseconds limit = kLocalProbeLimit);

}  // namespace vorlen::providers
