// The settings record's plain operations: defaults, the deep copy, the
// quiet-hours test and the view the interface is shown. Nothing here keeps
// state or takes a lock.
#include <ostream>

#include "core/base/unicode.h"
#include "core/settings/settings.h"

namespace vorlen {

Settings default_settings() { return Settings{}; }

// Every member is a value type, so the copy shares nothing with the original.
Settings clone_settings(const Settings& s) { return s; }

namespace {

// One or more ASCII digits after an optional "+", nothing else, fitting in
// 32 bits.
std::optional<std::uint32_t> read_hour_bound(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

bool in_quiet_hours(const PhoneCfg& phone, unsigned hour) {
  std::string_view text = phone.quiet_hours;
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  auto start = read_hour_bound(trim(text.substr(0, dash)));
  auto end = read_hour_bound(trim(text.substr(dash + 1)));
  if (!start || !end || *start > 23 || *end > 23 || *start == *end) return false;
  if (*start < *end) return *start <= hour && hour < *end;
  return hour >= *start || hour < *end;
}

SettingsView build_settings_view(const Settings& s, const std::filesystem::path& settings_path,
                                 const AccountProbes& probes) {
  SettingsView v;
  v.default_model = s.default_model;
  v.reference_model = s.reference_model;
  v.daily_budget = s.daily_budget;
  v.budget_reset_hour = s.budget_reset_hour;
  v.sandbox_mode = s.sandbox_mode;
  v.theme = s.theme;
  v.time_of_day = s.time_of_day;
  v.anthropic_key_set = s.anthropic.api_key.has_value();
  v.openai_key_set = s.openai.api_key.has_value();
  v.claude_code_installed = probes.claude_installed ? probes.claude_installed() : false;
  for (const char* name : {"claude", "chatgpt", "gemini"}) {
    v.accounts[name] = probes.probe ? probes.probe(name) : AccountStatus{};
  }
  v.openai_base_url = s.openai.base_url;
  v.ollama_url = s.ollama.base_url;
  v.public_url = s.phone.public_url;
  v.phone_port = s.phone.port;
  v.quiet_hours = s.phone.quiet_hours;
  v.cloud_url = s.cloud.url;
  v.cloud_address = !s.cloud.tunnel_token.empty();
  v.usage_count = s.usage_count;
  // A path is bytes on Linux; the view is text, so what is not UTF-8 shows
  // as U+FFFD.
  v.settings_path = to_utf8(to_u32(settings_path.string()));
  return v;
}

OrderedJson settings_view_json(const SettingsView& v) {
  OrderedJson accounts = OrderedJson::object();
  for (const auto& [name, a] : v.accounts) {
    OrderedJson one = OrderedJson::object();
    one["installed"] = a.installed;
    one["signed_in"] = a.signed_in;
    one["note"] = a.note ? OrderedJson(*a.note) : OrderedJson(nullptr);
    accounts[name] = std::move(one);
  }
  OrderedJson j = OrderedJson::object();
  j["default_model"] = v.default_model;
  j["reference_model"] = v.reference_model;
  j["daily_budget"] = v.daily_budget;
  j["budget_reset_hour"] = v.budget_reset_hour;
  j["sandbox_mode"] = v.sandbox_mode;
  j["theme"] = v.theme;
  j["time_of_day"] = v.time_of_day;
  j["anthropic_key_set"] = v.anthropic_key_set;
  j["openai_key_set"] = v.openai_key_set;
  j["claude_code_installed"] = v.claude_code_installed;
  j["accounts"] = std::move(accounts);
  j["openai_base_url"] = v.openai_base_url;
  j["ollama_url"] = v.ollama_url;
  j["public_url"] = v.public_url;
  j["phone_port"] = v.phone_port;
  j["quiet_hours"] = v.quiet_hours;
  j["cloud_url"] = v.cloud_url;
  j["cloud_address"] = v.cloud_address;
  j["usage_count"] = v.usage_count;
  j["settings_path"] = v.settings_path;
  return j;
}

Status serialize_settings_view(const SettingsView& v, std::ostream& out) {
  out << settings_view_json(v).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  if (!out) return Error("writing the settings view failed");
  return ok_status();
}

}  // namespace vorlen
