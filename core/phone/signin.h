// Signing a phone connection in, and the frames of the WebSocket.
//
// A connection that is not from this computer signs in with its first
// message: a device token, a pairing code with a name, or the bridge's
// passcode. `sign_in` decides from that message alone (plus the store and
// the shared `WrongCodeLog`) and never touches the socket; the connection
// sends the frames below. Failed pairing and passcode attempts of every
// connection are counted, each for the source it came from (a network, or
// on loopback one user of this computer: see the bridge): twenty of one
// source within ten minutes pause pairing and passcode sign-in for that
// source, and two hundred of all sources together pause them for everyone
// (token sign-in is never paused). So a stranger guessing (a page of
// another site in the person's browser, another user of this computer, a
// caller through the tunnel) shuts out only himself, never the phone the
// person is pairing elsewhere, and guessing stays bounded however many
// places it comes from.
//
// Threads: `sign_in` blocks (database); call it from the blocking pool. The
// log's mutex is held for one list operation and never with the database
// lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/db/devices.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::phone {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kWrongCodeWindow{600};
inline constexpr std::size_t kWrongCodeLimit = 20;      // of one source
inline constexpr std::size_t kWrongCodeLimitAll = 200;  // of all sources together

inline constexpr std::string_view kNotPairedText = "this phone isn't paired any more";
inline constexpr std::string_view kPausedText =
    "Too many wrong codes. Pairing is paused for a few minutes; try again later.";
inline constexpr std::string_view kNotSignedInText = "not signed in";

// The times and sources of failed pairing and passcode sign-ins, oldest
// first. A paused source records nothing more, so the log holds about
// `kWrongCodeLimitAll` entries at most.
class WrongCodeLog {
 public:
  explicit WrongCodeLog(SteadyClock clock = {});
  // Drops entries more than ten minutes old (one exactly ten minutes old
  // stays); true when `kWrongCodeLimit` or more of `source` remain, or
  // `kWrongCodeLimitAll` or more in all.
  bool pairing_paused(std::string_view source = {});
  void record_wrong_code(std::string_view source = {});

 private:
  struct Failure {
    std::chrono::steady_clock::time_point at;
    std::string source;
  };
  SteadyClock clock_;
  std::mutex m_;
  std::deque<Failure> failures_;
};

struct SignIn {
  bool accepted = false;
  std::optional<db::Device> device;  // none after a passcode sign-in
  std::optional<std::string> token;  // the new token after pairing
  std::string reason;                // why it was refused
};

// Decides a first message (its text; anything that is not JSON counts as
// null) of a connection from `source` (see `WrongCodeLog`). A pairing
// emits the `devices` event after the database lock is released.
// `passcode` is the bridge's, already reduced to none when blank.
SignIn sign_in(CoreState& core, const std::optional<std::string>& passcode, WrongCodeLog& log,
               std::string_view first_message, std::string_view source = {});

// Compares two texts without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b);

// ---- Frames (compact JSON texts) ----
std::string required_frame(bool passcode);    // {"auth":"required","passcode":b}
std::string local_accepted_frame();           // {"auth":"ok","local":true}
std::string accepted_frame(const SignIn& s);  // {"auth":"ok","local":false,"device":..,"token":..}
std::string denied_frame(std::string_view reason);  // {"auth":"denied","reason":..}
std::string ping_frame(std::uint64_t n);            // {"ping":n}
std::string answer_ok_frame(const Json& id, const Json& value);
std::string answer_err_frame(const Json& id, std::string_view error);

}  // namespace vorlen::phone
