// The Grant record, its stored form and the token reply reader; see grant.h.
#include "core/oauth/grant.h"

#include <limits>
#include <set>

#include "core/base/json_reader.h"
#include "seal/seal.h"

namespace vorlen::oauth {

namespace {

void wipe(std::optional<std::string>& s) {
  if (s) seal::wipe(*s);
}

// A JSON string, or none for null; anything else fails.
Result<std::optional<std::string>> opt_text(JsonReader& r) {
  auto kind = VORLEN_TRY(r.peek());
  if (kind == JsonKind::Null) {
    VORLEN_TRY(r.skip_value());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(VORLEN_TRY(r.read_string()));
}

Result<std::optional<std::int64_t>> opt_int(JsonReader& r) {
  Json v = VORLEN_TRY(r.read_value());
  if (v.is_null()) return std::optional<std::int64_t>();
  if (v.is_number_integer() && !v.is_number_unsigned())
    return std::optional<std::int64_t>(v.get<std::int64_t>());
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  }
  return Error("expires_at is not a whole number");
}

Result<Grant> read_grant(std::string_view text) {
  JsonReader r(text);
  VORLEN_TRY(r.begin_object());
  Grant g;
  std::set<std::string> seen;
  while (auto key = VORLEN_TRY(r.next_key())) {
    if (!seen.insert(*key).second) return Error("repeated key " + *key);
    if (*key == "provider") {
      auto p = VORLEN_TRY(opt_text(r));
      if (p) g.provider = std::move(*p);
    } else if (*key == "access_token") {
      g.access_token = VORLEN_TRY(opt_text(r));
    } else if (*key == "refresh_token") {
      g.refresh_token = VORLEN_TRY(opt_text(r));
    } else if (*key == "expires_at") {
      g.expires_at = VORLEN_TRY(opt_int(r));
    } else if (*key == "scopes") {
      if (VORLEN_TRY(r.peek()) == JsonKind::Null) {
        VORLEN_TRY(r.skip_value());
        continue;
      }
      VORLEN_TRY(r.begin_array());
      while (VORLEN_TRY(r.next_element())) g.scopes.push_back(VORLEN_TRY(r.read_string()));
    } else if (*key == "client_id") {
      g.client_id = VORLEN_TRY(opt_text(r));
    } else if (*key == "client_secret") {
      g.client_secret = VORLEN_TRY(opt_text(r));
    } else {
      VORLEN_TRY(r.skip_value());
    }
  }
  VORLEN_TRY(r.finish());
  return g;
}

std::optional<std::string> string_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Grant::~Grant() {
  wipe(access_token);
  wipe(refresh_token);
  wipe(client_secret);
}

std::string grant_to_text(const Grant& g) {
  // Written field by field so the keys keep the declaration order.
  std::string out = "{\"provider\":";
  append_json_string(out, g.provider);
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (!v) return;
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, *v);
  };
  text("access_token", g.access_token);
  text("refresh_token", g.refresh_token);
  if (g.expires_at) out += ",\"expires_at\":" + std::to_string(*g.expires_at);
  out += ",\"scopes\":[";
  for (std::size_t i = 0; i < g.scopes.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, g.scopes[i]);
  }
  out += ']';
  text("client_id", g.client_id);
  text("client_secret", g.client_secret);
  out += '}';
  return out;
}

std::optional<Grant> grant_from_text(std::string_view text) {
  auto g = read_grant(text);
  if (!g) return std::nullopt;
  return std::move(g).value();
}

Result<Grant> parse_token_reply(std::string_view provider, const Json& reply,
                                const std::vector<std::string>& requested, std::int64_t now) {
  Grant g;
  g.provider = std::string(provider);
  g.access_token = string_member(reply, "access_token");
  g.refresh_token = string_member(reply, "refresh_token");
  if (!g.has_token()) {
    auto why = string_member(reply, "error_description");
    if (!why) why = string_member(reply, "error");
    return Error("the sign-in didn't finish: " + why.value_or("no token came back"));
  }
  if (auto scope = string_member(reply, "scope")) {
    std::string piece;
    for (char c : *scope + " ") {
      if (c == ' ' || c == ',') {
        if (!piece.empty()) g.scopes.push_back(std::move(piece));
        piece.clear();
      } else {
        piece += c;
      }
    }
  } else {
    g.scopes = requested;
  }
  if (reply.is_object()) {
    auto it = reply.find("expires_in");
    if (it != reply.end() && it->is_number_integer()) {
      // An unsigned number above the signed range does not count; neither
      // does a sum past it.
      if (!it->is_number_unsigned() ||
          it->get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        std::int64_t in = it->is_number_unsigned()
                              ? static_cast<std::int64_t>(it->get<std::uint64_t>())
                              : it->get<std::int64_t>();
        std::int64_t at = 0;
        if (!__builtin_add_overflow(now, in, &at)) g.expires_at = at;
      }
    }
  }
  return g;
}

}  // namespace vorlen::oauth
