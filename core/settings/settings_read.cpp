// Reading a settings text into `Settings`: lenient about keys (unknown ones
// are skipped, missing ones take their defaults), strict about types (a value
// of the wrong type or range fails the whole read). A section or a price may
// be written as a table or as an array of its values in field order.
//
// Errors name the place by line and column, show the line with carets under
// the value and say what was found and what was expected, in the words the
// interface and the diagnostics already use ("invalid type: string \"5\",
// expected f64", "missing field `output`", "invalid length 1, expected struct
// Price with 2 elements"). A secret is never quoted: the value of a secret
// key is left out of the message and masked on the shown line.
#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "core/base/text.h"
#include "core/settings/settings.h"
#include "core/settings/settings_internal.h"

namespace vorlen {

using namespace settings_detail;

namespace {

struct ReadError {
  std::size_t line = 1, column = 1, width = 1;
  std::string message;
};

// Entries of a table in the order they appear in the text.
std::vector<std::pair<std::string, const toml::node*>> in_text_order(const toml::table& t) {
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    auto pa = a.second->source().begin, pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

// A string written the way the messages quote it.
std::string quoted_text(std::string_view s) { return debug_quoted(s); }

// What was found, as the messages name it; the value itself is left out for
// secrets.
std::string unexpected(const toml::node& n, bool secret) {
  auto with = [&](std::string kind, std::string shown) {
    return secret ? kind : kind + " " + shown;
  };
  switch (n.type()) {
    case toml::node_type::string: return with("string", quoted_text(*n.value<std::string>()));
    case toml::node_type::integer:
      return with("integer", "`" + std::to_string(*n.value<std::int64_t>()) + "`");
    case toml::node_type::floating_point:
      return with("floating point", "`" + toml_float(*n.value<double>()) + "`");
    case toml::node_type::boolean: return with("boolean", *n.value<bool>() ? "`true`" : "`false`");
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

class Reader {
 public:
  std::optional<ReadError> error;

  bool fail_at(const toml::node& n, std::string message) {
    auto s = n.source();
    ReadError e;
    e.line = s.begin.line ? s.begin.line : 1;
    e.column = s.begin.column ? s.begin.column : 1;
    e.width = s.end.line == s.begin.line && s.end.column > s.begin.column
                  ? s.end.column - s.begin.column
                  : 1;
    e.message = std::move(message);
    error = std::move(e);
    return false;
  }
  bool wrong_type(const toml::node& n, std::string_view expected, bool secret = false) {
    return fail_at(
        n, "invalid type: " + unexpected(n, secret) + ", expected " + std::string(expected));
  }

  bool text(const toml::node& n, std::string& out, bool secret = false) {
    auto v = n.value_exact<std::string>();
    if (!v) return wrong_type(n, "a string", secret);
    out = std::move(*v);
    return true;
  }
  bool optional_text(const toml::node& n, std::optional<std::string>& out, bool secret) {
    std::string s;
    if (!text(n, s, secret)) return false;
    out = std::move(s);
    return true;
  }
  bool boolean(const toml::node& n, bool& out) {
    auto v = n.value_exact<bool>();
    if (!v) return wrong_type(n, "a boolean");
    out = *v;
    return true;
  }
  bool number(const toml::node& n, double& out) {
    if (n.is_floating_point()) {
      out = *n.value_exact<double>();
    } else if (n.is_integer()) {
      out = static_cast<double>(*n.value_exact<std::int64_t>());
    } else {
      return wrong_type(n, "f64");
    }
    return true;
  }
  template <class U>
  bool unsigned_int(const toml::node& n, U& out, std::string_view name) {
    auto v = n.value_exact<std::int64_t>();
    if (!v) return wrong_type(n, name);
    if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<U>::max()) {
      return fail_at(
          n, "invalid value: integer `" + std::to_string(*v) + "`, expected " + std::string(name));
    }
    out = static_cast<U>(*v);
    return true;
  }

  using FieldRead = std::function<bool(const toml::node&)>;
  struct Field {
    std::string_view name;
    FieldRead read;
  };

  // A record written as a table (fields by name, unknown names skipped) or as
  // an array (fields by position). With `all_required` every field must be
  // given; otherwise missing ones keep what the record already holds.
  bool record(const toml::node& n, std::string_view record_name, const std::vector<Field>& fields,
              bool all_required) {
    std::string expected = "struct " + std::string(record_name);
    if (auto* t = n.as_table()) {
      std::vector<bool> seen(fields.size(), false);
      for (auto& [key, value] : in_text_order(*t)) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].name != key) continue;
          if (!fields[i].read(*value)) return false;
          seen[i] = true;
        }
      }
      if (all_required) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (!seen[i]) return fail_at(n, "missing field `" + std::string(fields[i].name) + "`");
        }
      }
      return true;
    }
    if (auto* a = n.as_array()) {
      if (a->size() > fields.size() || (all_required && a->size() < fields.size())) {
        return fail_at(n, "invalid length " + std::to_string(a->size()) + ", expected " + expected +
                              " with " + std::to_string(fields.size()) + " elements");
      }
      for (std::size_t i = 0; i < a->size(); ++i) {
        if (!fields[i].read(*a->get(i))) return false;
      }
      return true;
    }
    return wrong_type(n, expected);
  }

  bool anthropic(const toml::node& n, AnthropicCfg& c) {
    return record(n, "AnthropicCfg",
                  {{"api_key", [&](auto& v) { return optional_text(v, c.api_key, true); }},
                   {"base_url", [&](auto& v) { return text(v, c.base_url); }}},
                  false);
  }
  bool openai(const toml::node& n, OpenAiCfg& c) {
    return record(n, "OpenAiCfg",
                  {{"api_key", [&](auto& v) { return optional_text(v, c.api_key, true); }},
                   {"base_url", [&](auto& v) { return text(v, c.base_url); }}},
                  false);
  }
  bool ollama(const toml::node& n, OllamaCfg& c) {
    return record(n, "OllamaCfg", {{"base_url", [&](auto& v) { return text(v, c.base_url); }}},
                  false);
  }
  bool phone(const toml::node& n, PhoneCfg& c) {
    return record(n, "PhoneCfg",
                  {{"public_url", [&](auto& v) { return text(v, c.public_url); }},
                   {"port", [&](auto& v) { return unsigned_int(v, c.port, "u16"); }},
                   {"quiet_hours", [&](auto& v) { return text(v, c.quiet_hours); }}},
                  false);
  }
  bool cloud(const toml::node& n, CloudCfg& c) {
    return record(n, "CloudCfg",
                  {{"url", [&](auto& v) { return text(v, c.url); }},
                   {"mac_id", [&](auto& v) { return text(v, c.mac_id); }},
                   {"secret", [&](auto& v) { return text(v, c.secret, true); }},
                   {"tunnel_token", [&](auto& v) { return text(v, c.tunnel_token, true); }}},
                  false);
  }
  bool web(const toml::node& n, WebCfg& c) {
    return record(n, "WebCfg", {{"search_url", [&](auto& v) { return text(v, c.search_url); }}},
                  false);
  }
  bool prices(const toml::node& n, std::map<std::string, Price>& out) {
    auto* t = n.as_table();
    if (!t) return wrong_type(n, "a map");
    std::map<std::string, Price> read;
    for (auto& [model, value] : in_text_order(*t)) {
      Price p;
      if (!record(*value, "Price",
                  {{"input", [&](auto& v) { return number(v, p.input); }},
                   {"output", [&](auto& v) { return number(v, p.output); }}},
                  true)) {
        return false;
      }
      read[model] = p;
    }
    out = std::move(read);
    return true;
  }

  bool root(const toml::table& t, Settings& s) {
    const std::map<std::string_view, FieldRead> fields = {
        {"default_model", [&](auto& v) { return text(v, s.default_model); }},
        {"reference_model", [&](auto& v) { return text(v, s.reference_model); }},
        {"daily_budget", [&](auto& v) { return number(v, s.daily_budget); }},
        {"budget_reset_hour", [&](auto& v) { return unsigned_int(v, s.budget_reset_hour, "u8"); }},
        {"sandbox_mode", [&](auto& v) { return text(v, s.sandbox_mode); }},
        {"theme", [&](auto& v) { return text(v, s.theme); }},
        {"time_of_day", [&](auto& v) { return text(v, s.time_of_day); }},
        {"anthropic", [&](auto& v) { return anthropic(v, s.anthropic); }},
        {"openai", [&](auto& v) { return openai(v, s.openai); }},
        {"ollama", [&](auto& v) { return ollama(v, s.ollama); }},
        {"phone", [&](auto& v) { return phone(v, s.phone); }},
        {"cloud", [&](auto& v) { return cloud(v, s.cloud); }},
        {"web", [&](auto& v) { return web(v, s.web); }},
        {"prices", [&](auto& v) { return prices(v, s.prices); }},
        {"usage_count", [&](auto& v) { return boolean(v, s.usage_count); }},
    };
    for (auto& [key, value] : in_text_order(t)) {
      auto it = fields.find(key);
      if (it != fields.end() && !it->second(*value)) return false;
    }
    return true;
  }
};

// Every string that sits under a secret key, or in a secret's place of a
// section written as an array, so that an error never shows it.
void collect_secrets(const toml::node& n, std::string_view key, std::vector<std::string>& out) {
  if (auto s = n.value_exact<std::string>(); s && is_secret_key(key) && !s->empty()) {
    out.push_back(*s);
  }
  if (auto* t = n.as_table()) {
    for (auto&& [k, v] : *t) collect_secrets(v, k.str(), out);
  } else if (auto* a = n.as_array()) {
    // A section in array form: api_key is first, secret and tunnel_token
    // third and fourth. Any string of such an array may be one.
    bool secret_section = key == "anthropic" || key == "openai" || key == "cloud";
    for (auto& v : *a) collect_secrets(v, secret_section ? "secret" : key, out);
  }
}

}  // namespace

Result<Settings> parse_settings_toml(std::string_view text) {
  if (auto deep = too_deep_error(text)) return Error(std::move(*deep));
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    auto s = e.source().begin;
    return Error(render_toml_error(text, s.line ? s.line : 1, s.column ? s.column : 1, 1,
                                   e.description(), {}));
  }
  Settings s = default_settings();
  Reader reader;
  if (!reader.root(doc, s)) {
    std::vector<std::string> secrets;
    collect_secrets(doc, "", secrets);
    const ReadError& e = *reader.error;
    return Error(render_toml_error(text, e.line, e.column, e.width, e.message, secrets));
  }
  return s;
}

}  // namespace vorlen
