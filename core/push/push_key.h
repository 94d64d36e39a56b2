// The push key: this installation's P-256 key for Web Push (VAPID).
//
// Browsers subscribe with its public half, so it must stay the same across
// restarts: it lives in `push-key` in the data folder, one line of 43
// characters (the 32-byte private scalar in unpadded base64url), mode 0600.
// It is made on first use, only when the file does not exist, and written
// whole under its name in one step, so two first uses at once end with one
// key. A file that exists but cannot be read as a key is an error, never
// replaced: a new key would silently break every phone's subscription.
// Nothing keeps the key in memory: every use reads the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::push {

inline constexpr std::string_view kPushKeyFile = "push-key";
inline constexpr std::string_view kReadingText = "reading the push key";

// The private scalar (32 bytes), made and stored when the file is missing.
Result<std::string> load_push_key(const std::filesystem::path& path);

// The public point of the key (65 bytes uncompressed) in unpadded
// base64url: 87 characters beginning with "B".
std::string push_public_key(std::string_view scalar);

}  // namespace vorlen::push
