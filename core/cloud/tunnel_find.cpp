// Finding the tunnel client on disk and stopping tunnel children that an
// earlier run left behind; see tunnel.h.
//
// A leftover is recognised by its exact command line (the one a supervisor
// starts the client with, pid file included) and by its parent being 1: its
// supervisor is gone. Anything else, a tunnel another running copy of the
// program supervises among them, is left alone.
#include <system_error>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/cloud/tunnel.h"
#include "core/db/open.h"
#include "core/platform/process.h"

namespace vorlen::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClientName = "cloudflared";
constexpr std::chrono::milliseconds kListingLimit{10'000};
constexpr std::chrono::milliseconds kKillLimit{5'000};

bool names_a_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// An unsigned 32-bit decimal number: digits, optionally after one "+".
std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The next field of `w` from `at`: white space skipped, then the text up to
// the next white-space character; `at` ends just past that character. None
// when the field is empty or nothing follows it.
std::optional<std::u32string_view> take_field(std::u32string_view w, std::size_t& at) {
  while (at < w.size() && is_white_space(w[at])) ++at;
  std::size_t start = at;
  while (at < w.size() && !is_white_space(w[at])) ++at;
  if (at == start || at == w.size()) return std::nullopt;
  std::u32string_view field = w.substr(start, at - start);
  ++at;
  return field;
}

}  // namespace

FindPlaces this_process_places() {
  FindPlaces places;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) places.program_folder = exe.parent_path();
  if (const char* path = std::getenv("PATH")) places.path_variable = path;
  return places;
}

std::optional<fs::path> find_cloudflared(const FindPlaces& places) {
  std::vector<fs::path> candidates;
  if (places.program_folder) candidates.push_back(*places.program_folder / kClientName);
  if (places.path_variable) {
    std::string_view rest = *places.path_variable;
    for (;;) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      candidates.push_back(entry.empty() ? fs::path(kClientName) : fs::path(entry) / kClientName);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  candidates.emplace_back("/opt/homebrew/bin/cloudflared");
  candidates.emplace_back("/usr/local/bin/cloudflared");
  for (const fs::path& c : candidates) {
    if (names_a_file(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> find_cloudflared() { return find_cloudflared(this_process_places()); }

std::optional<ListedProcess> parse_process_line(std::string_view line) {
  // Code points throughout, so that any white space separates and no
  // offset falls inside a character.
  const std::u32string wide = to_u32(valid_utf8(line));
  std::size_t at = 0;
  auto first = take_field(wide, at);
  if (!first) return std::nullopt;
  auto second = take_field(wide, at);
  if (!second) return std::nullopt;
  std::string command(trim(to_utf8(std::u32string_view(wide).substr(at))));
  if (command.empty()) return std::nullopt;
  auto pid = parse_id(to_utf8(*first));
  auto ppid = parse_id(to_utf8(*second));
  if (!pid || !ppid) return std::nullopt;
  return ListedProcess{*pid, *ppid, std::move(command)};
}

std::string tunnel_command_line(const fs::path& client, const fs::path& pid_file) {
  return db::lossy_path_string(client) + " tunnel --no-autoupdate --pidfile " +
         db::lossy_path_string(pid_file) + " run";
}

unsigned stop_stray_tunnels(const fs::path& client, const fs::path& pid_file,
                            const StrayPrograms& programs) {
  ChildSpec listing;
  listing.program = programs.ps;
  listing.args = {"-axo", "pid=,ppid=,command="};
  listing.env = full_child_environment();
  ChildLimits limits;
  limits.time_limit = kListingLimit;
  auto out = run_child(listing, limits);
  if (!out) return 0;

  std::string text = valid_utf8(out->out);
  const std::string current = tunnel_command_line(client, pid_file);
  const std::string client_text = db::lossy_path_string(client);
  const std::string older = client_text + " tunnel --no-autoupdate run";
  const bool in_bundle = client_text.find("/Dunmir.app/") != std::string::npos;

  unsigned stopped = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto p = parse_process_line(line);
    if (!p || p->ppid != 1) continue;
    if (p->command != current && !(in_bundle && p->command == older)) continue;
    ChildSpec kill;
    kill.program = programs.kill;
    kill.args = {"-TERM", std::to_string(p->pid)};
    kill.env = full_child_environment();
    ChildLimits kill_limits;
    kill_limits.time_limit = kKillLimit;
    (void)run_child(kill, kill_limits);
    ++stopped;
  }
  return stopped;
}

}  // namespace vorlen::cloud
