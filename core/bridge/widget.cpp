// The widget record.
#include "core/bridge/widget.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/base/unicode.h"
#include "core/phone/device_view.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/rpc/snapshot_services.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::widget {
namespace {

Json money(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string clip_chars(const std::string& text, std::size_t n) {
  if (char_count(text) <= n) return text;
  return std::string(take_chars(text, n)) + " \u2026";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[32];
    if (nanos % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  return out + "+00:00";
}

Json widget_record(const Json& snapshot, double spent, double budget, const std::string& at) {
  Json current = member(snapshot, "current_vorlen");

  Json village = "Dunmir";
  Json vorlens = member(snapshot, "vorlens");
  if (vorlens.is_array()) {
    for (const Json& v : vorlens) {
      if (phone::strict_json_equal(member(v, "id"), current)) {
        village = member(v, "name");
        break;
      }
    }
  }

  std::vector<Json> agents = phone::widget_agent_entries(member(snapshot, "agents"), current);
  std::uint64_t working = 0;
  for (const Json& a : agents) {
    const Json& s = a["state"];
    if (s.is_string() && (s == "working" || s == "thinking")) ++working;
  }

  Json petitions = member(snapshot, "petitions");
  if (!petitions.is_array()) petitions = Json::array();
  Json first = nullptr;
  if (!petitions.empty()) {
    const Json& p = petitions[0];
    Json ask = member(p, "ask");
    first = Json::object();
    first["agent"] = member(p, "agent");
    first["kind"] = member(p, "kind");
    first["ask"] =
        clip_chars(ask.is_string() ? ask.get<std::string>() : std::string(), kPetitionAskChars);
  }

  Json r = Json::object();
  r["agents"] = agents;
  r["at"] = at;
  r["budget"] = money(budget);
  r["first_petition"] = first;
  double left = budget - spent;
  r["left"] = std::isfinite(left) ? Json(left > 0 ? left : 0.0) : Json(nullptr);
  r["petitions"] = static_cast<std::uint64_t>(petitions.size());
  r["spent"] = money(spent);
  r["village"] = village;
  r["working"] = working;
  return r;
}

bridge::HttpReply widget_status(const std::shared_ptr<CoreState>& state, bool local) {
  bridge::HttpReply reply;
  if (!local) {
    reply.status = 404;
    return reply;
  }
  Result<Json> snapshot = [&]() -> Result<Json> {
    auto request = read_rpc(Json{{"op", "snapshot"}});
    if (!request) return Error("bad request: " + request.error().message());
    return rpc::dispatch_rpc(state, request.take());
  }();
  if (!snapshot) {
    reply.status = 500;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = snapshot.error().render();
    return reply;
  }
  auto engine = rpc::snapshot_services();
  if (!engine) {
    reply.status = 500;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = engine.error().render();
    return reply;
  }
  auto [spent, budget] = engine->budget_today(*state);
  reply.status = 200;
  reply.content_type = "application/json";
  reply.cache_control = "no-store";
  reply.body = json_text(
      widget_record(*snapshot, spent, budget, rfc3339_utc(std::chrono::system_clock::now())));
  return reply;
}

}  // namespace vorlen::widget
