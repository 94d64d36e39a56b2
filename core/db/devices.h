// Paired phones (`devices`) and the pairing codes issued for them
// (`pair_codes`).
//
// The store sees only hashes of device tokens and pairing codes; the bridge
// makes and hashes them. Passkey material is stored as the passkey code
// writes it and never looked into. A device is live while `revoked_at` is
// NULL; revoking keeps the row but drops its push subscription and passkey.
//
// Number times (`expires_at`, `passkey_setup_until`) are seconds since the
// epoch; every operation that compares with or opens a window from "now"
// takes it as a last argument that defaults to the clock, so tests can move
// time. Text stamps are `now_rfc3339`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// How long a phone may register a passkey after pairing or a reset.
inline constexpr std::int64_t kPasskeySetupSeconds = 900;

// One paired phone as the rest of the system sees it. The token hash, the
// push keys and the passkey material never leave the store in it.
struct Device {
  std::int64_t id = 0;
  std::string name;
  std::string created_at;
  std::optional<std::string> last_seen;
  bool push = false;           // holds a Web Push subscription
  bool passkey = false;        // has registered a passkey
  bool passkey_setup = false;  // the window for registering one is open

  OrderedJson to_json() const;
};

// The Web Push subscription of one live device.
struct PushSubscription {
  std::int64_t id = 0;  // the device id
  std::string push_endpoint;
  std::string push_p256dh;
  std::string push_auth;
};

// The subscription a phone hands over, for `set_device_push`.
struct PushKeys {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};

// A device's registered passkey.
struct StoredPasskey {
  std::string passkey_id;
  std::string passkey_key;
  std::string passkey_rp;
  std::uint32_t passkey_count = 0;  // the signature counter
};

// Adds a paired phone (`last_seen` = `created_at`), opening a passkey setup
// window when asked; returns it as read back. A stored token hash fails with
// the schema's uniqueness error.
Result<Device> insert_device(Connection& c, std::string_view name, std::string_view token_hash,
                             bool open_passkey_setup, std::int64_t now = now_seconds());
// The live device with that token hash, or none; stamps its `last_seen` and
// returns the device as it was before (its previous visit).
Result<std::optional<Device>> device_by_token(Connection& c, std::string_view token_hash,
                                              std::int64_t now = now_seconds());
Result<std::optional<Device>> device_by_id(Connection& c, std::int64_t id,
                                           std::int64_t now = now_seconds());
// Every live device by id. An unreadable row is left out and reported on
// standard error, so one bad row does not hide every phone.
Result<std::vector<Device>> list_devices(Connection& c, std::int64_t now = now_seconds());
// Stamps `revoked_at` and clears push subscription, passkey and setup
// window. Unknown or already revoked ids are no error and change nothing
// (the first revocation's time stays).
Status revoke_device(Connection& c, std::int64_t id);
// The subscriptions of every live device that has one. An unreadable row is
// left out and reported on standard error.
Result<std::vector<PushSubscription>> push_subscriptions(Connection& c);
// Sets the subscription, or clears it when none is given.
Status set_device_push(Connection& c, std::int64_t id, const std::optional<PushKeys>& keys);
// Clears the subscription while it is still the one at `endpoint`: a push
// service's "gone" is about that subscription only, never about one the
// phone handed over since. False when nothing was cleared.
Result<bool> clear_device_push(Connection& c, std::int64_t id, std::string_view endpoint);

// The live device's passkey, or none.
Result<std::optional<StoredPasskey>> device_passkey(Connection& c, std::int64_t id);
// Registers a passkey on a live device that has none and whose setup window
// is open, closing the window. False (no error) in every other case.
Result<bool> save_device_passkey(Connection& c, std::int64_t id, const StoredPasskey& passkey,
                                 std::int64_t now = now_seconds());
Status set_passkey_count(Connection& c, std::int64_t id, std::uint32_t count);
// Moves the counter of the live device's passkey `passkey_id` from `from` to
// `to` in one statement; false when the stored counter (or key) is no longer
// the one that was checked, so two approvals that checked the same counter
// cannot both store theirs.
Result<bool> advance_passkey_count(Connection& c, std::int64_t id, std::string_view passkey_id,
                                   std::uint32_t from, std::uint32_t to);
// Drops a live device's passkey and opens a new setup window from now.
Status reopen_passkey_setup(Connection& c, std::int64_t id, std::int64_t now = now_seconds());

// Removes every code that expired before now (used or not), then adds the
// new one.
Status insert_pair_code(Connection& c, std::string_view code_hash, std::int64_t expires_at,
                        bool face_id, std::int64_t now = now_seconds());
// Redeems a code once: its `face_id`, or none when the hash was never
// issued, is used already or has expired (a code is good through its expiry
// second).
Result<std::optional<bool>> use_pair_code(Connection& c, std::string_view code_hash,
                                          std::int64_t now = now_seconds());

}  // namespace vorlen::db
