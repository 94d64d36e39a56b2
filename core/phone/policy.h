// What a phone may ask for: the phone request policy.
//
// Every request frame of a connection that is not this computer's own
// browser passes `phone_request_policy` before it is read as an `Rpc`. The
// verdict lets it run, refuses it with a sentence that says where it can be
// done, or lets it run only after a Face ID confirmation of this very answer
// (approving a petition of a guarded kind). The policy only reads: the
// request, and for an approval the one petition it names.
//
// The decision comes from one table with a row for every operation of
// `core/rpc/rpc_ops.h` (allowed, always refused with its reason, or decided
// by a condition on the request), so an operation added later is decided on
// purpose rather than slipping through; the test checks that every
// operation has exactly one row. Names that are not operations at all (the
// bridge's own, or unknown ones that the request reader will refuse) are
// allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::phone {

// The answer a Face ID confirmation is for: the petition, the action and
// the reply text (empty when none was sent).
struct AnswerRequest {
  std::int64_t petition_id = 0;
  std::string action;
  std::string text;
  bool operator==(const AnswerRequest&) const = default;
};

// Reads "petition_id" (a JSON integer within the signed 64-bit range; no
// fraction, exponent or text), "action" (a string) and "text" (a string, else
// empty) from a request; none when the first two do not fit.
std::optional<AnswerRequest> read_answer_request(const Json& request);

// The petition kinds whose approval from a phone needs Face ID: exactly
// "budget", "sandbox", "web_after_read" and "connector_write".
bool is_guarded_kind(std::string_view kind);

inline constexpr std::string_view kMacOnlySuffix = "only from the computer Dunmir runs on";
inline constexpr std::string_view kOpenFileTail = "; on the phone, download them instead";

// How a row decides.
enum class PolicyRule : std::uint8_t {
  allow,            // always runs
  refuse,           // never runs from a phone
  look_only_patch,  // refused when the patch names a key beyond the look-only ones
  no_tools,         // refused when "tools" is present and not null
  answer,           // "always" refused; approvals by the petition's kind
};

struct PolicyRow {
  std::string_view op;
  PolicyRule rule;
  std::string_view reason;  // the refusal's reason phrase ("" for allow)
};

// The table: one row per operation.
std::span<const PolicyRow> phone_policy_table();

struct PhoneVerdict {
  enum Kind : std::uint8_t { allow, refuse, step_up } kind = allow;
  std::string text;      // the refusal
  AnswerRequest answer;  // for step_up: what the confirmation must be for
};

// Whether every key of the request's "patch" (when it is an object) is
// "theme" or "time_of_day".
bool patch_is_look_only(const Json& request);

// The verdict for one request of a connection that is not local. Takes the
// database lock around one petition read, for approvals only.
PhoneVerdict phone_request_policy(CoreState& state, const Json& request);

}  // namespace vorlen::phone
