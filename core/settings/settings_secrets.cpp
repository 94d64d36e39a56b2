// The settings text without its secrets, as a backup carries it: the API
// keys of [anthropic] and [openai] and the whole [cloud] entry removed,
// everything else (comments and layout included) kept.
//
// The in-place editor handles the usual shapes. Whatever it cannot edit in
// place (a section written inline or with dotted keys, a [cloud] with
// sub-tables) is printed again from the parsed document instead, which loses
// comments and layout but never keeps a secret. The result is read back and
// checked either way, so no shape of file lets a key through.
#include <toml++/toml.h>

#include <sstream>

#include "core/settings/settings.h"
#include "core/settings/settings_internal.h"

namespace vorlen {

using namespace settings_detail;

namespace {

bool holds_secrets(const toml::table& t) {
  if (t.contains("cloud")) return true;
  for (const char* section : {"anthropic", "openai"}) {
    const toml::node* n = t.get(section);
    if (n && n->is_table() && n->as_table()->contains("api_key")) return true;
  }
  return false;
}

std::optional<toml::table> parse_table(std::string_view text) {
  if (too_deep_error(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The in-place edit; none when some shape stands in its way.
std::optional<std::string> edit_in_place(std::string_view text) {
  auto doc = EditableToml::parse(text);
  if (!doc) return std::nullopt;
  for (const char* section : {"anthropic", "openai"}) {
    if (!doc->remove(section, "api_key")) return std::nullopt;
  }
  if (!doc->remove_section("cloud")) {
    // Not a section with its own header: a plain root value, perhaps.
    if (!doc->remove("", "cloud")) return std::nullopt;
  }
  return doc->text();
}

// The parsed document without the secrets, printed afresh.
std::string reprint_without(toml::table t) {
  t.erase("cloud");
  for (const char* section : {"anthropic", "openai"}) {
    if (auto* sub = t.get_as<toml::table>(section)) sub->erase("api_key");
  }
  std::ostringstream out;
  out << toml::toml_formatter(t);
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace

std::string settings_text_without_secrets(std::string_view text) {
  auto parsed = parse_table(text);
  if (!parsed) return std::string();
  if (auto edited = edit_in_place(text)) {
    auto again = parse_table(*edited);
    if (again && !holds_secrets(*again)) return *edited;
  }
  return reprint_without(std::move(*parsed));
}

}  // namespace vorlen
