// The fingerprint of a text, blind to letter case and white space: repeated
// requests and answers, duplicate library notes, shared-context blocks and
// road prints are recognised by it.
#pragma once

#include <string>
#include <string_view>

namespace vorlen::db {

// The text's words (split at Unicode white space) joined by single blanks,
// lower-cased with full Unicode mapping, hashed with SHA-256; the first 12
// bytes as 24 lower-case hex digits. Never fails.
std::string text_hash(std::string_view text);

}  // namespace vorlen::db
