// Token requests and the relayed sign-in; see exchange.h.
#include "core/oauth/exchange.h"

#include "core/base/json_reader.h"
#include "core/http/bounded.h"
#include "core/oauth/providers.h"
#include "core/oauth/token_cache.h"
#include "core/web/url.h"
#include "seal/seal.h"

namespace vorlen::oauth {

namespace {

constexpr std::string_view kNoAddress =
    "this computer needs its Dunmir address first (Settings → Phones)";

}  // namespace

Result<Json> read_outside_json(std::string_view text) {
  JsonReader reader(text);
  Json value = VORLEN_TRY(reader.read_value());
  VORLEN_TRY(reader.finish());
  return value;
}

Result<Json> token_request(const HttpClient& http, std::string_view token_url,
                           const FormFields& form) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(token_url);
  for (const auto& [name, value] : form) {
    if (!request.body.empty()) request.body += '&';
    request.body += web::form_encode(name) + "=" + web::form_encode(value);
  }
  request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("accept", "application/json");
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTokenRequestLimit);
  auto reply = send_bounded(http, request, kMaxTokenReply);
  seal::wipe(request.body);
  if (!reply) return Error("couldn't reach the sign-in service");
  if (reply->cut) return Error("the sign-in service answered oddly");
  auto json = read_outside_json(reply->body);
  seal::wipe(reply->body);
  if (!json) return Error("the sign-in service answered oddly");
  return json;
}

Result<Json> relayed_sign_in(const HttpClient& http, std::string_view provider,
                             std::string_view action, Json fields, const CloudCredentials& cloud) {
  if (!cloud || cloud->second.empty()) return Error(std::string(kNoAddress));
  auto key = build_values().service_key;
  if (!key) return Error("this build of Dunmir can't sign in through its service");

  seal::SecretKey reply_key = seal::new_seal_keypair();
  if (!fields.is_object()) fields = Json::object();
  fields["reply_key"] = seal::public_key_text(reply_key);
  fields["at"] = unix_now();
  std::string plain = compact_json(fields);
  fields.clear();
  auto sealed = seal::seal_box(*key, plain, std::string(provider) + ":" + std::string(action));
  seal::wipe(plain);
  if (!sealed) return Error(sealed.error());

  std::string base = cloud->first;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/v1/oauth/" + std::string(action);
  request.headers.emplace_back("authorization", "Bearer " + cloud->second);
  request.headers.emplace_back("content-type", "application/json");
  request.body = compact_json(Json{{"provider", provider}, {"sealed", sealed.value()}});
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayLimit);
  auto reply = send_bounded(http, request, kMaxTokenReply);
  if (!reply) return Error("couldn't reach Dunmir's service");

  Json answer = nullptr;
  if (!reply->cut) {
    if (auto parsed = read_outside_json(reply->body)) answer = std::move(parsed).value();
  }
  if (reply->status < 200 || reply->status > 299) {
    if (answer.is_object()) {
      if (auto it = answer.find("error"); it != answer.end() && it->is_string()) {
        return Error(it->get<std::string>());
      }
    }
    return Error("Dunmir's service refused the sign-in");
  }
  std::string box;
  if (answer.is_object()) {
    if (auto it = answer.find("sealed"); it != answer.end() && it->is_string())
      box = it->get<std::string>();
  }
  auto opened = seal::open_box(reply_key, box, std::string(provider) + ":answer");
  if (!opened) return Error(opened.error());
  auto value = read_outside_json(opened.value());
  seal::wipe(opened.value());
  return value;
}

}  // namespace vorlen::oauth
