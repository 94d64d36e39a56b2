// The connector call, the read and the approved write; see call.h.
#include "core/connectors/call.h"

#include "core/base/base64.h"
#include "core/base/json_reader.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/connectors/actions.h"
#include "core/connectors/catalog.h"
#include "core/connectors/requests.h"
#include "core/db/connectors.h"
#include "core/http/bounded.h"
#include "core/http/http.h"
#include "core/oauth/access_token.h"
#include "core/oauth/grant.h"
#include "core/oauth/providers.h"
#include "core/providers/writes_json.h"
#include "core/state/state.h"
#include "core/vault/vault.h"
#include "seal/seal.h"

namespace vorlen::connectors {

namespace {

std::string origin_of(const web::Url& u) {
  return u.scheme + "://" + u.host + ":" + std::to_string(u.port_or_default());
}

// A provider's sign-in token may go only to the connector's own service.
Status check_sign_in_target(std::string_view connector, const std::string& url) {
  auto t = find_connector_template(connector);
  auto target = web::parse_url(url);
  auto home = t ? web::parse_url(t->base_url) : std::nullopt;
  if (!target || !home || origin_of(*target) != origin_of(*home)) {
    return Error("the sign-in's token only goes to " +
                 (home ? home->host : std::string("its service")) + ", and " +
                 std::string(connector) +
                 " points elsewhere; set its address back in Settings → Connectors");
  }
  return ok_status();
}

Result<std::string> access_token(CoreState& state, std::string_view entry) {
  return oauth::connector_access_token(*state.http_client, state.paths.root, entry,
                                       state.cloud_credentials());
}

void add_basic(HttpRequest& r, std::string_view user, std::string_view password) {
  std::string pair = std::string(user) + ":" + std::string(password);
  r.headers.emplace_back("authorization", "Basic " + base64_encode(pair));
  seal::wipe(pair);
}

Result<std::optional<std::string>> lookup_address(CoreState& state, std::string_view connector) {
  auto db = state.lock_db();
  return db::connector_base_url(*db, connector);
}

std::string first_line(std::string_view ask) {
  std::size_t lf = ask.find('\n');
  if (lf == std::string_view::npos) return std::string(ask);
  std::string_view line = ask.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string detail_text(const OrderedJson& detail, const char* key) {
  if (!detail.is_object()) return {};
  auto it = detail.find(key);
  return it != detail.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<CallReply> connector_call(CoreState& state, std::string_view connector, HttpRequest request,
                                 bool write) {
  const auto& root = state.paths.root;
  auto tmpl = find_connector_template(connector);
  std::string entry = write ? write_token_name(connector) : std::string(connector);
  CallReply reply;
  auto stored = vault::vault_read(root, entry);
  if (stored) {
    auto grant = oauth::grant_from_text(*stored);
    if (grant && grant->has_token()) {
      reply.login = VORLEN_TRY(access_token(state, entry));
      request.headers.emplace_back("authorization", "Bearer " + reply.login);
    } else {
      reply.login = *stored;
      Auth::Kind kind = tmpl ? tmpl->auth.kind : Auth::Kind::bearer;
      if (kind == Auth::Kind::raw) {
        request.headers.emplace_back("authorization", reply.login);
      } else if (kind == Auth::Kind::basic) {
        std::size_t colon = reply.login.find(':');
        if (colon == std::string::npos) {
          return Error(std::string(connector) + "'s token should be saved as email:token");
        }
        add_basic(request, std::string_view(reply.login).substr(0, colon),
                  std::string_view(reply.login).substr(colon + 1));
      } else {
        request.headers.emplace_back("authorization", "Bearer " + reply.login);
      }
    }
    seal::wipe(*stored);
  } else if (connector_signed_in(root, connector, write) ||
             (!write && write_grant_covers_read(root, connector))) {
    auto provider = oauth::sign_in_provider_for(connector);
    bool use_write = write || !connector_signed_in(root, connector, false);
    VORLEN_TRY(check_sign_in_target(connector, request.url));
    reply.login =
        VORLEN_TRY(access_token(state, oauth::grant_vault_name(provider->name, use_write)));
    request.headers.emplace_back("authorization", "Bearer " + reply.login);
  } else {
    auto provider = oauth::sign_in_provider_for(connector);
    if (provider && vault::vault_has(root, oauth::grant_vault_name(provider->name, write))) {
      return Error("the sign-in doesn't include " + std::string(connector) +
                   "; the human signs in again and leaves it ticked");
    }
    return Error(std::string(connector) +
                 " has no token yet; the human adds it in Settings → Connectors");
  }
  bool has_accept = false;
  if (tmpl) {
    for (const auto& [name, value] : tmpl->headers) {
      has_accept = has_accept || name == "accept";
      request.headers.emplace_back(name, value);
    }
  }
  if (!write && !has_accept) request.headers.emplace_back("accept", std::string(kReadAccept));
  request.headers.emplace_back("user-agent", std::string(kUserAgent));
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
  auto sent = VORLEN_TRY(send_bounded(*state.http_client, std::move(request), kMaxReplyBytes));
  reply.status = sent.status;
  reply.body = std::move(sent.body);
  return reply;
}

ReadOutcome connector_read(CoreState& state, std::string_view connector, std::string_view path,
                           const Json& body, const CancelToken& cancel) {
  auto refuse = [](std::string text) { return ReadOutcome{std::move(text), true, false}; };
  auto address = lookup_address(state, connector);
  if (!address) return refuse(address.error().render());
  if (!*address) {
    std::string names;
    auto listed = [&] {
      auto db = state.lock_db();
      return db::list_connectors(*db);
    }();
    if (!listed) return refuse(listed.error().render());
    for (const auto& c : *listed) names += (names.empty() ? "" : ", ") + c.name;
    return refuse("no connector called " + echo_text(connector) +
                  "; connectors: " + (names.empty() ? std::string("none are set up yet") : names));
  }
  auto tmpl = find_connector_template(connector);
  if (trim(path) == "/" && tmpl) {
    return ReadOutcome{tmpl->title + " at " + **address + ". Try: " + tmpl->example, false, false};
  }
  auto url = connector_request_url(**address, path);
  if (!url) return refuse(url.error().render());
  HttpRequest request;
  request.url = std::move(*url);
  request.cancel = cancel;
  if (!body.is_null()) {
    if (auto ok = check_read_body(connector, path, body); !ok) return refuse(ok.error().render());
    request.method = "POST";
    request.body = compact_json(body);
    request.headers.emplace_back("content-type", "application/json");
  }
  auto reply = connector_call(state, connector, std::move(request), false);
  if (!reply) return refuse(reply.error().render());
  std::string text = hide_login(valid_utf8(reply->body), reply->login);
  seal::wipe(reply->login);
  ReadOutcome out;
  out.text = std::to_string(reply->status) + " " + std::string(connector) + "\n\n" +
             clip_chars(text, kReadChars);
  out.is_error = reply->status < 200 || reply->status > 299;
  out.answered = true;
  return out;
}

WriteResult send_approved_write(CoreState& state, const db::Petition& p) {
  const std::string connector = detail_text(p.detail, "connector");
  const std::string action = detail_text(p.detail, "action");
  auto attempt = [&]() -> Result<CallReply> {
    Json request_json = nullptr;
    if (p.detail.is_object()) {
      if (auto it = p.detail.find("request"); it != p.detail.end()) {
        // The stored detail was read as JSON, so its text reads back.
        request_json = Json::parse(it->dump(-1, ' ', false, Json::error_handler_t::replace));
      }
    }
    WriteRequest wr = VORLEN_TRY(write_request_from_json(request_json));
    auto stored = VORLEN_TRY(lookup_address(state, connector));
    if (!stored) return Error(connector + " isn't connected any more");
    std::string url = VORLEN_TRY(connector_request_url(*stored, wr.path));
    // The human approved the address the petition showed; a connector moved
    // since then would send the write somewhere they never saw.
    if (url != detail_text(p.detail, "url")) {
      return Error(connector + "'s address changed since the petition was filed; nothing was sent");
    }
    bool method_ok = !wr.method.empty();
    for (char c : wr.method) method_ok = method_ok && c >= 'A' && c <= 'Z';
    if (!method_ok) return Error("not an HTTP method: " + echo_text(wr.method));
    if (!connector_can_write(state.paths.root, connector)) {
      return Error(connector +
                   " has no write access yet; the human adds it in Settings → Connectors");
    }
    HttpRequest request;
    request.method = wr.method;
    request.url = std::move(url);
    request.body = compact_json(wr.body);
    request.headers.emplace_back("content-type", "application/json");
    return connector_call(state, connector, std::move(request), true);
  };
  auto reply = attempt();
  WriteResult out;
  long status = 0;
  if (reply) {
    status = reply->status;
    out.sent = true;
    out.text = std::to_string(reply->status) + "\n" +
               clip_chars(hide_login(valid_utf8(reply->body), reply->login), kWriteChars);
    seal::wipe(reply->login);
  } else if (http_request_sent(reply.error())) {
    // The write left this computer before the link failed: the service may
    // have made it, and an agent told "not sent" would make it twice.
    out.sent = true;
    out.text = "failed: " + reply.error().render() +
               "\nThe request had gone out, so the service may have made this write; check "
               "before asking again.";
  } else {
    out.text = "failed: " + reply.error().render();
  }
  auto db = state.lock_db();
  (void)db::log_connector_call(*db, connector, action, p.agent, status, first_line(p.ask));
  return out;
}

}  // namespace vorlen::connectors
