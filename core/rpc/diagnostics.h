// The diagnostics report: a plain-text file about this installation that
// the human can attach to a support request. It names the time, the
// version, the system (`uname -a`), the settings as the interface sees them
// (flags in place of keys), the background service, the day's budget, the
// agents and the phones, and the ends of the two log files.
//
// The report is made to be shared, so every text equal to a stored secret
// (the API keys, the agents' own keys, the vault's entries, the cloud
// secret, the tunnel token) is masked wherever it appears, the log tails
// included. A log is read only from its last `kLogTailBytes`, however large
// it has grown.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

inline constexpr std::size_t kLogTailLines = 150;
inline constexpr std::size_t kLogTailBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kUnameTimeLimit{5000};
// What stands in a masked secret's place.
inline constexpr std::string_view kMasked = "[secret]";
// Secrets shorter than this are left alone: masking every "a" hides nothing.
inline constexpr std::size_t kMinMaskedSecret = 4;

// Builds the report and writes it to "vorlen-diagnostics-<%Y%m%d-%H%M%S>.txt"
// in the Desktop folder when it exists, else in the data folder (replacing
// a file of that name); the file's full path.
Result<std::string> diagnostics_report(CoreState& state);

// The last 150 lines of the file, joined by "\n" (a "\r" before a line end
// dropped, no line end after the last); "(none)" when the file cannot be
// read or its tail is not UTF-8.
std::string log_tail(const std::filesystem::path& file);

// The text with every occurrence of each secret (of at least
// `kMinMaskedSecret` bytes) replaced by `kMasked`, longest secrets first.
std::string mask_secrets(std::string text, std::vector<std::string> secrets);

}  // namespace vorlen::rpc
