// The accounts with the coding-agent programs: the terminal commands, the
// status checks with their bounds and caches, and the in-window sign-in
// through stand-ins for the programs and npm, from installing to moving the
// agents off the rehearsal model, with its failures.
#include "core/accounts/accounts.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/claude_code/claude_code.h"
#include "core/codex/codex.h"
#include "tests/agents/engine_fixture.h"
#include "tests/claude_code/cli_fixture.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen::accounts {
namespace {

using namespace cli_testing;
using agents::testing::Engine;
using agents::testing::must;
using sandbox::testing_support::process_gone;

// A home with no keys of ours and short sign-in waits.
struct Accounts {
  CliHome home;
  ScopedEnv anthropic{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv openai{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv starter{"VORLEN_STARTER_MODEL", std::nullopt};

  Accounts() {
    SignInTimings t;
    t.tick = std::chrono::milliseconds(50);
    t.first_check = std::chrono::milliseconds(0);
    t.limit = std::chrono::seconds(60);
    t.install_limit = std::chrono::seconds(60);
    set_sign_in_timings(t);
    codex::set_codex_status_timings({std::chrono::seconds(10), std::chrono::seconds(0)});
    claude_code::set_claude_status_timings({std::chrono::seconds(10), std::chrono::seconds(0)});
  }
  ~Accounts() {
    // No sign-in may outlive the programs, folders and settings given here.
    wait_for_sign_in_threads();
    set_sign_in_timings({});
    codex::set_codex_status_timings({});
    claude_code::set_claude_status_timings({});
  }

  StandIn stand_in(const std::string& name, const char* var, const Json& plan) {
    StandIn s(home.root() / "programs" / name, plan);
    if (var) ::setenv(var, s.path.c_str(), 1);
    return s;
  }
};

// Waits for the provider's sign-in to reach `stage`.
ConnectState wait_for(Engine& e, const std::string& provider, const std::string& stage) {
  ConnectState last;
  e.wait_until([&] {
    auto s = connect_state_of(provider);
    if (s) last = *s;
    return s && s->stage == stage;
  });
  return last;
}

// A Claude Code that reports itself signed in once its marker exists, and
// whose sign-in prints an address, reads the code and signs in.
Json claude_plan() {
  return {{"auth status",
           {{{"if_exists", "${DIR}/signed-in"},
             {"then", {{{"out", R"({"loggedIn":true})"}}}},
             {"else", {{{"out", R"({"loggedIn":false})"}}}}}}},
          {"auth login",
           {{{"out", "Opening your browser..."}},
            {{"out", "Visit https://claude.example/oauth?state=1 to sign in"}},
            {{"stdin_line", true}},
            {{"touch", "${DIR}/signed-in"}},
            {{"exit", 0}}}}};
}

TEST(SignInScript, CommandsByProgramAndInstaller) {
  Accounts a;
  const fs::path r = a.home.root();
  const std::string say =
      "echo 'Choose \"Sign in with Google\" and finish in your browser. When Gemini shows its "
      "prompt, type /quit.'";
  EXPECT_EQ(*sign_in_script("claude"),
            "echo 'Dunmir needs Node.js (https://nodejs.org) to install Claude Code. Install it, "
            "then press Sign in again.'");
  // Linux words: Node.js, never Homebrew.
  EXPECT_EQ(*sign_in_script("chatgpt"),
            "echo 'Dunmir needs Node.js (https://nodejs.org) to install the ChatGPT app. Install "
            "it, then press Sign in again.'");
  EXPECT_EQ(account_sign_in("gemini").render(),
            "run this in a terminal: echo 'Dunmir needs Node.js (https://nodejs.org) to install "
            "Gemini. Install it, then press Sign in again.'");
  EXPECT_EQ(account_sign_in("openai").render(), "there's no account sign-in for openai");

  StandIn npm = a.stand_in("npm", "VORLEN_NPM", Json::object());
  const std::string q_npm = shell_quote(npm.path.string());
  EXPECT_EQ(*sign_in_script("claude"),
            q_npm + " install --global --prefix " + shell_quote((r / ".npm-global").string()) +
                " @anthropic-ai/claude-code && " +
                shell_quote((r / ".npm-global" / "bin" / "claude").string()) + " auth login");
  EXPECT_EQ(*sign_in_script("chatgpt"), q_npm +
                                            " install -g @openai/codex && codex login -c "
                                            "'cli_auth_credentials_store=\"keyring\"'");
  EXPECT_EQ(*sign_in_script("gemini"),
            q_npm + " install -g @google/gemini-cli && " + say + " && gemini");
  StandIn brew = a.stand_in("brew", "VORLEN_BREW", Json::object());
  EXPECT_EQ(*sign_in_script("chatgpt"), shell_quote(brew.path.string()) +
                                            " install codex && codex login -c "
                                            "'cli_auth_credentials_store=\"keyring\"'");

  StandIn claude = a.stand_in("it's claude", "VORLEN_CLAUDE", Json::object());
  EXPECT_EQ(
      account_sign_in("claude").render(),
      "run this in a terminal: '" + (r / "programs").string() + "/it'\\''s claude' auth login");
  StandIn gemini = a.stand_in("gemini", "VORLEN_GEMINI", Json::object());
  EXPECT_EQ(*sign_in_script("gemini"), say + "; " + shell_quote(gemini.path.string()));
}

TEST(SignInUrl, TheFirstAddressOfALine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"go to https://abcd now", std::nullopt},
      {"go to https://abcde now", "https://abcde"},
      {R"(open "https://x.example/a?b=1" please)", "https://x.example/a?b=1"},
      {"<https://x.example/a>", "https://x.example/a"},
      {"https://x.example/one https://y.example/two", "https://x.example/one"},
      {"http://plain.example/ only", std::nullopt},
      {"https://x.example/\xE2\x80\x83tail", "https://x.example/"},  // an em space ends it
      {"", std::nullopt},
  };
  for (const auto& [line, url] : cases) EXPECT_EQ(find_sign_in_url(line), url) << line;
}

TEST(ConnectCode, RefusedCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "paste the code from the sign-in page"},
      {"   ", "paste the code from the sign-in page"},
      {"ab\tcd", "paste the code from the sign-in page"},
      {"ab\xC2\x85"
       "cd",
       "paste the code from the sign-in page"},
      {std::string(401, 'c'), "paste the code from the sign-in page"},
      {std::string(400, 'c'), "no sign-in is waiting for a code"},
      {"  fine  ", "no sign-in is waiting for a code"},
  };
  for (const auto& [code, error] : cases) {
    Status s = account_connect_code("nobody", code);
    ASSERT_FALSE(s.ok()) << code;
    EXPECT_EQ(s.error().render(), error) << code;
  }
}

TEST(AccountStatus, ProbesByProgram) {
  Accounts a;
  EXPECT_EQ(probe_accounts("openai"), AccountStatus{});
  EXPECT_EQ(probe_accounts(""), AccountStatus{});
  EXPECT_EQ(probe_accounts("gemini"), AccountStatus{});
  {
    ScopedEnv key("GEMINI_API_KEY", "");
    EXPECT_EQ(probe_accounts("gemini"), (AccountStatus{false, true, std::nullopt}));
  }
  write_bytes(a.home.root() / ".gemini" / "oauth_creds.json", "{}");
  a.stand_in("gemini", "VORLEN_GEMINI", Json::object());
  EXPECT_EQ(probe_accounts("gemini"), (AccountStatus{true, true, std::nullopt}));

  // Claude Code: not installed, but its settings file shows an account.
  write_bytes(a.home.root() / ".claude.json", R"({"oauthAccount":{"emailAddress":"x"}})");
  EXPECT_EQ(probe_accounts("claude"), (AccountStatus{false, true, std::nullopt}));
  write_bytes(a.home.root() / ".claude.json", R"({"oauthAccount":"x"})");
  EXPECT_EQ(probe_accounts("claude"), AccountStatus{});
}

TEST(AccountStatus, CodexNotesAndItsBoundedCachedCheck) {
  Accounts a;
  ScopedEnv codex_home("CODEX_HOME", (a.home.root() / "ch").string());
  EXPECT_FALSE(codex::codex_signed_in()) << "not found";
  StandIn codex = a.stand_in("codex", "VORLEN_CODEX", {{"login status", {{{"exit", 1}}}}});
  write_bytes(a.home.root() / "ch" / "auth.json", "{}");
  EXPECT_EQ(probe_accounts("chatgpt"),
            (AccountStatus{true, false,
                           "Your ChatGPT login is in a plain file any program could read. Sign in "
                           "again and Dunmir keeps it in your system keyring instead."}));
  codex.set_plan({{"login status", {{{"exit", 0}}}}});
  EXPECT_EQ(
      probe_accounts("chatgpt"),
      (AccountStatus{true, true,
                     "An older ChatGPT login is still in a plain file (" +
                         (a.home.root() / "ch" / "auth.json").string() +
                         "). Dunmir uses the one in your system keyring; Codex's \"codex logout\" "
                         "removes the file if you don't use Codex yourself."}));

  // Reused while young; asked again once old.
  codex::set_codex_status_timings({std::chrono::seconds(10), std::chrono::hours(1)});
  std::size_t before = codex.starts().size();
  EXPECT_TRUE(codex::codex_signed_in());
  EXPECT_TRUE(codex::codex_signed_in());
  EXPECT_EQ(codex.starts().size(), before + 1);

  // A status command that hangs is killed at its limit and counts as not
  // signed in.
  codex::set_codex_status_timings({std::chrono::milliseconds(200), std::chrono::seconds(0)});
  codex.set_plan({{"login status", {{{"hang", true}}}}});
  EXPECT_FALSE(codex::codex_signed_in());
  EXPECT_TRUE(process_gone(codex.starts().back()["pid"].get<int>()));
}

TEST(AccountStatus, ClaudeCodeStatusCommand) {
  Accounts a;
  StandIn claude = a.stand_in(
      "claude", "VORLEN_CLAUDE",
      {{"auth status", {{{"out", R"({"loggedIn":true,"authMethod":"x"})"}}, {{"exit", 1}}}}});
  EXPECT_TRUE(claude_code::claude_signed_in(false)) << "the exit code is not looked at";
  EXPECT_EQ(args_of(claude.starts()[0]), (std::vector<std::string>{"auth", "status"}));

  claude_code::set_claude_status_timings({std::chrono::seconds(10), std::chrono::hours(1)});
  EXPECT_TRUE(claude_code::claude_signed_in(false));
  std::size_t before = claude.starts().size();
  EXPECT_EQ(probe_accounts("claude"), (AccountStatus{true, true, std::nullopt}));
  EXPECT_EQ(claude.starts().size(), before) << "a young answer is reused";
  EXPECT_EQ(run_account_probe("claude"), (AccountStatus{true, true, std::nullopt}));
  EXPECT_EQ(claude.starts().size(), before + 1) << "a fresh probe asks again";

  // A status command that prints nothing and keeps running is killed; the
  // settings file answers.
  claude_code::set_claude_status_timings({std::chrono::milliseconds(200), std::chrono::seconds(0)});
  claude.set_plan({{"auth status", {{{"hang", true}}}}});
  write_bytes(a.home.root() / ".claude.json", R"({"oauthAccount":{}})");
  EXPECT_TRUE(claude_code::claude_signed_in(true));
  EXPECT_TRUE(process_gone(claude.starts().back()["pid"].get<int>()));
  fs::remove(a.home.root() / ".claude.json");
  EXPECT_FALSE(claude_code::claude_signed_in(true));
}

TEST(Connect, ClaudeInstalledWithNpmSignedInWithACodeAndTheAgentsMoved) {
  Accounts a;
  Engine e("daily_budget = 5.0\n", false);
  std::int64_t helper;
  {
    auto db = e.state->lock_db();
    helper =
        must(db::insert_agent(*db, e.vorlen, "helper", "Helper", "Help.", "rehearsal", {}, false));
  }
  Json install_step = {{"install_self", {{"to", "${ARG:4}/bin/claude"}, {"plan", claude_plan()}}}};
  StandIn npm = a.stand_in("npm", "VORLEN_NPM", {{"install", Json::array({install_step})}});

  EXPECT_EQ(account_connect(e.state, "gemini").error().render(),
            "Dunmir signs in to Claude and ChatGPT itself; gemini uses Settings → Accounts");
  ConnectState first = must(account_connect(e.state, "claude"));
  EXPECT_EQ(first, (ConnectState{"claude", "installing", std::nullopt, std::nullopt}));
  EXPECT_EQ(json_text(connect_state_json(first)),
            R"({"message":null,"provider":"claude","stage":"installing","url":null})");
  // Asked again while under way: the same sign-in, none started.
  ConnectState again = must(account_connect(e.state, "claude"));
  EXPECT_EQ(again.provider, "claude");
  EXPECT_NE(again.stage, "done");

  ConnectState code = wait_for(e, "claude", "code");
  EXPECT_EQ(code.url, "https://claude.example/oauth?state=1");
  must(account_connect_code("claude", "  the-code-42  "));
  ConnectState done = wait_for(e, "claude", "done");
  EXPECT_EQ(done, (ConnectState{"claude", "done", std::nullopt, std::nullopt}));

  ASSERT_EQ(npm.starts().size(), 1u);
  const fs::path prefix = a.home.root() / ".npm-global";
  EXPECT_EQ(args_of(npm.starts()[0]),
            (std::vector<std::string>{"install", "--global", "--prefix", prefix.string(),
                                      "@anthropic-ai/claude-code"}));
  StandIn installed;
  installed.path = prefix / "bin" / "claude";
  bool got_code = false;
  for (const Json& r : installed.records()) {
    if (r.contains("stdin_line")) got_code = r["stdin_line"] == "the-code-42";
  }
  EXPECT_TRUE(got_code) << "the code reached the program, trimmed";
  Status late = account_connect_code("claude", "again");
  EXPECT_EQ(late.error().render(), "the sign-in has finished; start it again");

  EXPECT_EQ(e.value<std::string>("SELECT model FROM agents WHERE id=" + std::to_string(e.mayor)),
            "claude-code:sonnet");
  EXPECT_EQ(e.value<std::string>("SELECT model FROM agents WHERE id=" + std::to_string(helper)),
            "claude-code:haiku");
}

TEST(Connect, AnAccountAlreadySignedInIsDoneWithoutASignIn) {
  Accounts a;
  Engine e("daily_budget = 5.0\n", false);
  StandIn codex = a.stand_in("codex", "VORLEN_CODEX", {{"login status", {{{"exit", 0}}}}});
  ConnectState first = must(account_connect(e.state, "chatgpt"));
  EXPECT_EQ(first.stage, "browser");
  wait_for(e, "chatgpt", "done");
  for (const Json& s : codex.starts()) {
    EXPECT_EQ(args_of(s)[1], "status") << "only the status was asked";
  }
  EXPECT_EQ(e.value<std::string>("SELECT model FROM agents WHERE id=" + std::to_string(e.mayor)),
            "chatgpt:default");
  auto states = account_connect_states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front().provider, "chatgpt");
}

TEST(Connect, FailuresLeaveAFailedState) {
  struct Case {
    std::string what;
    std::string provider;
    std::function<void(Accounts&)> arrange;
    std::string message;
  };
  const Json failing_npm = {{"install",
                             {{{"err", "npm error code E404"}},
                              {{"err", ""}},
                              {{"err", "npm error 404 Not Found"}},
                              {{"err", "npm error 404 again"}},
                              {{"err", "npm error one more"}},
                              {{"exit", 1}}}}};
  const Case cases[] = {
      {"no npm", "claude", [](Accounts&) {}, "couldn't install Claude Code: npm isn't installed"},
      {"npm fails", "chatgpt", [&](Accounts& a) { a.stand_in("npm", "VORLEN_NPM", failing_npm); },
       "couldn't install OpenAI's Codex app: npm error code E404 / npm error 404 Not Found / npm "
       "error 404 again"},
      {"npm installs nothing", "claude",
       [](Accounts& a) {
         a.stand_in("npm", "VORLEN_NPM", {{"install", {{{"exit", 0}}}}});
       },
       "couldn't install Claude Code: the installer failed"},
      {"the sign-in ends without signing in", "claude",
       [](Accounts& a) {
         a.stand_in("claude", "VORLEN_CLAUDE",
                    {{"auth status", {{{"out", R"({"loggedIn":false})"}}}},
                     {"auth login",
                      {{{"out", "first words"}},
                       {{"out", "Something went wrong"}},
                       {{"out", "see https://claude.example/help"}},
                       {{"out", "  "}},
                       {{"exit", 1}}}}});
       },
       "the sign-in ended without signing in: Something went wrong / first words"},
      {"the sign-in ends without a word", "chatgpt",
       [](Accounts& a) {
         a.stand_in("codex", "VORLEN_CODEX",
                    {{"login status", {{{"exit", 1}}}}, {"login", {{{"exit", 0}}}}});
       },
       "the sign-in ended without signing in"},
  };
  for (const Case& c : cases) {
    Accounts a;
    Engine e("daily_budget = 5.0\n", false);
    c.arrange(a);
    must(account_connect(e.state, c.provider));
    ConnectState failed = wait_for(e, c.provider, "failed");
    EXPECT_EQ(failed.message, c.message) << c.what;
  }
}

// A sign-in's thread goes on for a moment after its stage reads "failed",
// holding the core state: waiting for the sign-ins' threads waits until it
// has let go, so that nothing of it outlives whoever ends the process.
TEST(Connect, WaitingForTheSignInsWaitsUntilTheirThreadsLetGo) {
  Accounts a;
  std::weak_ptr<CoreState> state;
  {
    Engine e("daily_budget = 5.0\n", false);
    state = e.state;
    must(account_connect(e.state, "claude"));  // no npm: it fails at once
    wait_for(e, "claude", "failed");
  }
  wait_for_sign_in_threads();
  EXPECT_TRUE(state.expired());
}

TEST(Connect, TheInstallerAndTheSignInAreKilledAtTheirLimits) {
  // A machine too busy to start the stand-in within the installer's limit
  // kills it before it says where it runs: the install is then tried again
  // with a longer limit, until the installer killed is one the test saw.
  const std::chrono::milliseconds install_limits[] = {std::chrono::milliseconds(300),
                                                      std::chrono::milliseconds(3'000),
                                                      std::chrono::milliseconds(20'000)};
  for (std::chrono::milliseconds limit : install_limits) {
    Accounts a;
    SignInTimings t;
    t.tick = std::chrono::milliseconds(50);
    t.install_limit = limit;
    set_sign_in_timings(t);
    Engine e("daily_budget = 5.0\n", false);
    StandIn npm = a.stand_in("npm", "VORLEN_NPM", {{"install", {{{"hang", true}}}}});
    must(account_connect(e.state, "claude"));
    ConnectState failed = wait_for(e, "claude", "failed");
    EXPECT_EQ(failed.message, "installing Claude Code took too long");
    std::vector<Json> starts = npm.starts();
    if (starts.empty() && limit != install_limits[std::size(install_limits) - 1]) continue;
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(process_gone(starts[0]["pid"].get<int>()));
    break;
  }
  {
    Accounts a;
    // The sign-in's limit is counted on a clock the test moves: past it once
    // the address has been seen.
    auto minutes = std::make_shared<std::atomic<int>>(0);
    SignInTimings t;
    t.tick = std::chrono::milliseconds(50);
    t.first_check = std::chrono::milliseconds(0);
    t.limit = std::chrono::minutes(15);
    t.clock = [minutes] {
      return std::chrono::steady_clock::time_point(std::chrono::minutes(minutes->load()));
    };
    set_sign_in_timings(t);
    Engine e("daily_budget = 5.0\n", false);
    StandIn codex =
        a.stand_in("codex", "VORLEN_CODEX",
                   {{"login status", {{{"exit", 1}}}},
                    {"login", {{{"out", "open https://auth.example/device"}}, {{"hang", true}}}}});
    must(account_connect(e.state, "chatgpt"));
    e.wait_until([] {
      auto s = connect_state_of("chatgpt");
      return s && s->url.has_value();
    });
    EXPECT_EQ(connect_state_of("chatgpt")->stage, "browser");
    minutes->store(15);
    EXPECT_EQ(connect_state_of("chatgpt")->stage, "browser") << "exactly the limit is in time";
    minutes->store(16);
    ConnectState failed = wait_for(e, "chatgpt", "failed");
    EXPECT_EQ(failed.message, "the sign-in timed out; start it again when you're ready");
    EXPECT_EQ(failed.url, "https://auth.example/device") << "the address stays on failure";
    for (const Json& s : codex.starts()) {
      if (args_of(s)[1] == "-c") {
        EXPECT_TRUE(process_gone(s["pid"].get<int>()));
      }
    }
    EXPECT_EQ(account_connect_code("chatgpt", "x").error().render(),
              "the sign-in has finished; start it again");
  }
}

}  // namespace
}  // namespace vorlen::accounts
