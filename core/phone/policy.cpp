// The phone request policy; see policy.h.
#include "core/phone/policy.h"

#include <array>
#include <limits>
#include <tuple>
#include <vector>

#include "core/db/petitions.h"
#include "core/rpc/reader.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"

namespace vorlen::phone {

namespace {

// The reason phrases: each ends with a blank, and the suffix follows.
constexpr std::string_view kSettings = "settings other than theme and time of day can be changed ";
constexpr std::string_view kTools = "an agent's tools are changed ";
constexpr std::string_view kService = "the background service is managed ";
constexpr std::string_view kAddress = "this computer's Dunmir address is managed ";
constexpr std::string_view kConnectors = "connectors and their logins are set up ";
constexpr std::string_view kKeys = "keys and account sign-ins are set up ";
constexpr std::string_view kBackups = "backups are made and restored ";
constexpr std::string_view kAccess = "service access is granted and copies removed ";
constexpr std::string_view kPhones = "pairing and removing phones is done ";
constexpr std::string_view kFiles = "files open in their app ";
constexpr std::string_view kAlways = "\"always allow\" is set ";
constexpr std::string_view kMergeApproved = "a merge is approved ";
constexpr std::string_view kMerge = "agents are merged ";
constexpr std::string_view kTerminal = "commands are typed into the terminal ";
constexpr std::string_view kDownloads = "saving a picture to the computer's Downloads is done ";
constexpr std::string_view kLoad = "loading a snapshot is allowed ";
constexpr std::string_view kRaise = "raising the budget outside a petition is allowed ";

constexpr PolicyRow kRows[] = {
    // ---- Always refused ----
    {"service_install", PolicyRule::refuse, kService},
    {"service_uninstall", PolicyRule::refuse, kService},
    {"cloud_register", PolicyRule::refuse, kAddress},
    {"cloud_leave", PolicyRule::refuse, kAddress},
    {"connector_set", PolicyRule::refuse, kConnectors},
    {"connector_token", PolicyRule::refuse, kConnectors},
    {"connector_remove", PolicyRule::refuse, kConnectors},
    {"connector_sign_in", PolicyRule::refuse, kConnectors},
    {"connector_sign_out", PolicyRule::refuse, kConnectors},
    {"set_key", PolicyRule::refuse, kKeys},
    {"agent_key", PolicyRule::refuse, kKeys},
    {"account_sign_in", PolicyRule::refuse, kKeys},
    {"account_connect", PolicyRule::refuse, kKeys},
    {"account_connect_code", PolicyRule::refuse, kKeys},
    {"choose_backup_file", PolicyRule::refuse, kBackups},
    {"export_backup", PolicyRule::refuse, kBackups},
    {"read_backup", PolicyRule::refuse, kBackups},
    {"restore_backup", PolicyRule::refuse, kBackups},
    {"cloud_backup_enable", PolicyRule::refuse, kBackups},
    {"cloud_backup_disable", PolicyRule::refuse, kBackups},
    {"cloud_backup_restore", PolicyRule::refuse, kBackups},
    {"grant_service", PolicyRule::refuse, kAccess},
    {"purge_copies", PolicyRule::refuse, kAccess},
    {"pair_start", PolicyRule::refuse, kPhones},
    {"revoke_device", PolicyRule::refuse, kPhones},
    {"passkey_reset", PolicyRule::refuse, kPhones},
    {"open_file", PolicyRule::refuse, kFiles},
    {"merge_agents", PolicyRule::refuse, kMerge},
    {"terminal_run", PolicyRule::refuse, kTerminal},
    {"save_share", PolicyRule::refuse, kDownloads},
    {"load", PolicyRule::refuse, kLoad},
    {"raise_today", PolicyRule::refuse, kRaise},
    // ---- Decided by the request ----
    {"save_settings", PolicyRule::look_only_patch, kSettings},
    {"create_agent", PolicyRule::no_tools, kTools},
    {"update_agent", PolicyRule::no_tools, kTools},
    {"answer", PolicyRule::answer, kAlways},
    // ---- Allowed ----
    {"snapshot", PolicyRule::allow, ""},
    {"say", PolicyRule::allow, ""},
    {"attach", PolicyRule::allow, ""},
    {"attachments", PolicyRule::allow, ""},
    {"attachment_file", PolicyRule::allow, ""},
    {"workspace_file", PolicyRule::allow, ""},
    {"workspace_files", PolicyRule::allow, ""},
    {"build", PolicyRule::allow, ""},
    {"connector_log", PolicyRule::allow, ""},
    {"connector_presets", PolicyRule::allow, ""},
    {"make", PolicyRule::allow, ""},
    {"contribute", PolicyRule::allow, ""},
    {"withdraw", PolicyRule::allow, ""},
    {"choose_construction", PolicyRule::allow, ""},
    {"contribute_construction", PolicyRule::allow, ""},
    {"abandon_construction", PolicyRule::allow, ""},
    {"resume_paused", PolicyRule::allow, ""},
    {"queue_add", PolicyRule::allow, ""},
    {"queue", PolicyRule::allow, ""},
    {"queue_edit", PolicyRule::allow, ""},
    {"queue_cancel", PolicyRule::allow, ""},
    {"try_again", PolicyRule::allow, ""},
    {"alternatives", PolicyRule::allow, ""},
    {"use_alternative", PolicyRule::allow, ""},
    {"edit_message", PolicyRule::allow, ""},
    {"set_chat_model", PolicyRule::allow, ""},
    {"stop_task", PolicyRule::allow, ""},
    {"new_chat", PolicyRule::allow, ""},
    {"search", PolicyRule::allow, ""},
    {"revoke_service", PolicyRule::allow, ""},
    {"place_construction", PolicyRule::allow, ""},
    {"relocate", PolicyRule::allow, ""},
    {"place_cottage", PolicyRule::allow, ""},
    {"dismantle", PolicyRule::allow, ""},
    {"set_reserve", PolicyRule::allow, ""},
    {"place_existing", PolicyRule::allow, ""},
    {"cloud_backup_status", PolicyRule::allow, ""},
    {"cloud_backup_now", PolicyRule::allow, ""},
    {"dismiss_recovery", PolicyRule::allow, ""},
    {"dismiss_connect", PolicyRule::allow, ""},
    {"projects", PolicyRule::allow, ""},
    {"create_project", PolicyRule::allow, ""},
    {"project_conversations", PolicyRule::allow, ""},
    {"share_context", PolicyRule::allow, ""},
    {"context_shares", PolicyRule::allow, ""},
    {"revoke_context_share", PolicyRule::allow, ""},
    {"set_terrain_zones", PolicyRule::allow, ""},
    {"craft", PolicyRule::allow, ""},
    {"feed_flock", PolicyRule::allow, ""},
    {"flock_auto", PolicyRule::allow, ""},
    {"patch_plan", PolicyRule::allow, ""},
    {"festival", PolicyRule::allow, ""},
    {"end_festival", PolicyRule::allow, ""},
    {"outing", PolicyRule::allow, ""},
    {"charter", PolicyRule::allow, ""},
    {"new_landscape", PolicyRule::allow, ""},
    {"send_cart", PolicyRule::allow, ""},
    {"trading", PolicyRule::allow, ""},
    {"friend_code", PolicyRule::allow, ""},
    {"friend_code_new", PolicyRule::allow, ""},
    {"visit", PolicyRule::allow, ""},
    {"ask_to_visit", PolicyRule::allow, ""},
    {"visit_requests", PolicyRule::allow, ""},
    {"answer_social", PolicyRule::allow, ""},
    {"sign_guestbook", PolicyRule::allow, ""},
    {"guestbook", PolicyRule::allow, ""},
    {"friend_add", PolicyRule::allow, ""},
    {"village_share", PolicyRule::allow, ""},
    {"trade_link", PolicyRule::allow, ""},
    {"trade_from_link", PolicyRule::allow, ""},
    {"friend_remove", PolicyRule::allow, ""},
    {"trade_offer", PolicyRule::allow, ""},
    {"live_host", PolicyRule::allow, ""},
    {"live_visit", PolicyRule::allow, ""},
    {"share_construction", PolicyRule::allow, ""},
    {"trade_accept", PolicyRule::allow, ""},
    {"trade_answer", PolicyRule::allow, ""},
    {"growth", PolicyRule::allow, ""},
    {"chat", PolicyRule::allow, ""},
    {"notes", PolicyRule::allow, ""},
    {"set_notes", PolicyRule::allow, ""},
    {"archive", PolicyRule::allow, ""},
    {"new_session", PolicyRule::allow, ""},
    {"stop_all", PolicyRule::allow, ""},
    {"remove_agent", PolicyRule::allow, ""},
    {"merge_preview", PolicyRule::allow, ""},
    {"library", PolicyRule::allow, ""},
    {"found_vorlen", PolicyRule::allow, ""},
    {"rename_vorlen", PolicyRule::allow, ""},
    {"select_vorlen", PolicyRule::allow, ""},
    {"save", PolicyRule::allow, ""},
    {"saves", PolicyRule::allow, ""},
    {"terminal_log", PolicyRule::allow, ""},
    {"plans", PolicyRule::allow, ""},
    {"plan_add", PolicyRule::allow, ""},
    {"plan_approve", PolicyRule::allow, ""},
    {"plan_drop", PolicyRule::allow, ""},
    {"ledger", PolicyRule::allow, ""},
    {"account_connect_state", PolicyRule::allow, ""},
    {"service_status", PolicyRule::allow, ""},
    {"diagnostics", PolicyRule::allow, ""},
    {"devices", PolicyRule::allow, ""},
    {"allow_rules", PolicyRule::allow, ""},
    {"allow_rule_remove", PolicyRule::allow, ""},
    {"push_key", PolicyRule::allow, ""},
    {"push_subscribe", PolicyRule::allow, ""},
    {"push_unsubscribe", PolicyRule::allow, ""},
    {"push_test", PolicyRule::allow, ""},
};

// The rows by operation, for the decision's one look-up.
const std::array<const PolicyRow*, kOpCount>& rows_by_op() {
  static const std::array<const PolicyRow*, kOpCount> by_op = [] {
    std::array<const PolicyRow*, kOpCount> a{};
    for (const PolicyRow& row : kRows) {
      if (auto op = match_op_name(row.op)) a[static_cast<std::size_t>(*op)] = &row;
    }
    return a;
  }();
  return by_op;
}

std::string refusal(std::string_view reason, std::string_view op) {
  std::string text(reason);
  text += kMacOnlySuffix;
  if (op == "open_file") text += kOpenFileTail;
  return text;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer (no fraction or exponent) within the signed 64-bit range.
std::optional<std::int64_t> integer_id(const Json* j) {
  if (!j) return std::nullopt;
  if (j->is_number_unsigned()) {
    auto v = j->get<std::uint64_t>();
    if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (j->is_number_integer()) return j->get<std::int64_t>();
  return std::nullopt;
}

// The petition's kind; none when there is no such petition (the answer then
// fails on its own), an error when the store can't say.
Result<std::optional<std::string>> fetch_petition_kind(CoreState& state, std::int64_t id) {
  auto db = state.lock_db();
  auto p = db::petition_by_id(*db, id);
  if (!p) {
    if (db::is_no_rows(p.error())) return std::optional<std::string>();
    return std::move(p).error();
  }
  return std::optional<std::string>(p->kind);
}

PhoneVerdict refuse_with(std::string text) {
  return PhoneVerdict{PhoneVerdict::refuse, std::move(text), {}};
}

PhoneVerdict decide_answer(CoreState& state, const Rpc::Answer& a) {
  if (a.action == "always") return refuse_with(refusal(kAlways, "answer"));
  if (a.action != "approve") return {};
  auto read = fetch_petition_kind(state, a.petition_id);
  // A petition that can't be read now might read at the answer: a guarded
  // one would then pass without the step-up, so the phone is refused.
  if (!read) return refuse_with("the petition could not be read; try again");
  const std::optional<std::string>& kind = *read;
  if (!kind) return {};
  if (*kind == "merge") return refuse_with(refusal(kMergeApproved, "answer"));
  if (is_guarded_kind(*kind)) {
    return PhoneVerdict{PhoneVerdict::step_up, {}, AnswerRequest{a.petition_id, a.action, a.text}};
  }
  return {};
}

// The tools a request to create or change an agent gives; none for any other
// request.
const std::optional<std::vector<std::string>>* tools_of(const Rpc& request) {
  if (const auto* c = request.get_if<Rpc::CreateAgent>()) return &c->tools;
  if (const auto* u = request.get_if<Rpc::UpdateAgent>()) return &u->tools;
  return nullptr;
}

}  // namespace

std::span<const PolicyRow> phone_policy_table() { return kRows; }

std::optional<AnswerRequest> read_answer_request(const Json& request) {
  auto id = integer_id(member(request, "petition_id"));
  const Json* action = member(request, "action");
  if (!id || !action || !action->is_string()) return std::nullopt;
  AnswerRequest a;
  a.petition_id = *id;
  a.action = action->get<std::string>();
  const Json* text = member(request, "text");
  if (text && text->is_string()) a.text = text->get<std::string>();
  return a;
}

bool is_guarded_kind(std::string_view kind) {
  return kind == "budget" || kind == "sandbox" || kind == "web_after_read" ||
         kind == "connector_write";
}

bool patch_is_look_only(const SettingsPatch& patch) {
  // Every field the reader knows, so that a setting added to the patch later
  // is guarded until it is named here as look-only.
  bool look_only = true;
  std::apply(
      [&](const auto&... field) {
        ((look_only = look_only && (field.key == "theme" || field.key == "time_of_day" ||
                                    !(patch.*field.member).has_value())),
         ...);
      },
      rpc_read::RecordSpec<SettingsPatch>::fields);
  return look_only;
}

PhoneVerdict phone_request_policy(CoreState& state, const Rpc& request) {
  const PolicyRow* row = rows_by_op()[static_cast<std::size_t>(request.op())];
  std::string_view name = request.name();
  // Every operation has a row (the table's test); none would be a build of
  // the table that the test did not pass, and a phone is then refused.
  if (!row) return refuse_with(refusal("this is done ", name));
  switch (row->rule) {
    case PolicyRule::allow: return {};
    case PolicyRule::refuse: return refuse_with(refusal(row->reason, name));
    case PolicyRule::look_only_patch: {
      const auto* save = request.get_if<Rpc::SaveSettings>();
      if (save && patch_is_look_only(save->patch)) return {};
      return refuse_with(refusal(row->reason, name));
    }
    case PolicyRule::no_tools: {
      const auto* tools = tools_of(request);
      if (tools && !tools->has_value()) return {};
      return refuse_with(refusal(row->reason, name));
    }
    case PolicyRule::answer: {
      const auto* answer = request.get_if<Rpc::Answer>();
      if (!answer) return refuse_with(refusal(row->reason, name));
      return decide_answer(state, *answer);
    }
  }
  return {};
}

}  // namespace vorlen::phone
