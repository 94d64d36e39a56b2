// The encrypted cloud backup: a backup archive without the work folders,
// sealed on this computer with AES-256-GCM under a 32-byte key that only the
// human holds (shown once as a recovery code), kept by the maker's cloud
// service under an id derived from the key; switched on and off, uploaded on
// request and by the background cycle, and restored on any computer from
// the typed code.
//
// Uploads, switching off and the cloud restore run one at a time (one
// process-wide lock), each with temporary files of its own. While a restore
// waits for the next start nothing is uploaded: the key already belongs to
// the copy being restored, and an upload would put the current settlement
// over it.
//
// Everything here blocks the calling thread; the database lock is taken for
// one `kv` statement at a time and never held across a request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/time.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::cloud_backup {

using BackupKey = std::array<unsigned char, 32>;

// ---- The container and the recovery code ----

inline constexpr std::string_view kMagic = "DNMB1";
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view kNotACloudBackup = "that isn't a Dunmir cloud backup";
inline constexpr std::string_view kWrongCode = "that recovery code doesn't unlock this backup";

// "DNMB1", a fresh 12-byte nonce, the ciphertext and the 16-byte tag.
Result<std::string> encrypt_backup(const BackupKey& key, std::string_view plaintext);
// The plaintext; nothing of it when the tag does not match.
Result<std::string> decrypt_backup(const BackupKey& key, std::string_view container);
// 52 symbols of the alphabet in 13 groups of 4 joined by "-".
std::string make_recovery_code(const BackupKey& key);
// Any case, any separators; I, O, 0 and 1 are refused, not guessed.
Result<BackupKey> parse_recovery_code(std::string_view code);
// SHA-256 of "dunmir-cloud-backup-id" and the key, in lower-case hex.
std::string backup_id(const BackupKey& key);

// ---- The switch ----

inline constexpr std::string_view kKeyEntry = "backup.key";
inline constexpr std::string_view kLastAtKey = "cloud_backup:last_at";
inline constexpr std::string_view kBytesKey = "cloud_backup:bytes";
// The most an upload sends, and so the most a restore accepts.
inline constexpr std::size_t kMaxContainer = 20'971'520;

// The key in the vault; none when it is missing or no valid code.
std::optional<BackupKey> load_backup_key(CoreState& state);
// [cloud] url without its trailing "/", followed by `path`.
std::string backup_url(CoreState& state, std::string_view path);

Result<Json> cloud_backup_enable(CoreState& state);
Result<Json> cloud_backup_status(CoreState& state);
Result<Json> cloud_backup_disable(CoreState& state);

// ---- Upload and restore ----

// The refusal of an upload whose container has `size` bytes; none when it
// fits (exactly the limit fits).
std::optional<std::string> oversize_text(std::size_t size);

// Writes, seals and uploads the settlement; answers {"bytes", "last_at"}.
Result<Json> cloud_backup_sync(CoreState& state);
// Fetches, opens and stages the copy the code opens; answers {"backup",
// "restart_needed"}. The code becomes this computer's key.
Result<Json> cloud_backup_restore(CoreState& state, std::string_view code);

// ---- The background cycle ----

// What the cycle uses of the world; the program's, or a test's.
struct CycleWorld {
  std::function<SysTime()> now = [] { return std::chrono::system_clock::now(); };
  // Waits before each cycle.
  std::function<void(std::chrono::seconds)> sleep;
  // The budget re-check of the turn engine.
  std::function<Status(CoreState&)> recheck_budget;
  // The upload; the real one unless a test gives its own.
  std::function<Result<Json>(CoreState&)> upload = cloud_backup_sync;
  // One line on standard error.
  std::function<void(std::string_view)> say;
};

inline constexpr std::chrono::seconds kCyclePause{20};
inline constexpr std::uint64_t kCyclesPerCheck = 180;
inline constexpr std::uint64_t kFirstCheckCycle = 3;
inline constexpr std::chrono::seconds kUploadEvery{82'800};

// One cycle after another: each `step` is what happens after a pause.
class BackgroundCycle {
 public:
  BackgroundCycle(std::shared_ptr<CoreState> state, CycleWorld world);
  // One cycle: the budget day looked at, and every 180th cycle (from the
  // third) the upload check.
  void step();
  // Whether an upload is due now (the check, without the upload).
  bool upload_due();
  std::uint64_t cycles() const { return counter_; }

 private:
  std::string budget_day_now();
  std::shared_ptr<CoreState> state_;
  CycleWorld world_;
  std::string day_;
  std::uint64_t counter_ = 0;
};

// Pauses and steps for ever on the calling thread.
[[noreturn]] void run_background_cycles(std::shared_ptr<CoreState> state, CycleWorld world);
// Starts `run_background_cycles` on a thread of its own with the program's
// world and the given budget re-check.
void start_background_cycle(std::shared_ptr<CoreState> state,
                            std::function<Status(CoreState&)> recheck_budget);

// A local RFC 3339 time with whole seconds and a numeric offset (or "Z");
// none for any other text.
std::optional<SysTime> parse_rfc3339(std::string_view text);

}  // namespace vorlen::cloud_backup
