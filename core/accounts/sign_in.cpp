// The in-window sign-in of Claude Code and Codex; see accounts.h.
//
// States of one provider's entry in the sign-in map, and the moves between
// them (each store announces `settings`, except the move into "browser"
// when the program starts, where the stage does not change):
//
//   (none) / done / failed --account_connect--> installing (no program)
//                                            or browser (program found)
//   installing --npm installed it--> browser
//   browser --the program printed an address--> code ("claude"), or
//                                       browser with the address ("chatgpt")
//   browser / code --signed in--> done (finish_cli_sign_in)
//   any of the three --a failure, the time limit, the thread ending--> failed
//
// Lock order: the map's mutex is held only to read, copy or replace an
// entry; a code input's own mutex only to write to or close the program's
// input. They are never held together, and neither across a wait for the
// program.
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/accounts/accounts.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/claude_code/cli_find.h"
#include "core/claude_code/cli_output.h"
#include "core/codex/codex.h"
#include "core/platform/child_stream.h"
#include "core/platform/os_error.h"
#include "core/platform/process.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

namespace vorlen::accounts {

namespace {

using Clock = std::chrono::steady_clock;
using claude_code::find_cli;
using claude_code::find_connect_program;

constexpr std::size_t kMaxCode = 400;
constexpr std::chrono::seconds kCodeWriteLimit{5};
// The sign-in program's lines kept for the failure text.
constexpr std::size_t kKeptLines = 64;

// The running sign-in program's standard input, empty before it starts and
// after the sign-in has finished.
struct CodeInput {
  std::mutex m;
  std::shared_ptr<ChildInput> writer;

  void close() {
    std::lock_guard<std::mutex> l(m);
    if (writer) writer->close();
    writer.reset();
  }
};

struct Entry {
  ConnectState state;
  std::shared_ptr<CodeInput> input;
  // Which sign-in owns the entry: a thread of an older sign-in that is
  // still ending never touches a newer one's state.
  std::uint64_t generation = 0;
};

struct SignInMap {
  std::mutex m;
  std::map<std::string, Entry> entries;
  std::uint64_t generations = 0;
  SignInTimings timings;
  // The sign-ins' threads still running, and their ends.
  int threads = 0;
  std::condition_variable thread_ended;
};

// One sign-in as its thread knows it.
struct SignIn {
  std::string provider;
  std::uint64_t generation = 0;  // 0: whichever sign-in is current
  std::shared_ptr<CoreState> state;
};

SignInMap& sign_ins() {
  static SignInMap map;
  return map;
}

ConnectState new_connect_state(std::string_view provider, std::string stage,
                               std::optional<std::string> url = std::nullopt,
                               std::optional<std::string> message = std::nullopt) {
  return ConnectState{std::string(provider), std::move(stage), std::move(url), std::move(message)};
}

// Stores the state; with an input given it replaces the entry's, else the
// entry keeps its own (a new empty one for a new entry). Nothing is stored,
// and false comes back, when a newer sign-in than `generation` owns it.
bool put_connect_state(ConnectState s, std::shared_ptr<CodeInput> input = nullptr,
                       std::uint64_t generation = 0) {
  std::lock_guard<std::mutex> l(sign_ins().m);
  Entry& e = sign_ins().entries[s.provider];
  if (generation != 0 && e.generation != generation) return false;
  if (input) {
    e.input = std::move(input);
  } else if (!e.input) {
    e.input = std::make_shared<CodeInput>();
  }
  e.state = std::move(s);
  return true;
}

std::optional<Entry> entry_of(std::string_view provider) {
  std::lock_guard<std::mutex> l(sign_ins().m);
  auto it = sign_ins().entries.find(std::string(provider));
  if (it == sign_ins().entries.end()) return std::nullopt;
  return it->second;
}

SignInTimings timings() {
  std::lock_guard<std::mutex> l(sign_ins().m);
  return sign_ins().timings;
}

bool under_way(std::string_view stage) {
  return stage == "installing" || stage == "browser" || stage == "code";
}

std::string title_of(std::string_view provider) {
  return provider == "claude" ? "Claude Code" : "OpenAI's Codex app";
}

void announce_settings(CoreState& state) { state.emit_event(rpc::settings_event()); }

bool cli_signed_in(std::string_view provider) { return run_account_probe(provider).signed_in; }

void store(const SignIn& run, ConnectState s, std::shared_ptr<CodeInput> input = nullptr,
           bool announce = true) {
  if (put_connect_state(std::move(s), std::move(input), run.generation) && announce) {
    announce_settings(*run.state);
  }
}

// Closes the code input, moves the agents still on "rehearsal" (errors
// dropped), stores "done" and announces it.
void finish_sign_in(const SignIn& run) {
  if (std::optional<Entry> e = entry_of(run.provider);
      e && e->input && (run.generation == 0 || e->generation == run.generation)) {
    e->input->close();
  }
  (void)replace_rehearsal_models(*run.state, starter_checks());
  put_connect_state(new_connect_state(run.provider, "done"), nullptr, run.generation);
  run.state->emit_event(rpc::settings_event());
  run.state->emit_event(rpc::agents_event());
}

// Installs the program with npm into the per-user prefix.
Status install_program(const SignIn& run) {
  const std::string& provider = run.provider;
  const std::string title = title_of(provider);
  const std::string package = provider == "claude" ? "@anthropic-ai/claude-code" : "@openai/codex";
  std::optional<std::filesystem::path> npm = find_cli(claude_code::kNpmCli);
  if (!npm) return Error("couldn't install " + title + ": npm isn't installed");
  std::optional<std::filesystem::path> prefix = claude_code::npm_global_prefix();
  if (!prefix) return Error("couldn't install " + title + ": there's no home folder");
  std::string search = VORLEN_TRY(claude_code::cli_search_path(*npm));

  StreamChildSpec cmd;
  cmd.program = npm->string();
  cmd.args = {"install", "--global", "--prefix", prefix->string(), package};
  for (std::string& e : full_child_environment()) {
    if (!e.starts_with("PATH=")) cmd.env.push_back(std::move(e));
  }
  cmd.env.push_back("PATH=" + search);
  StreamChild child = VORLEN_TRY(StreamChild::start(cmd));

  const SteadyTime until = Clock::now() + timings().install_limit;
  std::vector<std::string> complaint;
  for (;;) {
    ChildRead r = VORLEN_TRY(child.next(until));
    if (r.kind == ChildRead::Kind::idle) {
      return Error("installing " + title + " took too long");  // the handle kills it
    }
    if (r.kind == ChildRead::Kind::ended) break;
    std::string line = claude_code::output_line_text(r.line.bytes);
    if (r.line.stream == ChildStream::err && complaint.size() < 3 && !trim(line).empty()) {
      complaint.emplace_back(trim(line));
    }
  }
  auto code = VORLEN_TRY(child.wait_exit(until));
  if (!code) return Error("installing " + title + " took too long");
  if (*code == 0 && find_connect_program(provider)) {
    store(run, new_connect_state(provider, "browser"));
    return ok_status();
  }
  std::string detail;
  for (const std::string& l : complaint) detail += (detail.empty() ? "" : " / ") + l;
  if (detail.empty()) detail = "the installer failed";
  return Error("couldn't install " + title + ": " + detail);
}

// The sign-in proper, up to `finish_cli_sign_in` (ok) or a failure.
Status sign_in(const SignIn& run) {
  const std::string& provider = run.provider;
  if (!find_connect_program(provider)) VORLEN_TRY(install_program(run));
  if (cli_signed_in(provider)) {
    finish_sign_in(run);
    return ok_status();
  }
  std::optional<std::filesystem::path> program = find_connect_program(provider);
  if (!program) return Error(title_of(provider) + " isn't installed");

  std::vector<std::string_view> extra = {"CODEX_HOME", "BROWSER", "DISPLAY", "WAYLAND_DISPLAY"};
  extra.insert(extra.end(), std::begin(codex::kKeyringVariables),
               std::end(codex::kKeyringVariables));
  StreamChildSpec cmd;
  cmd.program = program->string();
  cmd.env = VORLEN_TRY(claude_code::reduce_cli_env(*program, extra));
  if (provider == "claude") {
    cmd.args = {"auth", "login"};
  } else {
    cmd.args = {"login", "-c", std::string(codex::kKeyringSetting)};
  }
  cmd.pipe_stdin = true;
  StreamChild child = VORLEN_TRY(StreamChild::start(cmd));
  auto input = std::make_shared<CodeInput>();
  input->writer = child.input();
  store(run, new_connect_state(provider, "browser"), input, false);

  const SignInTimings t = timings();
  auto now = [&t] { return t.clock ? t.clock() : Clock::now(); };
  const SteadyTime start = now();
  SteadyTime next_tick = Clock::now();
  std::vector<std::string> lines;
  bool have_url = false;
  for (;;) {
    ChildRead r = VORLEN_TRY(child.next(next_tick));
    if (r.kind == ChildRead::Kind::line) {
      std::string line = claude_code::output_line_text(r.line.bytes);
      if (!have_url) {
        if (std::optional<std::string> url = find_sign_in_url(line)) {
          have_url = true;
          store(run, new_connect_state(provider, provider == "claude" ? "code" : "browser",
                                       std::move(url)));
        }
      }
      lines.push_back(std::move(line));
      if (lines.size() > kKeptLines) lines.erase(lines.begin());
      continue;
    }
    if (r.kind == ChildRead::Kind::idle) {
      if (now() - start > t.first_check && cli_signed_in(provider)) {
        child.kill();
        (void)child.wait_exit();
        finish_sign_in(run);
        return ok_status();
      }
      if (now() - start > t.limit) {
        child.kill();
        (void)child.wait_exit();
        return Error("the sign-in timed out; start it again when you're ready");
      }
      // Counted from now: checks that take longer than a tick never leave
      // the output unread.
      next_tick = Clock::now() + t.tick;
      continue;
    }
    // Both streams ended: the program is done (one that lingers without
    // its output is given what is left of the limit, then killed).
    (void)child.wait_exit(
        Clock::now() +
        std::max<std::chrono::milliseconds>(
            t.limit - std::chrono::duration_cast<std::chrono::milliseconds>(now() - start),
            std::chrono::milliseconds(0)));
    child.kill();
    if (cli_signed_in(provider)) {
      finish_sign_in(run);
      return ok_status();
    }
    std::string said;
    int taken = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && taken < 2; ++it) {
      if (trim(*it).empty() || find_sign_in_url(*it)) continue;
      said += (said.empty() ? "" : " / ") + *it;
      ++taken;
    }
    std::string message = "the sign-in ended without signing in";
    if (!said.empty()) message += ": " + said;
    return Error(message);
  }
}

void fail_sign_in(const SignIn& run, std::string message) {
  std::optional<Entry> e = entry_of(run.provider);
  std::optional<std::string> url = e ? e->state.url : std::nullopt;
  store(run, new_connect_state(run.provider, "failed", std::move(url), std::move(message)));
}

// The thread of one sign-in. However it ends, the program's input is closed
// and the stage is left "done" or "failed".
void install_agent_cli(const SignIn& run) {
  Status outcome = ok_status();
  try {
    outcome = sign_in(run);
  } catch (const std::exception& e) {
    outcome = Error(std::string("the sign-in stopped: ") + e.what());
  }
  // The input closes before the failure is told, so a code sent once the
  // stage reads "failed" hears that the sign-in has finished.
  std::optional<Entry> e = entry_of(run.provider);
  if (!e || e->generation != run.generation) {  // a newer sign-in owns it
    if (!outcome) fail_sign_in(run, outcome.error().render());
    return;
  }
  if (e->input) e->input->close();
  if (!outcome) {
    fail_sign_in(run, outcome.error().render());
  } else if (under_way(e->state.stage)) {
    fail_sign_in(run, "the sign-in stopped before it finished");
  }
}

}  // namespace

Json connect_state_json(const ConnectState& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"message", opt(s.message)},
              {"provider", s.provider},
              {"stage", s.stage},
              {"url", opt(s.url)}};
}

void set_sign_in_timings(SignInTimings t) {
  std::lock_guard<std::mutex> l(sign_ins().m);
  sign_ins().timings = t;
}

Result<ConnectState> account_connect(const std::shared_ptr<CoreState>& state,
                                     std::string_view provider) {
  if (provider != "claude" && provider != "chatgpt") {
    return Error("Dunmir signs in to Claude and ChatGPT itself; " + echo_text(provider) +
                 " uses Settings → Accounts");
  }
  ConnectState s;
  SignIn run;
  {
    // Checked and stored under one hold of the map, so that two calls at
    // once start one sign-in.
    std::lock_guard<std::mutex> l(sign_ins().m);
    auto it = sign_ins().entries.find(std::string(provider));
    if (it != sign_ins().entries.end() && under_way(it->second.state.stage)) {
      return it->second.state;
    }
    s = new_connect_state(provider, find_connect_program(provider) ? "browser" : "installing");
    Entry& e = sign_ins().entries[std::string(provider)];
    e.state = s;
    e.input = std::make_shared<CodeInput>();
    e.generation = ++sign_ins().generations;
    run = SignIn{std::string(provider), e.generation, state};
    ++sign_ins().threads;
  }
  announce_settings(*state);
  auto ended = [] {
    std::lock_guard<std::mutex> l(sign_ins().m);
    --sign_ins().threads;
    sign_ins().thread_ended.notify_all();
  };
  try {
    std::thread([run, ended]() mutable {
      install_agent_cli(run);
      run = SignIn{};  // the state goes before the thread says it has ended
      ended();
    }).detach();
  } catch (...) {
    ended();
    throw;
  }
  return s;
}

Status account_connect_code(std::string_view provider, std::string_view code) {
  std::string_view trimmed = trim(code);
  bool control = false;
  for (char32_t c : to_u32(trimmed)) {
    if (c < 32 || (c >= 127 && c <= 159)) control = true;
  }
  if (trimmed.empty() || trimmed.size() > kMaxCode || control) {
    return Error("paste the code from the sign-in page");
  }
  std::optional<Entry> e = entry_of(provider);
  if (!e) return Error("no sign-in is waiting for a code");
  std::lock_guard<std::mutex> l(e->input->m);
  if (!e->input->writer || !e->input->writer->is_open()) {
    return Error("the sign-in has finished; start it again");
  }
  // A program that stopped reading its input cannot hold this call.
  Status wrote = e->input->writer->write_all(std::string(trimmed) + "\n", nullptr,
                                             Clock::now() + kCodeWriteLimit);
  if (!wrote && wrote.error().find<ChildWriteTimedOut>()) {
    return Error("the sign-in isn't reading the code; start it again");
  }
  // The program ended a moment ago and its end is still being told.
  if (const auto* os = wrote ? nullptr : wrote.error().find<vorlen::OsErrorCode>();
      os != nullptr && os->value == EPIPE) {
    return Error("the sign-in has finished; start it again");
  }
  return wrote;
}

void wait_for_sign_in_threads() {
  std::unique_lock<std::mutex> l(sign_ins().m);
  sign_ins().thread_ended.wait(l, [] { return sign_ins().threads == 0; });
}

std::vector<ConnectState> account_connect_states() {
  std::lock_guard<std::mutex> l(sign_ins().m);
  std::vector<ConnectState> out;
  for (const auto& [name, e] : sign_ins().entries) out.push_back(e.state);
  return out;
}

std::optional<ConnectState> connect_state_of(std::string_view provider) {
  std::optional<Entry> e = entry_of(provider);
  if (!e) return std::nullopt;
  return e->state;
}

void finish_cli_sign_in(std::string_view provider, const std::shared_ptr<CoreState>& state) {
  finish_sign_in(SignIn{std::string(provider), 0, state});
}

}  // namespace vorlen::accounts
