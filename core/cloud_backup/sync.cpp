// Uploading the settlement to the cloud and restoring it from there; see
// cloud_backup.h.
//
// An upload: the key (else "turn cloud backup on first"), no restore
// waiting for a start, the archive written without work folders to a
// temporary file of its own, read back and removed, sealed, the size
// checked, the join, the PUT, and only after the service accepted it the
// two `kv` keys. A restore: the code, the GET (no credential, no join; a
// reply larger than any upload is refused unread), the container opened,
// written to a temporary file, staged like a backup file, the file removed,
// and the code kept as this computer's key.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "core/backup/backup.h"
#include "core/cloud/cloud.h"
#include "core/cloud_backup/cloud_backup.h"
#include "core/cloud_backup/cloud_backup_internal.h"
#include "core/db/kv.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/state/state.h"
#include "core/vault/vault.h"

namespace vorlen::cloud_backup {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kTransferTimeout{300};
constexpr std::size_t kMiB = 1'048'576;

std::atomic<std::uint64_t> temp_counter{0};

// A temporary name in the data folder that no other upload or restore of
// this process or another shares.
fs::path temporary(CoreState& state, std::string_view prefix) {
  return state.paths.root / (std::string(prefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(temp_counter.fetch_add(1)) + ".dunmir");
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

Status write_private(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    bytes.remove_prefix(std::size_t(w));
  }
  if (::close(fd) != 0) return os_error(errno);
  return ok_status();
}

Result<std::string> sealed_archive(CoreState& state, const BackupKey& key) {
  fs::path temp = temporary(state, ".cloud-backup-");
  auto written = backup::write_backup(state, temp, false);
  Result<std::string> archive =
      written ? read_file(temp) : Result<std::string>(std::move(written).error());
  if (written && !archive) archive = Error::wrap("reading the backup", archive.error());
  remove_quietly(temp);
  if (!archive) return archive.error();
  auto container = encrypt_backup(key, *archive);
  vault::wipe(*archive);
  return container;
}

}  // namespace

std::optional<std::string> oversize_text(std::size_t size) {
  if (size <= kMaxContainer) return std::nullopt;
  return "this village is " + std::to_string(size / kMiB) + " MB without work folders, over the " +
         std::to_string(kMaxContainer / kMiB) +
         " MB a cloud backup can hold; export it to a file instead";
}

Result<Json> cloud_backup_sync(CoreState& state) {
  std::lock_guard hold(detail::transfer_lock());
  auto key = load_backup_key(state);
  if (!key) return Error("turn cloud backup on first");
  if (backup::restore_pending(state.paths)) {
    return Error("restart Dunmir first to finish the restore");
  }
  std::string container = VORLEN_TRY(sealed_archive(state, *key));
  if (auto refusal = oversize_text(container.size())) return Error(*refusal);
  std::string secret = VORLEN_TRY(cloud::ensure_joined(state));

  const std::size_t size = container.size();
  HttpRequest request;
  request.method = "PUT";
  request.url = backup_url(state, "/v1/backups/" + backup_id(*key));
  request.headers = {{"authorization", "Bearer " + secret},
                     {"content-type", "application/octet-stream"}};
  request.body = std::move(container);
  request.timeout = kTransferTimeout;
  cloud::ServiceReply reply = VORLEN_TRY(cloud::send_to_service(state, std::move(request)));
  if (reply.status < 200 || reply.status > 299) {
    if (auto text = cloud::reply_error(reply.body)) return Error(*text);
    return Error("the Dunmir service refused the backup");
  }
  std::string last_at = now_rfc3339();
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::kv_set(*db, kLastAtKey, last_at));
  }
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::kv_set(*db, kBytesKey, std::to_string(size)));
  }
  return Json{{"bytes", size}, {"last_at", last_at}};
}

Result<Json> cloud_backup_restore(CoreState& state, std::string_view code) {
  BackupKey key = VORLEN_TRY(parse_recovery_code(code));
  std::lock_guard hold(detail::transfer_lock());

  long status = 0;
  bool too_big = false;
  std::string container;
  HttpRequest request;
  request.method = "GET";
  request.url = backup_url(state, "/v1/backups/" + backup_id(key));
  request.timeout = kTransferTimeout;
  request.stream_if = [&](long s, const HttpHeaders&) {
    status = s;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    // Only an accepted reply is kept, and never more than an upload sends.
    if (status < 200 || status > 299) return true;
    if (container.size() + chunk.size() > kMaxContainer) {
      too_big = true;
      return false;
    }
    container.append(chunk);
    return true;
  };
  if (!state.http_client) return cloud::cloud_unreachable(Error("no HTTP client in this run"));
  auto reply = state.http_client->send(request);
  if (!reply && !too_big) return cloud::cloud_unreachable(reply.error());
  if (reply) status = reply->status;
  if (status == 404) return Error("there's no cloud backup for that recovery code");
  if (status < 200 || status > 299) {
    return Error("the Dunmir service didn't send the backup; try again");
  }
  if (too_big) return Error(std::string(kNotACloudBackup));

  std::string archive = VORLEN_TRY(decrypt_backup(key, container));
  fs::path temp = temporary(state, ".cloud-restore-");
  Status written = write_private(temp, archive);
  vault::wipe(archive);
  if (!written) {
    remove_quietly(temp);
    return written.error();
  }
  auto staged = backup::restore_backup(state, temp);
  remove_quietly(temp);
  if (!staged) return staged.error();
  VORLEN_TRY(vault::vault_write(state.paths.root, kKeyEntry, make_recovery_code(key)));
  return Json{{"backup", backup::backup_info_json(*staged)}, {"restart_needed", true}};
}

}  // namespace vorlen::cloud_backup
