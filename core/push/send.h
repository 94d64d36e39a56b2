// Sending one notification to paired phones, and the push component's
// registration with the rest of the system.
//
// A browser's subscription gets the notice by Web Push: encrypted for it,
// signed with the push key, posted to its push service. That endpoint came
// from a phone, so it is held to the public internet as the web tools are:
// https only, the host looked up once with every address public, the
// connection pinned to those addresses, no proxy, no redirect followed. The
// phone app's Apple registrations go together in one request to the cloud
// service's relay. Deliveries run one at a time; each failure is one
// "[push] " line on standard error, and the caller gets an error only when
// nobody was reached. A registration the service reports gone is cleared
// and announced with "devices", unless the phone handed over another since.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/devices.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::push {

inline constexpr std::chrono::milliseconds kWebPushTimeout{20'000};
inline constexpr std::chrono::milliseconds kRelayTimeout{30'000};
// What the relay's reply may hold beyond the tokens of the request it
// answers; a longer reply is cut there and read as a failure.
inline constexpr std::size_t kRelayReplyBase = 65'536;
// How much of a push service's refusal goes into the device's error.
inline constexpr std::size_t kReplyChars = 300;
// The contact named in the token when the phone address is not https.
inline constexpr std::string_view kContact = "mailto:phones@dunmir.invalid";
inline constexpr std::string_view kNoAddressText =
    "iPhone app notifications need a Dunmir phone address (SETTINGS → Phones)";

// Sends `message` to `devices`; how many were reached.
Result<std::uint64_t> send_push(CoreState& state, std::vector<db::PushSubscription> devices,
                                const Json& message);

// The endpoint is an Apple registration ("apns..."), not a Web Push one.
bool is_apple_endpoint(std::string_view endpoint);

// Registers `push_key` and `push_test`'s sending with the dispatcher and
// the petition notices' sender.
void install_push();

}  // namespace vorlen::push
