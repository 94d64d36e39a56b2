// Switching the cloud backup on and off and reading its status; see
// cloud_backup.h. Cloud backup is on exactly when the vault holds a
// recovery code that decodes: there is no flag of its own.
#include "core/base/random.h"
#include "core/cloud/cloud.h"
#include "core/cloud_backup/cloud_backup.h"
#include "core/cloud_backup/cloud_backup_internal.h"
#include "core/db/kv.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/vault/vault.h"

namespace vorlen::cloud_backup {

namespace {

constexpr std::chrono::seconds kDeleteTimeout{30};

// An unsigned 64-bit decimal: an optional "+", digits, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::optional<std::string>> read_kv(CoreState& state, std::string_view key) {
  auto db = state.lock_db();
  return db::kv_get(*db, key);
}

}  // namespace

std::mutex& detail::transfer_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<BackupKey> load_backup_key(CoreState& state) {
  auto text = vault::vault_read(state.paths.root, kKeyEntry);
  if (!text) return std::nullopt;
  auto key = parse_recovery_code(*text);
  vault::wipe(*text);
  if (!key) return std::nullopt;
  return *key;
}

std::string backup_url(CoreState& state, std::string_view path) {
  return cloud::service_url(current_settings(state).cloud.url, path);
}

Result<Json> cloud_backup_enable(CoreState& state) {
  if (load_backup_key(state)) return Error("cloud backup is already on");
  auto bytes = random_bytes(32);
  if (!bytes) return Error("no randomness");
  BackupKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>((*bytes)[i]);
  vault::wipe(*bytes);
  std::string code = make_recovery_code(key);
  VORLEN_TRY(vault::vault_write(state.paths.root, kKeyEntry, code));
  return Json{{"code", code}};
}

Result<Json> cloud_backup_status(CoreState& state) {
  bool enabled = load_backup_key(state).has_value();
  auto last_at = VORLEN_TRY(read_kv(state, kLastAtKey));
  auto bytes = VORLEN_TRY(read_kv(state, kBytesKey));
  Json out = Json::object();
  out["enabled"] = enabled;
  out["last_at"] = last_at ? Json(*last_at) : Json(nullptr);
  std::optional<std::uint64_t> n = bytes ? parse_u64(*bytes) : std::nullopt;
  out["bytes"] = n ? Json(*n) : Json(nullptr);
  return out;
}

Result<Json> cloud_backup_disable(CoreState& state) {
  std::lock_guard hold(detail::transfer_lock());
  if (auto key = load_backup_key(state)) {
    std::string secret = VORLEN_TRY(cloud::ensure_joined(state));
    HttpRequest request;
    request.method = "DELETE";
    request.url = backup_url(state, "/v1/backups/" + backup_id(*key));
    request.headers = {{"authorization", "Bearer " + secret}};
    request.timeout = kDeleteTimeout;
    request.read_body = false;
    cloud::ServiceReply reply = VORLEN_TRY(cloud::send_to_service(state, std::move(request)));
    bool gone = (reply.status >= 200 && reply.status <= 299) || reply.status == 404;
    if (!gone) return Error("the Dunmir service didn't delete the backup; try again");
  }
  (void)vault::vault_remove(state.paths.root, kKeyEntry);
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::kv_delete(*db, kLastAtKey));
  }
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::kv_delete(*db, kBytesKey));
  }
  return Json{{"enabled", false}};
}

}  // namespace vorlen::cloud_backup
