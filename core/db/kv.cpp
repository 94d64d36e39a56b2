#include "core/db/kv.h"

#include <charconv>

#include "core/base/digest.h"
#include "core/base/hex.h"
#include "core/base/random.h"

namespace vorlen::db {

Result<std::optional<std::string>> kv_get(Connection& c, std::string_view key) {
  auto row = VORLEN_TRY(c.query_opt("SELECT value FROM kv WHERE key=?", {key}));
  if (!row) return std::optional<std::string>();
  return row->get<std::optional<std::string>>(0);
}

Status kv_set(Connection& c, std::string_view key, std::string_view value) {
  VORLEN_TRY(c.execute(
      "INSERT INTO kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      {key, value}));
  return ok_status();
}

Status kv_delete(Connection& c, std::string_view key) {
  VORLEN_TRY(c.execute("DELETE FROM kv WHERE key=?", {key}));
  return ok_status();
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the smallest value fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Result<std::int64_t> kv_get_int(Connection& c, std::string_view key) {
  auto text = VORLEN_TRY(kv_get(c, key));
  if (!text) return std::int64_t{0};
  return parse_decimal_i64(*text).value_or(0);
}

Status kv_set_int(Connection& c, std::string_view key, std::int64_t value) {
  return kv_set(c, key, std::to_string(value));
}

namespace {

std::string request_key_entry(const RequestKeys& kind, std::string_view key) {
  return std::string(kind.prefix) + std::string(key);
}

}  // namespace

std::string request_digest(std::initializer_list<std::string_view> fields) {
  std::string joined;
  for (std::string_view f : fields) {
    joined += std::to_string(f.size());
    joined += ':';
    joined += f;
  }
  return sha256_hex(joined);
}

Result<std::optional<std::int64_t>> request_key_get(Connection& c, const RequestKeys& kind,
                                                    std::string_view key, std::string_view digest) {
  auto value = VORLEN_TRY(kv_get(c, request_key_entry(kind, key)));
  if (!value) return std::optional<std::int64_t>();
  std::string_view entry(*value);
  std::size_t first = entry.find(' ');
  std::size_t second = first == std::string_view::npos ? first : entry.find(' ', first + 1);
  if (second != std::string_view::npos && entry.substr(second + 1) != digest) {
    return Error(std::string(kKeyReused));
  }
  return std::optional<std::int64_t>(parse_decimal_i64(entry.substr(0, first)).value_or(0));
}

Status request_key_keep(Connection& c, const RequestKeys& kind, std::string_view key,
                        std::int64_t id, std::int64_t now, std::string_view digest) {
  VORLEN_TRY(kv_set(c, request_key_entry(kind, key),
                    std::to_string(id) + " " + std::to_string(now) + " " + std::string(digest)));
  // Every key of the kind sorts from the prefix up to the prefix with its
  // last character raised by one.
  std::string end(kind.prefix);
  end.back() = static_cast<char>(end.back() + 1);
  VORLEN_TRY(
      c.execute("DELETE FROM kv WHERE key >= ? AND key < ? "
                "AND CAST(substr(value, instr(value, ' ') + 1) AS INTEGER) < ?",
                {kind.prefix, end, now - kind.days * 86'400}));
  return ok_status();
}

Status ensure_village_identity(Connection& c) {
  std::string identity = hex_lower(VORLEN_TRY(random_bytes(16)));
  VORLEN_TRY(c.execute(
      "INSERT INTO kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value "
      "WHERE typeof(kv.value)<>'text' OR length(kv.value)<>32 OR kv.value GLOB '*[^0-9a-f]*'",
      {kVillageIdentityKey, identity}));
  return ok_status();
}

Status request_key_drop(Connection& c, const RequestKeys& kind, std::string_view key) {
  return kv_delete(c, request_key_entry(kind, key));
}

Result<std::optional<std::int64_t>> request_key_made(Connection& c, const RequestKeys& kind,
                                                     std::string_view key) {
  auto value = VORLEN_TRY(kv_get(c, request_key_entry(kind, key)));
  if (!value) return std::optional<std::int64_t>();
  std::string_view entry(*value);
  return std::optional<std::int64_t>(
      parse_decimal_i64(entry.substr(0, entry.find(' '))).value_or(0));
}

Result<std::vector<std::string>> request_keys_kept(Connection& c, const RequestKeys& kind) {
  std::string end(kind.prefix);
  end.back() = static_cast<char>(end.back() + 1);
  auto rows =
      VORLEN_TRY(c.query_all("SELECT key FROM kv WHERE key >= ? AND key < ?", {kind.prefix, end}));
  std::vector<std::string> keys;
  for (const Row& r : rows) {
    std::string entry = VORLEN_TRY(r.get<std::string>(0));
    keys.push_back(entry.substr(kind.prefix.size()));
  }
  return keys;
}

}  // namespace vorlen::db
