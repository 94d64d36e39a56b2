// The program's keyed edits of settings.toml: the values of the settings
// screen, the API keys and the cloud identity. Each edit reads the whole
// file, changes only its own keys in place and replaces the file atomically
// with mode 0600.
//
// The edits are serialised within the process (`edit_lock`), so two edits at
// once never drop each other's change. A file that exists but does not read
// as TOML is refused, never overwritten: it holds the human's keys.
#include <mutex>

#include "core/base/unicode.h"
#include "core/settings/settings.h"
#include "core/settings/settings_internal.h"

namespace vorlen {

using namespace settings_detail;

namespace {

std::mutex edit_lock;

// A missing file is edited from `when_missing`.
Status edit_file(const std::filesystem::path& path,
                 const std::function<Status(EditableToml&)>& change,
                 std::string_view when_missing = "") {
  std::lock_guard hold(edit_lock);
  auto text = VORLEN_TRY(read_text_file(path));
  auto doc = text ? EditableToml::parse(*text) : EditableToml::parse(when_missing);
  if (!doc) {
    return Error::wrap("can't change " + path.string() + " while it does not read as TOML",
                       doc.error());
  }
  auto changed = change(*doc);
  if (!changed) return Error::wrap("can't change " + path.string(), changed.error());
  return write_private_file(path, doc->text());
}

}  // namespace

Status update_settings(const Settings& s, const std::filesystem::path& path) {
  return edit_file(path, [&](EditableToml& doc) -> Status {
    VORLEN_TRY(doc.set("", "default_model", toml_string(s.default_model)));
    VORLEN_TRY(doc.set("", "reference_model", toml_string(s.reference_model)));
    VORLEN_TRY(doc.set("", "daily_budget", toml_float(s.daily_budget)));
    VORLEN_TRY(doc.set("", "budget_reset_hour", std::to_string(s.budget_reset_hour)));
    VORLEN_TRY(doc.set("", "sandbox_mode", toml_string(s.sandbox_mode)));
    VORLEN_TRY(doc.set("", "usage_count", s.usage_count ? "true" : "false"));
    VORLEN_TRY(doc.set("", "theme", toml_string(s.theme)));
    VORLEN_TRY(doc.set("", "time_of_day", toml_string(s.time_of_day)));
    VORLEN_TRY(doc.ensure_section("openai"));
    VORLEN_TRY(doc.set("openai", "base_url", toml_string(s.openai.base_url)));
    VORLEN_TRY(doc.ensure_section("ollama"));
    VORLEN_TRY(doc.set("ollama", "base_url", toml_string(s.ollama.base_url)));
    VORLEN_TRY(doc.ensure_section("phone"));
    VORLEN_TRY(doc.set("phone", "public_url", toml_string(s.phone.public_url)));
    VORLEN_TRY(doc.set("phone", "port", std::to_string(s.phone.port)));
    VORLEN_TRY(doc.set("phone", "quiet_hours", toml_string(s.phone.quiet_hours)));
    return ok_status();
  });
}

Status take_restored_preferences(const Settings& restored, const std::filesystem::path& path) {
  // A restore into a folder that never ran has no file yet: it starts from
  // the template, as the first start would, so its comments are there too.
  return edit_file(
      path,
      [&](EditableToml& doc) -> Status {
        VORLEN_TRY(doc.set("", "default_model", toml_string(restored.default_model)));
        VORLEN_TRY(doc.set("", "reference_model", toml_string(restored.reference_model)));
        VORLEN_TRY(doc.set("", "theme", toml_string(restored.theme)));
        VORLEN_TRY(doc.set("", "time_of_day", toml_string(restored.time_of_day)));
        // Counting is turned off by a backup, never on: turning it on would
        // send this computer's use to the maker against the person's choice.
        if (!restored.usage_count) VORLEN_TRY(doc.set("", "usage_count", "false"));
        return ok_status();
      },
      settings_template());
}

Status save_cloud_identity(const std::filesystem::path& path,
                           const std::optional<CloudIdentity>& identity) {
  CloudIdentity id = identity.value_or(CloudIdentity{});
  return edit_file(path, [&](EditableToml& doc) -> Status {
    VORLEN_TRY(doc.ensure_section("cloud"));
    VORLEN_TRY(doc.set("cloud", "mac_id", toml_string(id.mac_id)));
    VORLEN_TRY(doc.set("cloud", "secret", toml_string(id.secret)));
    VORLEN_TRY(doc.set("cloud", "tunnel_token", toml_string(id.tunnel_token)));
    return ok_status();
  });
}

Status set_api_key(const std::filesystem::path& path, std::string_view provider,
                   const std::optional<std::string>& key) {
  if (provider != "anthropic" && provider != "openai") {
    return Error("keys are for anthropic or openai");
  }
  std::string section(provider);
  std::string trimmed = key ? std::string(trim(*key)) : std::string();
  return edit_file(path, [&](EditableToml& doc) -> Status {
    VORLEN_TRY(doc.ensure_section(section));
    if (!trimmed.empty()) return doc.set(section, "api_key", toml_string(trimmed));
    return doc.remove(section, "api_key");
  });
}

}  // namespace vorlen
