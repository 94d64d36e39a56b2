// Face ID setup and step-up: the bridge operations `passkey_options`,
// `passkey_register` and `step_up_options`, and the check of the proof that
// comes with a guarded approval from a phone (`verify_step_up`).
//
// A paired phone registers one key while the computer holds its setup
// window open (900 s after pairing or a `passkey_reset`): a WebAuthn passkey
// of its browser, bound to the phone address, or the phone app's own key.
// Approving a budget, sandbox, web_after_read or connector_write petition
// from that phone then needs a fresh signature over a challenge issued for
// that very answer.
//
// Every operation reads the connection's device again, takes the database
// lock around single statements only, and never holds it together with the
// confirmation store's lock. Texts are the phone's to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "core/db/devices.h"
#include "core/passkey/confirmations.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::passkey {

inline constexpr std::int64_t kOptionsTimeoutMs = 120000;
inline constexpr std::string_view kSetupClosedText =
    "Face ID setup has closed for this phone. On the computer, open Settings → Phones and choose "
    "Allow Face ID setup.";
inline constexpr std::string_view kNoDeviceText =
    "only a paired phone can use Face ID here; sign in by pairing, not the passcode";
inline constexpr std::string_view kSetUpFirstText =
    "set up Face ID for this phone first, in Settings → Phones";

using Device = std::optional<db::Device>;

// One of "passkey_options", "passkey_register" and "step_up_options".
Result<Json> face_id_op(ConfirmationStore& store, CoreState& core, std::string_view op,
                        const Device& device, const Json& request,
                        std::int64_t now = now_seconds());

Result<Json> passkey_options(ConfirmationStore& store, CoreState& core, const Device& device,
                             const Json& request, std::int64_t now = now_seconds());
Result<Json> passkey_register(ConfirmationStore& store, CoreState& core, const Device& device,
                              const Json& request, std::int64_t now = now_seconds());
Result<Json> step_up_options(ConfirmationStore& store, CoreState& core, const Device& device,
                             const Json& request, std::int64_t now = now_seconds());
// Checks `proof`, the request's "step_up" (null when it sent none), against
// the device's key for `purpose`; a WebAuthn approval stores the new counter.
Status verify_step_up(ConfirmationStore& store, CoreState& core, const Device& device,
                      const ConfirmationPurpose& purpose, const Json& proof,
                      std::int64_t now = now_seconds());

}  // namespace vorlen::passkey
