// The desktop commands the page in the window calls: the router and the
// commands themselves, free of any window toolkit so that they can be tested
// without a display.
//
//   rpc            {req}     a task: the operation's value or its error text
//   notice                   a task: the maker's announcement, or null
//   check_update   {install} a task: the newer version or null (update_commands.h)
//   ui_log         {msg}     main thread: "[ui] msg" under VORLEN_TRACE
//   restart                  main thread: ends the tunnel, starts anew
//   demo_prompt              main thread: VORLEN_DEMO when not blank
//   reveal_settings          main thread: opens the data folder
//
// Routing matches names exactly; every other name is refused with the
// shell's "not found" text. A command that needs the core state is refused
// while none is registered (another instance holds the settlement).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "desktop/update_commands.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::desktop {

// The means to answer one call: exactly one of the two is called once.
struct Reply {
  std::function<void(Json value)> resolve;
  std::function<void(std::string error)> reject;
};

struct CommandEnv {
  std::shared_ptr<CoreState> core;  // none in a second instance
  // Runs a task off the main thread (the shell's runtime).
  std::function<void(std::function<void()>)> spawn;
  // Replaces this process with a fresh start of the program.
  std::function<void()> restart;
  // Shows a path in the file manager; the error text when it cannot start.
  std::function<Status(const std::string& path)> reveal;
  // Where the maker's notice is fetched from.
  std::string notice_base = "https://cloud.dunmir.invalid";
  // The update component (tests put their own endpoint, key and authority).
  std::shared_ptr<UpdateService> updates = standard_update_service();
};

// The seven command names.
inline constexpr std::string_view kCommands[] = {
    "rpc", "ui_log", "notice", "restart", "demo_prompt", "check_update", "reveal_settings"};

// Routes one call. Returns false when no command has that name (the caller
// rejects it with `unknown_command_text`).
bool route_desktop_command(const CommandEnv& env, std::string_view name, const Json& args,
                           Reply reply);

std::string unknown_command_text(std::string_view name);

// ---- The commands' own logic (exposed for tests) ----
std::optional<std::string> demo_prompt_value();
// The notice when the reply is 200 with a JSON object whose "id" is text.
Json notice_from_reply(long status, std::string_view body);
// The most of the notice reply that is read; a longer one shows no notice.
inline constexpr std::size_t kMaxNoticeReply = 65'536;
Json fetch_notice(const std::string& base_url);

}  // namespace vorlen::desktop
