// What the settings files share among themselves and with their tests: the
// TOML value forms the edits write, the file helpers (whole-file read, the
// atomic 0600 replacement, the modification time) and the masking of secrets
// in a reader's error text.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vorlen::settings_detail {

// TOML forms of the values the program writes.
std::string toml_string(std::string_view text);  // a basic string, escaped
std::string toml_float(double v);                // a whole number keeps ".0"

// The whole file as text; none when it does not exist. Text that is not
// UTF-8 is an error, as is any other failure to read.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Replaces the file's content with `text` through a temporary file in the
// same folder (written, flushed, renamed over the old one), mode 0600. A
// symbolic link at `path` is followed, so the file it names is replaced.
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// The file's last-write time at full resolution; none when it cannot be read.
std::optional<std::filesystem::file_time_type> file_mtime(const std::filesystem::path& path);

// The most dots one line of a settings text may hold. Each dot of a key
// nests a table one level deeper, and the parser's tables are freed by
// recursion, so a line of a few hundred kilobytes of dots would take the
// stack; a real settings line holds a handful (in a key, a URL, a float).
// Counting every dot, in strings and comments too, keeps the count
// independent of how the line lexes; the nesting any text can reach then
// stays at a few hundred levels (a header, a key line under it, and the
// parser's own bound on nested values).
inline constexpr std::size_t kMaxDotsOnALine = 256;

// The reader's error for a text with a line past `kMaxDotsOnALine`; none
// for every other text. Every parse of a settings text checks this first.
std::optional<std::string> too_deep_error(std::string_view text);

// Keys whose values never appear in an error text.
bool is_secret_key(std::string_view key);

// A line of the settings text as an error may show it: when it holds a secret
// key name, everything after its first "=" becomes "***"; every occurrence of
// a known secret value is replaced by "***" too. `column` (1-based, in code
// points) is moved onto the mask when it pointed into the masked part.
struct ShownLine {
  std::string text;
  std::size_t column = 1;
  std::size_t width = 1;  // how many carets
};
ShownLine mask_line(std::string_view line, std::size_t column, std::size_t width,
                    const std::vector<std::string>& secrets);

// "TOML parse error at line L, column C", the shown line with carets under
// the place, and the message; the rendering every read error takes.
std::string render_toml_error(std::string_view text, std::size_t line, std::size_t column,
                              std::size_t width, std::string_view message,
                              const std::vector<std::string>& secrets);

// A TOML text edited in place: only the lines of the keys that change are
// rewritten; comments, blank lines and the order of keys and sections stay.
// Sections are addressed by name ("" for the root) and must be written as a
// standard table with a header line of their own; a section written inline,
// as an array, through dotted keys or as a plain value makes the change fail
// and the text stays as it was. The text is parsed again after every change,
// so a change can never leave text that does not read.
class EditableToml {
 public:
  // Fails with the reader's error (secrets masked) when `text` is not TOML.
  static Result<EditableToml> parse(std::string_view text);

  // Adds an empty section after the last one (before the comments that close
  // the text) unless one of that name exists.
  Status ensure_section(std::string_view section);
  // Sets `key` to the TOML value text `value`: in place when the key exists
  // (a comment behind the old value goes), else on a new line after the
  // section's last key.
  Status set(std::string_view section, std::string_view key, std::string_view value);
  // Removes `key` with its value; nothing when it is not there.
  Status remove(std::string_view section, std::string_view key);
  // Removes a whole section: its header line and every line up to its last
  // key (comments that follow the last key stay, they usually introduce
  // what comes next). Nothing when it is not there; a section that cannot
  // be edited in place, or that has sub-tables of its own, is refused.
  Status remove_section(std::string_view section);

  std::string text() const;

 private:
  EditableToml() = default;
  Status reparse();
  // Parses the changed lines; when they do not read, puts `saved` back.
  Status reparse_or_restore(std::vector<std::string> saved);

  std::vector<std::string> lines_;  // without "\n"; a CRLF line keeps its "\r"
  bool final_newline_ = true;
  bool crlf_ = false;
  bool bom_ = false;
  std::shared_ptr<const void> doc_;  // the parsed table, kept in step with lines_
};

}  // namespace vorlen::settings_detail
