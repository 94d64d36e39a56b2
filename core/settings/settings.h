// The settings: the record `Settings` that `settings.toml` holds, its reading
// from TOML text, the view the interface is shown, and the file operations
// that keep the file and the in-memory copy in step.
//
// The record is a plain value: readers take copies (`current_settings`) and
// use them without a lock. The file is the human's as much as ours: the
// program's edits rewrite only the values they set and keep every comment,
// blank line and key order. The file holds API keys and the cloud secret, so
// it is written with mode 0600 and replaced atomically, and nothing here puts
// a key into a log line or an error text.
//
// The accessors that take `CoreState` hold the core state's settings lock only
// to compare the file time and copy, or to swap; never during file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {

struct CoreState;

// Default addresses; the template's lines carry the same values.
inline constexpr std::string_view kDefaultAnthropicUrl = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultOpenAiUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultOllamaUrl = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultCloudUrl = "https://cloud.dunmir.invalid";
inline constexpr std::string_view kDefaultSearchUrl = "https://html.duckduckgo.com/html/";

struct AnthropicCfg {
  std::optional<std::string> api_key;  // present-but-empty differs from absent
  std::string base_url{kDefaultAnthropicUrl};
  bool operator==(const AnthropicCfg&) const = default;
};

struct OpenAiCfg {
  std::optional<std::string> api_key;
  std::string base_url{kDefaultOpenAiUrl};  // version path included
  bool operator==(const OpenAiCfg&) const = default;
};

struct OllamaCfg {
  std::string base_url{kDefaultOllamaUrl};
  bool operator==(const OllamaCfg&) const = default;
};

struct PhoneCfg {
  std::string public_url;  // empty: not set
  std::uint16_t port = 7777;
  std::string quiet_hours;  // "22-7"; empty: none
  bool operator==(const PhoneCfg&) const = default;
};

struct CloudCfg {
  std::string url{kDefaultCloudUrl};
  std::string mac_id;        // empty until this computer joins
  std::string secret;        // bearer secret at the cloud service
  std::string tunnel_token;  // empty: no tunnel
  bool operator==(const CloudCfg&) const = default;
};

// The web tools: the HTML result page of the search service the web_search
// tool asks (its path "/html/", the query in `q`).
struct WebCfg {
  std::string search_url{kDefaultSearchUrl};
  bool operator==(const WebCfg&) const = default;
};

// Dollars per million tokens.
struct Price {
  double input = 0;
  double output = 0;
  bool operator==(const Price&) const = default;
};

struct Settings {
  std::string default_model = "claude-haiku-5-5";
  std::string reference_model = "claude-sonnet-5-5";
  double daily_budget = 5.0;
  std::uint8_t budget_reset_hour = 0;  // 0-23 in normal use; up to 255 is read
  std::string sandbox_mode = "restricted";
  std::string theme = "ledger";
  std::string time_of_day = "clock";
  AnthropicCfg anthropic;
  OpenAiCfg openai;
  OllamaCfg ollama;
  PhoneCfg phone;
  CloudCfg cloud;
  WebCfg web;
  std::map<std::string, Price> prices;  // model id -> override
  bool usage_count = true;
  bool operator==(const Settings&) const = default;
};

// The partial update the interface sends; none leaves a setting as it is.
// Its keys are the names under which `SettingsView` shows the same settings.
struct SettingsPatch {
  std::optional<std::string> default_model;
  std::optional<std::string> reference_model;
  std::optional<std::uint8_t> budget_reset_hour;
  std::optional<double> daily_budget;
  std::optional<std::string> sandbox_mode;
  std::optional<std::string> theme;
  std::optional<std::string> time_of_day;
  std::optional<std::string> openai_base_url;
  std::optional<std::string> ollama_url;
  std::optional<std::string> public_url;
  std::optional<std::string> quiet_hours;
  std::optional<bool> usage_count;
  bool operator==(const SettingsPatch&) const = default;
};

// What a coding-agent account looks like from here ("claude", "chatgpt",
// "gemini"), as the coding-agent providers report it.
struct AccountStatus {
  bool installed = false;
  bool signed_in = false;
  std::optional<std::string> note;
  bool operator==(const AccountStatus&) const = default;
};

// The settings as the interface sees them: flags in place of keys. Never
// holds an API key, the Anthropic address, the cloud identity or the prices.
struct SettingsView {
  std::string default_model;
  std::string reference_model;
  double daily_budget = 0;
  std::uint8_t budget_reset_hour = 0;
  std::string sandbox_mode;
  std::string theme;
  std::string time_of_day;
  bool anthropic_key_set = false;
  bool openai_key_set = false;
  bool claude_code_installed = false;
  std::map<std::string, AccountStatus> accounts;  // "chatgpt", "claude", "gemini"
  std::string openai_base_url;
  std::string ollama_url;
  std::string public_url;
  std::uint16_t phone_port = 0;
  std::string quiet_hours;
  std::string cloud_url;
  bool cloud_address = false;  // a tunnel token is set
  bool usage_count = true;
  std::string settings_path;
};

// The coding-agent facts the view shows. The coding-agent providers supply
// them; `probe` may block for seconds (it can start a program). Either left
// empty reads as "not installed, not signed in, no note".
struct AccountProbes {
  std::function<bool()> claude_installed;
  std::function<AccountStatus(const std::string& account)> probe;
};

// ---- The record (pure; any thread) ----

Settings default_settings();
// Reads a whole settings text. Unknown keys are skipped; a wrong type, an
// integer out of range or a price without `input`/`output` fails the whole
// read with a text that gives line, column and the offending line (secrets on
// that line masked).
Result<Settings> parse_settings_toml(std::string_view text);
Settings clone_settings(const Settings& s);
// Whether the local hour `hour` (0-23) lies inside `phone.quiet_hours`.
bool in_quiet_hours(const PhoneCfg& phone, unsigned hour);
SettingsView build_settings_view(const Settings& s, const std::filesystem::path& settings_path,
                                 const AccountProbes& probes = {});
// The view with its keys in declaration order (the snapshot's compact form).
OrderedJson settings_view_json(const SettingsView& v);
// The view as indented JSON (two spaces a level); the stream's failure is
// passed on.
Status serialize_settings_view(const SettingsView& v, std::ostream& out);

// ---- The file (path-level; no lock besides the edit lock) ----

// The text written when `settings.toml` is missing.
std::string settings_template();
// Writes the template when the file is missing, reads and parses it, and
// fills an absent or empty API key from ANTHROPIC_API_KEY / OPENAI_API_KEY
// (in memory only).
Result<Settings> load_settings(const std::filesystem::path& path);
// Rewrites the values the settings screen owns (root keys, [openai] and
// [ollama] base_url, [phone]) in place; nothing else in the file changes.
Status update_settings(const Settings& s, const std::filesystem::path& path);
// Applies a restored backup's settings: only the person's preferences, which
// grant nothing (`default_model`, `reference_model`, `theme`,
// `time_of_day`, and `usage_count` when it turns counting off). Whatever
// decides where this computer's keys and the person's data go, what agents
// may do or how much is spent (the base URLs, [web], `sandbox_mode`, the
// budget and prices, [phone], the keys, [cloud]) stays as this file has it,
// since a backup may come from anyone. A missing file starts from the
// template.
Status take_restored_preferences(const Settings& restored, const std::filesystem::path& path);
struct CloudIdentity {
  std::string mac_id;
  std::string secret;
  std::string tunnel_token;
};
// Writes the three [cloud] identity keys; none writes them empty.
Status save_cloud_identity(const std::filesystem::path& path,
                           const std::optional<CloudIdentity>& identity);
// Sets (trimmed) or, for none or a blank key, removes `api_key` of
// "anthropic" or "openai".
Status set_api_key(const std::filesystem::path& path, std::string_view provider,
                   const std::optional<std::string>& key);

// The settings text as a backup carries it: without `api_key` of
// [anthropic] and [openai] and without the whole [cloud] entry, the rest
// kept as written. Text that is not TOML gives the empty text. Never fails.
std::string settings_text_without_secrets(std::string_view text);

// ---- The core state's copy ----

// A copy of the current settings, reloading the file first when its
// modification time differs from the recorded one.
Settings current_settings(CoreState& state);
// Loads the file; on success swaps the record in and announces "settings"
// and "agents"; on failure changes nothing.
void reload_settings(CoreState& state);
Settings fresh_settings(CoreState& state);
// Writes `s` to the file (`update_settings`), swaps it in, announces
// "settings" and re-checks the budget; the re-check's error is returned after
// the save has taken effect.
Status store_settings(CoreState& state, Settings s);

// The budget re-check that follows every save (it lifts or sets the
// allowance halt for a changed budget). The turn engine installs it when the
// program starts; until then a save re-checks nothing.
using BudgetRecheck = std::function<Status(CoreState&)>;
void set_budget_recheck(BudgetRecheck recheck);

}  // namespace vorlen
