// Small text helpers shared by the tools, the transcript and the petitions:
// the character-counting cut of long texts, the decoding of outside bytes
// as UTF-8, and the slug rule that names agents. Nothing here fails or takes
// a lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlen {

// The text unchanged when it has at most `n` characters (code points, not
// bytes), else its first `n` characters followed by " …" (a space and
// U+2026), so a cut text has n + 2 characters. A cut never splits a
// character; invalid UTF-8 is counted as the readers of unicode.h count it.
std::string clip_chars(std::string_view text, std::size_t n);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD; valid
// text comes back unchanged.
std::string valid_utf8(std::string_view bytes);

// The text in double quotes the way error and log lines quote a value:
// `"` and `\` escaped, \n \r \t \0 by name, other control characters (C0,
// DEL, C1) and the line and paragraph separators U+2028 and U+2029 as
// \u{hex}, so the quoted text stays on one line.
std::string debug_quoted(std::string_view text);

// How many characters of a value the caller sent an error repeats.
inline constexpr std::size_t kEchoChars = 80;

// A value a caller sent (a name, a kind, a path, an id given as text), as an
// error or a log line repeats it: one line of at most kEchoChars characters,
// a longer value cut and ended with " …" (a space and U+2026). Line breaks
// and other control characters (C0, DEL, C1, U+2028 and U+2029) are written
// as escapes (\n \r \t \0 by name, the rest as \u{hex}) and bytes that are
// not UTF-8 as U+FFFD, so what was sent still shows and the error stays one
// readable line. Printable text within the bound comes back unchanged.
std::string echo_text(std::string_view text);

// True for a character that breaks a one-line text: the control characters
// (C0, DEL, C1) and the line and paragraph separators U+2028 and U+2029.
bool breaks_line(char32_t c);

// What keeps a name the person or a model gives (a village's, a project's)
// from being kept as it stands. `name` is already trimmed; `most` counts
// characters (code points). A name is shown in one line on every page and
// phone, in labels and in log lines, so none may break it.
enum class NameFault {
  none,
  blank,     // nothing left after trimming
  too_long,  // more than `most` characters
  not_text,  // bytes that are not UTF-8
  control,   // a character for which `breaks_line` holds
};
NameFault name_fault(std::string_view name, std::size_t most);

// The refusal of a name with `fault` (not `none`): `blank` for a blank one,
// else what `whose` ("a dunmir's name") may not be, and the name as
// `echo_text` repeats it.
std::string name_refusal(NameFault fault, std::string_view whose, std::string_view blank,
                         std::size_t most, std::string_view name);

// A name that came in a file from elsewhere, made one the person could have
// given: bytes that are not UTF-8 read as U+FFFD, every character for which
// `breaks_line` holds dropped, white space trimmed at the start, the first
// `most` characters kept, and white space trimmed at the end. A name that
// is already so comes back unchanged; the result may be empty. Nothing
// larger than the kept name is made, whatever the size of `name`.
std::string mend_name(std::string_view name, std::size_t most);

// True when the two texts are equal with ASCII letters compared regardless
// of case (header names, codings, typed codes); other bytes must match.
bool ascii_iequals(std::string_view a, std::string_view b);

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab, as a header
// value must be before it is used.
bool visible_ascii(std::string_view text);

// How `append_quoted` writes what a JSON string may hold bare but another
// reader may not.
struct QuoteRules {
  bool upper_hex = false;   // \u001F rather than \u001f
  bool escape_del = false;  // DEL as \u007f too (TOML forbids it bare)
  bool mend_utf8 = false;   // each byte that is not UTF-8 becomes U+FFFD
};

// Appends the text as a double-quoted string literal in the escapes JSON and
// TOML basic strings share: `"` and `\` escaped, \b \f \n \r \t by name,
// other control bytes as \u00xx; every other byte as itself.
void append_quoted(std::string& out, std::string_view text, QuoteRules rules = {});

// The slug of a typed name: trimmed, lower-cased, every character other than
// a-z and 0-9 turned into "-", and the non-empty pieces between dashes
// joined by single dashes. Possibly empty; a slug maps to itself.
std::string slugify(std::string_view text);

// The text as one word of a bash command line: in single quotes, each
// single quote written as '\''. Nothing inside is expanded.
std::string shell_quote(std::string_view text);

}  // namespace vorlen
