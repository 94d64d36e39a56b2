// Calls one desktop command the way the window does and waits for its one
// answer (value or error text).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/commands.h"
#include "desktop/update_commands.h"

namespace vorlen::desktop::command_test {

struct Outcome {
  std::optional<Json> value;
  std::optional<std::string> error;
};

// Routes `name` through the updater's page commands and then the desktop
// router; tasks run on threads of their own unless `env.spawn` says else.
inline Outcome call(CommandEnv env, std::string_view name, const Json& args) {
  auto shared = std::make_shared<std::promise<Outcome>>();
  auto f = shared->get_future();
  if (!env.spawn)
    env.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  Reply reply{[shared](Json v) {
                shared->set_value(Outcome{std::move(v), std::nullopt});
              },
              [shared](std::string e) {
                shared->set_value(Outcome{std::nullopt, std::move(e)});
              }};
  bool routed = route_updater_command(env, name, args, reply) ||
                route_desktop_command(env, name, args, reply);
  if (!routed) return Outcome{std::nullopt, unknown_command_text(name)};
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " never answered";
    return {};
  }
  return f.get();
}

}  // namespace vorlen::desktop::command_test
