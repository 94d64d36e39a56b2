// The diagnostics report; see diagnostics.h.
#include "core/rpc/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/devices.h"
#include "core/db/vorlens.h"
#include "core/oauth/grant.h"
#include "core/oauth/token_cache.h"
#include "core/platform/files.h"
#include "core/platform/known_folders.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/snapshot_services.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/vault/vault.h"

namespace vorlen::rpc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNone = "(none)";

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The system line: what `uname -a` prints, unchanged; empty when it cannot
// be run within its time limit.
std::string system_line() {
  ChildSpec child;
  child.program = "uname";
  child.args = {"-a"};
  child.env = full_child_environment();
  ChildLimits limits;
  limits.time_limit = kUnameTimeLimit;
  limits.max_output = 64 * 1024;
  auto out = run_child(child, limits);
  if (!out) return "";
  return valid_utf8(out->out);
}

std::string phone_line(const std::vector<db::Device>& devices) {
  if (devices.empty()) return "none";
  std::string out;
  for (const db::Device& d : devices) {
    if (!out.empty()) out += "; ";
    out += d.name + " \u00b7 seen ";
    out += d.last_seen ? "Some(" + debug_quoted(*d.last_seen) + ")" : "None";
    out += std::string(" \u00b7 push ") + (d.push ? "true" : "false");
  }
  return out;
}

std::string agent_line(const std::vector<db::Agent>& agents) {
  std::string out;
  for (const db::Agent& a : agents) {
    if (!out.empty()) out += ", ";
    out += a.slug + " (" + a.model + ")";
  }
  return out;
}

// Every secret this installation stores: the settings' keys (those from the
// environment included), the cloud secret and tunnel token, and every entry
// of the vault (the agents' own keys among them; each token of a stored
// sign-in, and the access token it was last refreshed to).
std::vector<std::string> stored_secrets(CoreState& state, const Settings& s) {
  std::vector<std::string> out;
  auto add = [&out](const std::optional<std::string>& v) {
    if (v && !v->empty()) out.push_back(*v);
  };
  add(s.anthropic.api_key);
  add(s.openai.api_key);
  add(s.cloud.secret);
  add(s.cloud.tunnel_token);
  std::error_code ec;
  fs::directory_iterator it(state.paths.root / vault::kVaultFolder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string file = it->path().filename().string();
    constexpr std::string_view kExt = ".token";
    if (file.size() <= kExt.size() || !file.ends_with(kExt)) continue;
    std::string name = file.substr(0, file.size() - kExt.size());
    auto text = vault::vault_read(state.paths.root, name);
    // A stored sign-in is a record: what a log could hold is each token
    // alone, and a refreshed access token lives only in the cache.
    if (text) {
      if (auto grant = oauth::grant_from_text(*text)) {
        add(grant->access_token);
        add(grant->refresh_token);
        add(grant->client_secret);
      }
    }
    add(text);
    add(oauth::cached_access_token(name));
  }
  return out;
}

}  // namespace

std::string mask_secrets(std::string text, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinMaskedSecret) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMasked.size())) {
      text.replace(at, secret.size(), kMasked);
    }
  }
  return text;
}

std::string log_tail(const fs::path& file) {
  // Read as a file of the program's own, so a pipe or a device put in a
  // log's place is never waited on. One byte more than the tail shows: it
  // tells whether the tail starts inside the file, and on a line of its own.
  auto tail = read_own_file_tail(file, kLogTailBytes + 1);
  if (!tail) return std::string(kNone);
  std::string text = tail.take();
  // A read that starts inside the file starts inside a line: drop its rest.
  if (text.size() > kLogTailBytes) {
    std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  if (!is_valid_utf8(text)) return std::string(kNone);

  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t from = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> diagnostics_report(CoreState& state) {
  Settings settings = current_settings(state);
  SettingsView view = build_settings_view(settings, state.paths.settings_path);
  std::string system = system_line();

  std::vector<db::Agent> agents;
  std::vector<db::Device> devices;
  {
    auto db = state.lock_db();
    agents = VORLEN_TRY(db::list_agents(*db, false));
    devices = VORLEN_TRY(db::list_devices(*db));
  }
  SnapshotServices engine = VORLEN_TRY(snapshot_services());
  auto [spent, allowance] = engine.budget_today(state);

  std::optional<fs::path> logs = log_dir();
  std::string now = now_rfc3339();
  std::ostringstream settings_json;
  VORLEN_TRY(serialize_settings_view(view, settings_json));

  std::string report;
  report += "Dunmir diagnostics \u00b7 " + now + "\n";
  report += "version " + std::string(kAppVersion) + "\n";
  report += system + "\n";
  report += "settings (no keys): " + settings_json.str() + "\n";
  // This build never installs the background service; one may still run.
  report += std::string("service: installed false running ") +
            (service_running() ? "true" : "false") + "\n";
  report += "budget: $" + fixed(spent, 4) + " of $" + fixed(allowance, 2) + " \u00b7 halted " +
            (state.halted.load() ? "true" : "false") + "\n";
  report += "agents: " + agent_line(agents) + "\n";
  report += "phones: " + phone_line(devices) + "\n";
  for (std::string_view log : {"service.log", "tunnel.log"}) {
    std::string tail = logs ? log_tail(*logs / log) : std::string(kNone);
    report += "\n--- " + std::string(log) + " ---\n" + tail + "\n";
  }
  report = mask_secrets(std::move(report), stored_secrets(state, settings));

  fs::path folder = state.paths.root;
  if (auto desktop = desktop_dir()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*desktop, ec))) folder = *desktop;
  }
  fs::path file = folder / ("vorlen-diagnostics-" + file_stamp(local_now()) + ".txt");
  VORLEN_TRY(write_file_atomic(file, report, kPrivateFileMode));
  return file.string();
}

}  // namespace vorlen::rpc
