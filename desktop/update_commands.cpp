// `check_update` and the page's updater commands; see update_commands.h.
#include "desktop/update_commands.h"

#include <toml++/toml.h>

#include "core/platform/data_dir.h"
#include "core/settings/settings.h"
#include "desktop/commands.h"
#include "desktop/commands_internal.h"
#include "desktop/setup.h"

namespace vorlen::desktop {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:updater|";
// The settings file is the human's; one this large is not a settings file.
constexpr std::uintmax_t kMaxSettingsFile = 1u << 20;

// The page's headers: a map of texts. The client refuses names and values
// that could not be sent as they are.
Result<HttpHeaders> page_headers(std::string_view command, const Json* given) {
  HttpHeaders out;
  if (!given || given->is_null()) return out;
  if (!given->is_object()) return Error(wrong_type(command, "headers", "a map of texts"));
  for (const auto& [name, value] : given->items()) {
    if (!value.is_string()) return Error(wrong_type(command, "headers", "a map of texts"));
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

Result<std::int64_t> update_id(std::string_view command, const Json& args) {
  const Json* id = arg(args, "id");
  if (!id) return Error(missing_arg(command, "id"));
  if (!id->is_number_integer()) return Error(wrong_type(command, "id", "an integer"));
  return id->get<std::int64_t>();
}

Json record_json(std::int64_t id, const UpdateRecord& u) {
  Json j = Json::object();
  j["id"] = id;
  j["version"] = u.version;
  j["current_version"] = u.current_version;
  j["notes"] = u.notes ? Json(*u.notes) : Json(nullptr);
  j["pub_date"] = u.pub_date ? Json(*u.pub_date) : Json(nullptr);
  j["raw_json"] = u.raw;
  return j;
}

Result<Json> page_check(UpdateService& service, std::string_view command, const Json& args) {
  HttpHeaders headers = VORLEN_TRY(page_headers(command, arg(args, "headers")));
  Updater up = VORLEN_TRY(service.updater(headers));
  auto found = VORLEN_TRY(up.check());
  if (!found) return Json(nullptr);
  std::int64_t id = service.hold(*found, std::move(headers));
  return record_json(id, *found);
}

Result<Json> page_download(UpdateService& service, std::string_view command, const Json& args,
                           bool download, bool install) {
  std::int64_t id = VORLEN_TRY(update_id(command, args));
  auto held = service.held(id);
  if (!held) return Error("no checked update has the id " + std::to_string(id));
  Updater up = VORLEN_TRY(service.updater(held->headers));
  if (download) {
    std::string bytes = VORLEN_TRY(up.download(held->record, nullptr, nullptr));
    service.mark_proven(id);
    if (!install) return Json(nullptr);
    VORLEN_TRY(up.install(held->record, bytes));
    return Json(nullptr);
  }
  // Install alone: only a download proven earlier may be installed. The
  // bytes are not kept, since on Linux nothing installs them.
  if (!held->proven)
    return Error("the update " + held->record.version + " has not been downloaded");
  VORLEN_TRY(up.install(held->record, {}));
  return Json(nullptr);
}

}  // namespace

UpdateService::UpdateService(Result<UpdaterSettings> settings,
                             std::optional<std::filesystem::path> ca_file)
    : settings_(std::move(settings)), ca_file_(std::move(ca_file)) {}

Result<Updater> UpdateService::updater(HttpHeaders headers) const {
  if (!settings_) return settings_.error();
  UpdaterOptions o;
  o.headers = std::move(headers);
  o.ca_file = ca_file_;
  return Updater::make(*settings_, std::move(o));
}

std::int64_t UpdateService::hold(UpdateRecord record, HttpHeaders headers) {
  std::lock_guard hold(lock_);
  std::int64_t id = next_id_++;
  held_.emplace(id, Held{std::move(record), std::move(headers), false});
  while (held_.size() > kMaxHeld) held_.erase(held_.begin());
  return id;
}

std::optional<UpdateService::Held> UpdateService::held(std::int64_t id) const {
  std::lock_guard hold(lock_);
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

void UpdateService::mark_proven(std::int64_t id) {
  std::lock_guard hold(lock_);
  if (auto it = held_.find(id); it != held_.end()) it->second.proven = true;
}

std::shared_ptr<UpdateService> standard_update_service() {
  static const std::shared_ptr<UpdateService> service =
      std::make_shared<UpdateService>(read_updater_settings(updater_entry_text()));
  return service;
}

bool usage_count_from_file(const std::filesystem::path& settings_path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(settings_path, ec);
  if (ec || size > kMaxSettingsFile) return true;
  try {
    toml::table doc = toml::parse_file(settings_path.string());
    if (auto v = doc["usage_count"].value<bool>()) return *v;
  } catch (const std::exception&) {
    // Unreadable or not TOML: counted.
  }
  return true;
}

bool may_count_check(const CommandEnv& env) {
  if (env.core) return current_settings(*env.core).usage_count;
  auto paths = data_dir();
  if (!paths) return true;
  return usage_count_from_file(paths->settings_path);
}

void run_check_update(const CommandEnv& env, bool install, Reply reply) {
  HttpHeaders headers;
  if (!may_count_check(env)) headers.emplace_back("X-Dunmir-Count", "no");
  auto up = env.updates->updater(std::move(headers));
  if (!up) return reply.reject(up.error().render());
  auto found = up->check();
  if (!found) return reply.reject(found.error().render());
  if (!*found) return reply.resolve(nullptr);
  const UpdateRecord& update = **found;
  if (!install) return reply.resolve(update.version);
  auto bytes = up->download(update, nullptr, nullptr);
  if (!bytes) return reply.reject(bytes.error().render());
  if (Status s = up->install(update, *bytes); !s) return reply.reject(s.error().render());
  // Installed: nothing of this run may outlive it.
  kill_tunnel_tree();
  if (env.restart) env.restart();
}

bool route_updater_command(const CommandEnv& env, std::string_view key, const Json& args,
                           Reply reply) {
  if (!key.starts_with(kPluginPrefix)) return false;
  std::string_view command = key.substr(kPluginPrefix.size());
  if (command != "check" && command != "download" && command != "install" &&
      command != "download_and_install") {
    return false;
  }
  env.spawn([service = env.updates, command = std::string(command), args,
             reply = std::move(reply)] {
    Result<Json> r =
        command == "check"
            ? page_check(*service, command, args)
            : page_download(*service, command, args, command != "install", command != "download");
    if (r) {
      reply.resolve(r.take());
    } else {
      reply.reject(r.error().render());
    }
  });
  return true;
}

}  // namespace vorlen::desktop
