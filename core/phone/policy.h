// What a phone may ask for: the phone request policy.
//
// Every request frame of a connection that is not this computer's own
// browser passes `phone_request_policy` before it is read as an `Rpc`. The
// verdict lets it run, refuses it with a sentence that says where it can be
// done, or lets it run only after a Face ID confirmation of this very answer
// (approving a petition of a guarded kind). The policy only reads: the
// request, and for an approval the one petition it names.
//
// It decides on the request as the reader has read it (`Rpc`), never on the
// JSON the phone sent: the reader takes an operation and its fields from an
// object or from an array (the name first, the fields by position), and a
// decision made on the JSON's "op" or its members would miss the array form
// and every field the reader finds somewhere else. A request that does not
// read runs nothing, so it needs no verdict.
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
struct Rpc;
struct SettingsPatch;
}  // namespace vorlen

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
// empty) from a request object; none when the first two do not fit. The
// bridge's `step_up_options`, which is no `Rpc`, reads its answer so.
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
  look_only_patch,  // refused when the patch changes a setting beyond the look-only ones
  no_tools,         // refused when the request gives tools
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

// Whether every setting the patch changes is "theme" or "time_of_day": every
// other field holds no value, whether the patch came as an object (with any
// keys; those that name no setting change nothing) or as an array.
bool patch_is_look_only(const SettingsPatch& patch);

// The verdict for one request of a connection that is not local. Takes the
// database lock around one petition read, for approvals only.
PhoneVerdict phone_request_policy(CoreState& state, const Rpc& request);

}  // namespace vorlen::phone
