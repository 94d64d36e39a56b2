// Names of files and folders that the program makes from outside text (an
// attachment's name, an agent's slug): Linux file systems hold each name in
// a path, not the path, to 255 bytes, whatever its characters, so a name
// built from such text is cut to fit, at a whole UTF-8 character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlen {

// The most bytes of one name in a folder.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `head` + `name` + `tail` as one name of at most `max_bytes` bytes. When it
// is too long, `name` gives way: its stem is cut at a whole character and
// its extension (from the last ".", up to 16 bytes) is kept, so the file
// still says what it is. `head` and `tail` (an id, a stamp, a suffix) are
// kept whole.
std::string fit_file_name(std::string_view head, std::string_view name, std::string_view tail = {},
                          std::size_t max_bytes = kMaxFileNameBytes);

// A hidden temporary name for a file to be named `name` once written:
// "." + `name` + `mark` + `pid` + "-" + `n`, `name` cut at a whole character
// so that it fits one name. Each (pid, n) gives a name of its own.
std::string hidden_temp_name(std::string_view name, std::string_view mark, long pid, unsigned n);

// Whether `name` is one `hidden_temp_name` made with `mark`.
bool is_hidden_temp_name(std::string_view name, std::string_view mark);

}  // namespace vorlen
