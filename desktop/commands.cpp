// The desktop command router and the small commands.
#include "desktop/commands.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/unicode.h"
#include "core/http/bounded.h"
#include "core/http/http.h"
#include "core/rpc/command.h"
#include "core/state/state.h"
#include "desktop/commands_internal.h"
#include "desktop/setup.h"
#include "desktop/update_commands.h"

namespace vorlen::desktop {
namespace {

constexpr std::chrono::seconds kNoticeTimeout{8};

std::string no_state(std::string_view command) {
  return "command " + std::string(command) +
         " needs the open village, and another instance of Dunmir holds it";
}

}  // namespace

std::string unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::optional<std::string> demo_prompt_value() {
  const char* v = std::getenv("VORLEN_DEMO");
  if (v == nullptr || !is_valid_utf8(v) || trim(v).empty()) return std::nullopt;
  return std::string(v);
}

Json notice_from_reply(long status, std::string_view body) {
  if (status != 200) return nullptr;
  auto parsed = try_parse_json(body);
  if (!parsed || !parsed->is_object()) return nullptr;
  auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string()) return nullptr;
  return *parsed;
}

Json fetch_notice(const std::string& base_url) {
  HttpOptions o;
  o.timeout = kNoticeTimeout;
  o.connect_timeout = kNoticeTimeout;
  HttpClient client(o);
  HttpRequest req;
  req.url = base_url + "/v1/notice";
  auto res = send_bounded(client, std::move(req), kMaxNoticeReply);
  // A cut reply is not the whole notice: none is shown.
  if (!res || res->cut) return nullptr;
  return notice_from_reply(res->status, res->body);
}

bool route_desktop_command(const CommandEnv& env, std::string_view name, const Json& args,
                           Reply reply) {
  if (name == "rpc") {
    const Json* req = arg(args, "req");
    if (!env.core) {
      reply.reject(no_state(name));
    } else if (!req) {
      reply.reject(missing_arg(name, "req"));
    } else {
      env.spawn([core = env.core, req = *req, reply = std::move(reply)] {
        rpc::RpcAnswer a = rpc::rpc_command(core, req);
        if (a.ok) {
          reply.resolve(std::move(a.value));
        } else {
          reply.reject(std::move(a.error));
        }
      });
    }
    return true;
  }
  if (name == "notice") {
    env.spawn(
        [base = env.notice_base, reply = std::move(reply)] { reply.resolve(fetch_notice(base)); });
    return true;
  }
  if (name == "check_update") {
    const Json* install = arg(args, "install");
    if (!install) {
      reply.reject(missing_arg(name, "install"));
    } else if (!install->is_boolean()) {
      reply.reject(wrong_type(name, "install", "a boolean"));
    } else {
      env.spawn([env, install = install->get<bool>(), reply = std::move(reply)] {
        run_check_update(env, install, std::move(reply));
      });
    }
    return true;
  }
  if (name == "ui_log") {
    const Json* msg = arg(args, "msg");
    if (!msg) return reply.reject(missing_arg(name, "msg")), true;
    if (!msg->is_string()) return reply.reject(wrong_type(name, "msg", "a string")), true;
    if (std::getenv("VORLEN_TRACE") != nullptr) {
      std::fprintf(stderr, "[ui] %s\n", msg->get_ref<const std::string&>().c_str());
    }
    reply.resolve(nullptr);
    return true;
  }
  if (name == "restart") {
    kill_tunnel_tree();
    if (env.restart) env.restart();
    return true;  // never answered: the process is replaced
  }
  if (name == "demo_prompt") {
    auto v = demo_prompt_value();
    reply.resolve(v ? Json(*v) : Json(nullptr));
    return true;
  }
  if (name == "reveal_settings") {
    if (!env.core) return reply.reject(no_state(name)), true;
    Status s = env.reveal ? env.reveal(env.core->paths.settings_path.string())
                          : Status(Error("no file manager"));
    if (s) {
      reply.resolve(nullptr);
    } else {
      reply.reject(s.error().render());
    }
    return true;
  }
  return false;
}

}  // namespace vorlen::desktop
