// The update component as the page reaches it: the `check_update` desktop
// command and the update component's own "plugin:updater|…" commands, both
// working from one `UpdateService`.
//
//   check_update {install}        the newer version's text or null; with
//                                 install, download, prove and install (on
//                                 Linux: the package manager's error)
//   plugin:updater|check {headers?}           an update record with an id, or null
//   plugin:updater|download {id}              downloads and proves it
//   plugin:updater|install {id}               after a download: the install
//   plugin:updater|download_and_install {id}  both
//
// `check_update` may be counted by the maker's service unless the
// `usage_count` setting is false, read from the open settlement or, without
// one, straight from the data folder's settings.toml.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/base/json.h"
#include "desktop/updater.h"

namespace vorlen::desktop {

struct CommandEnv;
struct Reply;

// The settings as read once at start, the authority that tests trust, and
// the updates the page has checked (kept by id for its later commands).
class UpdateService {
 public:
  explicit UpdateService(Result<UpdaterSettings> settings,
                         std::optional<std::filesystem::path> ca_file = std::nullopt);

  // A fresh updater with the caller's headers; the refusal of the settings
  // when they were refused.
  Result<Updater> updater(HttpHeaders headers) const;

  // The page's checked updates: at most `kMaxHeld`, the oldest dropped.
  static constexpr std::size_t kMaxHeld = 16;
  struct Held {
    UpdateRecord record;
    HttpHeaders headers;  // those of its check, sent again for the download
    bool proven = false;
  };
  std::int64_t hold(UpdateRecord record, HttpHeaders headers);
  std::optional<Held> held(std::int64_t id) const;
  void mark_proven(std::int64_t id);

 private:
  Result<UpdaterSettings> settings_;
  std::optional<std::filesystem::path> ca_file_;
  mutable std::mutex lock_;  // guards the two below
  std::map<std::int64_t, Held> held_;
  std::int64_t next_id_ = 1;
};

// The program's service: the built-in "updater" entry, read on first use.
std::shared_ptr<UpdateService> standard_update_service();

// `usage_count` from a settings.toml: true unless the file parses as TOML
// and its top-level `usage_count` is the boolean false.
bool usage_count_from_file(const std::filesystem::path& settings_path);

// Whether this check may be counted: the open settlement's setting, else the
// data folder's file, else true.
bool may_count_check(const CommandEnv& env);

// Runs `check_update` (on the calling thread) and answers `reply`.
void run_check_update(const CommandEnv& env, bool install, Reply reply);

// Routes one "plugin:updater|…" command; false for any other key.
bool route_updater_command(const CommandEnv& env, std::string_view key, const Json& args,
                           Reply reply);

}  // namespace vorlen::desktop
