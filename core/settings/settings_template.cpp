// The commented template written on first run, and loading the file: create
// it when missing, read it, parse it, and fill API keys the file leaves
// absent or empty from the environment. Keys from the environment live in
// memory only; nothing here writes them anywhere.
#include <cstdlib>

#include "core/base/unicode.h"
#include "core/settings/settings.h"
#include "core/settings/settings_internal.h"

namespace vorlen {

using namespace settings_detail;

namespace {

// "SANDBOX" stands for the default sandbox mode.
constexpr std::string_view kTemplate =
    "# Vorlen settings.\n"
    "# API keys live in this file and are never shown in the app.\n"
    "# Edit, save, and Vorlen picks up the change on the next model call.\n"
    "\n"
    "default_model = \"claude-haiku-5-5\"\n"
    "daily_budget = 5.0\n"
    "# seatbelt or restricted (commands run in the bubblewrap sandbox, workspace only), or off\n"
    "sandbox_mode = \"SANDBOX\"\n"
    "theme = \"ledger\"\n"
    "# clock (follow local time), day, night, or quick (a full day every four minutes)\n"
    "time_of_day = \"clock\"\n"
    "\n"
    "[anthropic]\n"
    "# api_key = \"sk-ant-...\"\n"
    "base_url = \"https://api.anthropic.com\"\n"
    "\n"
    "[openai]\n"
    "# Any OpenAI-compatible endpoint. Use models named \"openai:<model>\".\n"
    "# api_key = \"sk-...\"\n"
    "base_url = \"https://api.openai.com/v1\"\n"
    "\n"
    "[ollama]\n"
    "# Local models through Ollama. Use models named \"ollama:<model>\", e.g. "
    "\"ollama:qwen3.6:35b-a3b\".\n"
    "base_url = \"http://127.0.0.1:11434\"\n"
    "\n"
    "[phone]\n"
    "# The stable https address your phone uses to reach this computer (scripts/phone-access.sh "
    "sets it).\n"
    "public_url = \"\"\n"
    "port = 7777\n"
    "\n"
    "# Optional price overrides, dollars per million tokens.\n"
    "# [prices.\"openai:gpt-5-mini\"]\n"
    "# input = 0.25\n"
    "# output = 2.0\n";

// An absent or empty key takes the variable's value when that is set, valid
// UTF-8 and not empty; otherwise it ends absent, never empty.
void key_from_environment(std::optional<std::string>& key, const char* variable) {
  if (key && !key->empty()) return;
  const char* v = std::getenv(variable);
  if (v && *v && is_valid_utf8(v)) {
    key = std::string(v);
  } else {
    key.reset();
  }
}

}  // namespace

std::string settings_template() {
  std::string text(kTemplate);
  for (auto at = text.find("SANDBOX"); at != std::string::npos; at = text.find("SANDBOX", at)) {
    text.replace(at, 7, Settings{}.sandbox_mode);
  }
  return text;
}

Result<Settings> load_settings(const std::filesystem::path& path) {
  auto text = VORLEN_TRY(read_text_file(path));
  if (!text) {
    VORLEN_TRY(write_private_file(path, settings_template()));
    text = VORLEN_TRY(read_text_file(path));
    if (!text) return Error("reading " + path.string() + ": the file vanished as it was written");
  }
  auto parsed = parse_settings_toml(*text);
  if (!parsed) return Error::wrap("reading " + path.string(), parsed.error());
  Settings s = parsed.take();
  key_from_environment(s.anthropic.api_key, "ANTHROPIC_API_KEY");
  key_from_environment(s.openai.api_key, "OPENAI_API_KEY");
  return s;
}

}  // namespace vorlen
