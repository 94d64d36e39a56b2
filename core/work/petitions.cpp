// Raising petitions and their phone notices; see petitions.h.
#include "core/work/petitions.h"

#include "core/agents/spare_threads.h"
#include "core/base/registered.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/pending_says.h"
#include "core/db/petitions.h"
#include "core/rpc/events.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::work {

namespace {

constexpr std::size_t kNoticeBodyChars = 170;

constinit Registered<PushSender> g_push_sender;

PushSender current_push_sender() { return g_push_sender.get(); }

constexpr std::string_view kUnderWay = "petition_under_way:";

std::string under_way_key(std::int64_t petition_id) {
  return std::string(kUnderWay) + std::to_string(petition_id);
}

// The text under `key` of an object detail; "a service" when it is missing
// or not a string.
std::string service_of(const OrderedJson& detail, std::string_view key) {
  if (detail.is_object()) {
    auto it = detail.find(std::string(key));
    if (it != detail.end() && it->is_string()) return it->get<std::string>();
  }
  return "a service";
}

}  // namespace

Json PhoneNotice::to_json() const {
  return Json{{"title", title}, {"body", body}, {"url", url}, {"tag", tag}, {"group", group}};
}

void set_push_sender(PushSender sender) { g_push_sender.set(std::move(sender)); }

std::string petition_notice_title(std::string_view kind, std::string_view who,
                                  const OrderedJson& detail) {
  std::string w(who);
  if (kind == "fault") return w + " hit a fault";
  if (kind == "budget") return "Budget reached: everyone has stopped";
  if (kind == "sandbox") return w + " wants to go beyond the sandbox";
  if (kind == "question") return "A question from " + w;
  if (kind == "objection") return w + " objects";
  if (kind == "new_agent") return w + " proposes a new cottage";
  if (kind == "web_after_read") {
    return w + " wants to go online after reading " + service_of(detail, "read");
  }
  if (kind == "connector_write") return w + " wants to write to " + service_of(detail, "connector");
  return w + " needs you";
}

PhoneNotice petition_notice(const db::Petition& p, std::optional<std::int64_t> task_id) {
  std::string who = p.agent ? to_upper(*p.agent) : std::string("The dunmir");
  PhoneNotice n;
  n.title = petition_notice_title(p.kind, who, p.detail);
  n.body = clip_chars(p.ask, kNoticeBodyChars);
  n.url = "/?panel=petitions";
  n.tag = "petition-" + std::to_string(p.id);
  n.group = task_id ? "task-" + std::to_string(*task_id) : "village-" + std::to_string(p.vorlen_id);
  return n;
}

void broadcast_petitions(CoreState& state) {
  Result<std::vector<db::Petition>> open = [&] {
    auto db = state.lock_db();
    return db::open_petitions(*db);
  }();
  if (!open) return;
  state.emit_event(rpc::petitions_event(*open));
}

void notify_phones(CoreState& state, const db::Petition& petition, unsigned local_hour) {
  Settings settings = current_settings(state);
  if (in_quiet_hours(settings.phone, local_hour)) return;

  std::vector<db::PushSubscription> devices;
  std::optional<std::int64_t> task_id;
  {
    auto db = state.lock_db();
    auto subs = db::push_subscriptions(*db);
    if (!subs || subs->empty()) return;
    devices = std::move(*subs);
  }
  {
    auto db = state.lock_db();
    auto task = petition_task_id(*db, petition.id);
    if (task) task_id = *task;
  }
  PhoneNotice notice = petition_notice(petition, task_id);

  PushSender sender = current_push_sender();
  if (!sender) return;
  std::function<void()> task = [keep = state.shared_from_this(), devices = std::move(devices),
                                notice = std::move(notice),
                                sender = std::move(sender)] { sender(keep, devices, notice); };
  // With no thread to spare the notice is dropped: the petition stands.
  (void)agents::run_on_spare_thread(task);
}

Result<db::Petition> raise_petition(CoreState& state, std::int64_t vorlen_id,
                                    std::optional<std::int64_t> agent_id, std::string_view kind,
                                    std::string_view ask, OrderedJson detail,
                                    const std::function<Status(db::Connection&)>& alongside) {
  db::Petition petition = VORLEN_TRY([&]() -> Result<db::Petition> {
    auto db = state.lock_db();
    if (!alongside) return db::insert_petition(*db, vorlen_id, agent_id, kind, ask, detail);
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    db::Petition stored =
        VORLEN_TRY(db::insert_petition(*db, vorlen_id, agent_id, kind, ask, detail));
    VORLEN_TRY(alongside(*db));
    VORLEN_TRY(tx.commit());
    return stored;
  }());

  if (agent_id) {
    std::optional<RunningTurn> running;
    {
      auto turns = state.running_turns.lock();
      auto it = turns->find(*agent_id);
      if (it != turns->end()) running = it->second;
    }
    if (running) {
      auto db = state.lock_db();
      VORLEN_TRY(db->execute("UPDATE petitions SET task_id=?, turn_id=? WHERE id=?",
                             {running->task_id, running->turn_id, petition.id}));
    }
  }

  broadcast_petitions(state);
  notify_phones(state, petition, static_cast<unsigned>(local_now().hour));
  return petition;
}

// ---- Answers whose action a stop cut ----

Result<bool> agent_lives(db::Connection& c, std::int64_t agent_id) {
  return VORLEN_TRY(c.query_value<std::int64_t>(
             "SELECT EXISTS(SELECT 1 FROM agents WHERE id=? AND removed_at IS NULL)",
             {agent_id})) != 0;
}

Result<std::optional<std::int64_t>> keep_told(db::Connection& c, const db::PendingSay& told) {
  if (!VORLEN_TRY(agent_lives(c, told.agent_id))) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(VORLEN_TRY(db::insert_pending_message(c, told)));
}

Status mark_under_way(db::Connection& c, std::int64_t petition_id, std::string_view boot,
                      const std::optional<std::string>& told) {
  std::string value(boot);
  if (told) value += "\n" + *told;
  return db::kv_set(c, under_way_key(petition_id), value);
}

Result<bool> clear_under_way(db::Connection& c, std::int64_t petition_id) {
  const std::string key = under_way_key(petition_id);
  if (!VORLEN_TRY(db::kv_get(c, key))) return false;
  VORLEN_TRY(db::kv_delete(c, key));
  return true;
}

std::string cut_action_text(const db::Petition& petition) {
  std::string text = "The human approved petition #" + std::to_string(petition.id) + " (\"" +
                     clip_chars(petition.ask, 120) +
                     "\"), but Dunmir stopped while it was being carried out, so whether it was "
                     "done is unknown.";
  if (petition.reply && !petition.reply->empty()) text += " Reason: " + *petition.reply;
  return text + " Check before doing it again.";
}

Result<std::size_t> tell_cut_actions(db::Connection& c, std::string_view live_boot) {
  std::string end(kUnderWay);
  end.back() = static_cast<char>(end.back() + 1);
  auto marks = VORLEN_TRY(
      c.query_all("SELECT key, value FROM kv WHERE key >= ? AND key < ?", {kUnderWay, end}));
  std::size_t told = 0;
  for (const db::Row& r : marks) {
    const std::string key = VORLEN_TRY(r.get<std::string>(0));
    const std::string value = VORLEN_TRY(r.get<std::optional<std::string>>(1)).value_or("");
    const std::size_t line = value.find('\n');
    // This run's own answer is still under way, and keeps its own text.
    if (!live_boot.empty() && std::string_view(value).substr(0, line) == live_boot) continue;
    auto id = db::parse_decimal_i64(std::string_view(key).substr(kUnderWay.size()));
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(c));
    // Only a settled petition is told: a mark that reads otherwise (none
    // of this program's) just goes.
    auto petition = id ? db::petition_by_id(c, *id) : Result<db::Petition>(Error("no petition"));
    if (petition && petition->status != "open" && petition->agent_id) {
      db::PendingSay row;
      row.agent_id = *petition->agent_id;
      row.text = line == std::string::npos ? cut_action_text(*petition) : value.substr(line + 1);
      row.origin = "system";
      row.task_id = VORLEN_TRY(petition_task_id(c, petition->id));
      if (VORLEN_TRY(keep_told(c, row))) ++told;
    }
    VORLEN_TRY(db::kv_delete(c, key));
    VORLEN_TRY(tx.commit());
  }
  return told;
}

}  // namespace vorlen::work
