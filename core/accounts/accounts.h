// The human's accounts with the coding-agent programs: whether each program
// is installed and signed in, the in-window sign-in that installs a missing
// program and runs its own sign-in, the terminal command for doing it by
// hand, and moving the agents off the rehearsal stand-in once an account
// works.
//
// The in-window sign-in (`account_connect`) serves Claude Code ("claude")
// and Codex ("chatgpt"). Its progress is one `ConnectState` per provider in a
// process-wide map that the interface polls; every change is announced with
// the `settings` event. Each sign-in runs on a thread of its own: it installs
// the program with npm when it is missing (the npm package, whose integrity
// npm checks; never a downloaded script), starts the program's sign-in,
// watches its output for the sign-in page's address, passes on the code the
// human pastes, and checks the account every tick until it is signed in or
// the time is up. However the thread ends, the stored stage ends "done" or
// "failed": nothing stays "installing", "browser" or "code".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/settings/settings.h"
#include "core/vorlen/starter_model.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::accounts {

// ---- Status ----

// The program's status: installed, signed in, and a note for the human.
// Blocking: status commands run (each bounded); a name other than "claude",
// "chatgpt" and "gemini" is neither installed nor signed in.
AccountStatus probe_accounts(std::string_view provider);
// The same, asked afresh: while it runs, no cached Claude Code answer is
// used.
AccountStatus run_account_probe(std::string_view provider);

// ---- In-window sign-in ----

struct ConnectState {
  std::string provider;  // "claude" or "chatgpt"
  std::string stage;     // "installing", "browser", "code", "done", "failed"
  std::optional<std::string> url;
  std::optional<std::string> message;
  bool operator==(const ConnectState&) const = default;
};
// {"message", "provider", "stage", "url"}, null for what is absent.
Json connect_state_json(const ConnectState& s);

// Starts a sign-in, or answers the one still under way.
Result<ConnectState> account_connect(const std::shared_ptr<CoreState>& state,
                                     std::string_view provider);
// Passes the code the human pasted to the waiting sign-in program.
Status account_connect_code(std::string_view provider, std::string_view code);
// Every stored sign-in, by provider name.
std::vector<ConnectState> account_connect_states();
// The stored sign-in of a provider.
std::optional<ConnectState> connect_state_of(std::string_view provider);
// Waits until the thread of every sign-in started has ended. A sign-in's
// thread goes on for a moment after its stage reads "done" or "failed", and
// holds the core state until then: whoever ends the process or the core
// state's folder waits for it first.
void wait_for_sign_in_threads();

// The waits of a sign-in. Tests shorten them, and move the clock that the
// first check and the whole sign-in's limit are counted on.
struct SignInTimings {
  std::chrono::milliseconds tick{2000};          // between two account checks
  std::chrono::milliseconds first_check{10000};  // no check before this
  std::chrono::milliseconds limit{900000};       // the whole sign-in
  std::chrono::milliseconds install_limit{600000};
  std::function<std::chrono::steady_clock::time_point()> clock;  // none: the steady clock
};
void set_sign_in_timings(SignInTimings t);

// ---- By hand ----

// The shell command line that installs the program when needed and signs it
// in, or the reason there is none.
Result<std::string> sign_in_script(std::string_view provider);
// Always an error on this system: "run this in a terminal: " and the script.
Error account_sign_in(std::string_view provider);

// ---- Pieces, shown for their tests ----

// The first "https://" address of a line, up to white space, a quote, "<"
// or ">"; none when shorter than 13 bytes.
std::optional<std::string> find_sign_in_url(std::string_view line);
// "<brew> install <formula>" or "<npm> install -g <package>", whichever is
// found first; none without either.
std::optional<std::string> install_command(std::string_view package, std::string_view formula);

// ---- After a sign-in ----

// What the starter-model switch asks of the programs.
StarterChecks starter_checks();
// Closes the code input, moves the agents still on "rehearsal" (errors
// dropped), stores "done" and announces `settings` and `agents`.
void finish_cli_sign_in(std::string_view provider, const std::shared_ptr<CoreState>& state);

// ---- Installation into the program ----

// Registers the coding-agent runs with the turn engine, the programs'
// presence with the model choices, and the account operations and probes
// with the dispatcher.
void install_coding_agents();

}  // namespace vorlen::accounts
