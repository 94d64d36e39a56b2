// The statements of paired phones and pairing codes; see devices.h.
//
// The redemption of a code and the registration of a passkey decide and
// write in one statement each, so two phones racing for one code or one
// window cannot both win. `insert_pair_code` and `device_by_token` run two
// statements and rely on the caller's database lock between them.
#include "core/db/devices.h"

#include <cstdio>

namespace vorlen::db {

namespace {

Result<Device> read_device(const Row& r, std::int64_t now) {
  Device d;
  d.id = VORLEN_TRY(r.get<std::int64_t>("id"));
  d.name = VORLEN_TRY(r.get<std::string>("name"));
  d.created_at = VORLEN_TRY(r.get<std::string>("created_at"));
  d.last_seen = VORLEN_TRY(r.get<std::optional<std::string>>("last_seen"));
  auto endpoint = VORLEN_TRY(r.get<std::optional<std::string>>("push_endpoint"));
  d.push = endpoint.has_value();
  auto passkey = VORLEN_TRY(r.get<std::optional<std::string>>("passkey_id"));
  d.passkey = passkey.has_value();
  auto until = VORLEN_TRY(r.get<std::optional<std::int64_t>>("passkey_setup_until"));
  d.passkey_setup = until && *until >= now;
  return d;
}

Result<PushSubscription> read_subscription(const Row& r) {
  PushSubscription s;
  s.id = VORLEN_TRY(r.get<std::int64_t>(0));
  s.push_endpoint = VORLEN_TRY(r.get<std::string>(1));
  s.push_p256dh = VORLEN_TRY(r.get<std::string>(2));
  s.push_auth = VORLEN_TRY(r.get<std::string>(3));
  return s;
}

Result<StoredPasskey> read_passkey(const Row& r) {
  StoredPasskey p;
  p.passkey_id = VORLEN_TRY(r.get<std::string>(0));
  p.passkey_key = VORLEN_TRY(r.get<std::string>(1));
  p.passkey_rp = VORLEN_TRY(r.get<std::string>(2));
  auto count = VORLEN_TRY(r.get<std::int64_t>(3));
  if (count < 0 || count > std::int64_t(UINT32_MAX)) {
    return Error("passkey_count out of range: " + std::to_string(count));
  }
  p.passkey_count = static_cast<std::uint32_t>(count);
  return p;
}

// Reads every row it can; a row that cannot be read is named on standard
// error and left out, so one damaged device keeps no other phone from its
// notifications or from the devices list.
template <class T, class Read>
std::vector<T> read_readable(const std::vector<Row>& rows, const char* what, Read read) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    auto v = read(r);
    if (v) {
      out.push_back(std::move(v).value());
      continue;
    }
    auto id = r.get<std::int64_t>(0);
    std::fprintf(stderr, "%s: skipped device %s: %s\n", what,
                 id ? std::to_string(*id).c_str() : "?", v.error().render().c_str());
  }
  return out;
}

}  // namespace

OrderedJson Device::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  j["created_at"] = created_at;
  j["last_seen"] = last_seen ? OrderedJson(*last_seen) : OrderedJson(nullptr);
  j["push"] = push;
  j["passkey"] = passkey;
  j["passkey_setup"] = passkey_setup;
  return j;
}

Result<Device> insert_device(Connection& c, std::string_view name, std::string_view token_hash,
                             bool open_passkey_setup, std::int64_t now) {
  std::optional<std::int64_t> until;
  if (open_passkey_setup) until = now + kPasskeySetupSeconds;
  std::string created = now_rfc3339();
  std::string seen = now_rfc3339();
  VORLEN_TRY(
      c.execute("INSERT INTO devices(name, token_hash, created_at, last_seen, passkey_setup_until) "
                "VALUES(?,?,?,?,?)",
                {name, token_hash, created, seen, until}));
  auto row = VORLEN_TRY(c.query_one("SELECT * FROM devices WHERE id=?", {c.last_insert_rowid()}));
  return read_device(row, now);
}

Result<std::optional<Device>> device_by_token(Connection& c, std::string_view token_hash,
                                              std::int64_t now) {
  auto row = VORLEN_TRY(
      c.query_opt("SELECT * FROM devices WHERE token_hash=? AND revoked_at IS NULL", {token_hash}));
  if (!row) return std::optional<Device>();
  Device d = VORLEN_TRY(read_device(*row, now));
  VORLEN_TRY(c.execute("UPDATE devices SET last_seen=? WHERE id=?", {now_rfc3339(), d.id}));
  return std::optional<Device>(std::move(d));
}

Result<std::optional<Device>> device_by_id(Connection& c, std::int64_t id, std::int64_t now) {
  auto row =
      VORLEN_TRY(c.query_opt("SELECT * FROM devices WHERE id=? AND revoked_at IS NULL", {id}));
  if (!row) return std::optional<Device>();
  return std::optional<Device>(VORLEN_TRY(read_device(*row, now)));
}

Result<std::vector<Device>> list_devices(Connection& c, std::int64_t now) {
  auto rows = VORLEN_TRY(c.query_all("SELECT * FROM devices WHERE revoked_at IS NULL ORDER BY id"));
  return read_readable<Device>(rows, "list_devices",
                               [now](const Row& r) { return read_device(r, now); });
}

Status revoke_device(Connection& c, std::int64_t id) {
  VORLEN_TRY(c.execute(
      "UPDATE devices SET revoked_at=?, push_endpoint=NULL, push_p256dh=NULL, push_auth=NULL,\n"
      "  passkey_id=NULL, passkey_key=NULL, passkey_rp=NULL, passkey_setup_until=NULL\n"
      "  WHERE id=? AND revoked_at IS NULL",
      {now_rfc3339(), id}));
  return ok_status();
}

Result<std::vector<PushSubscription>> push_subscriptions(Connection& c) {
  auto rows =
      VORLEN_TRY(c.query_all("SELECT id, push_endpoint, push_p256dh, push_auth FROM devices\n"
                             "  WHERE revoked_at IS NULL AND push_endpoint IS NOT NULL"));
  return read_readable<PushSubscription>(rows, "push_subscriptions", read_subscription);
}

Status set_device_push(Connection& c, std::int64_t id, const std::optional<PushKeys>& keys) {
  std::optional<std::string> endpoint, p256dh, auth;
  if (keys) {
    endpoint = keys->endpoint;
    p256dh = keys->p256dh;
    auth = keys->auth;
  }
  VORLEN_TRY(c.execute("UPDATE devices SET push_endpoint=?, push_p256dh=?, push_auth=? WHERE id=?",
                       {endpoint, p256dh, auth, id}));
  return ok_status();
}

Result<bool> clear_device_push(Connection& c, std::int64_t id, std::string_view endpoint) {
  return VORLEN_TRY(c.execute(
             "UPDATE devices SET push_endpoint=NULL, push_p256dh=NULL, push_auth=NULL "
             "WHERE id=? AND push_endpoint=?",
             {id, endpoint})) > 0;
}

Result<std::optional<StoredPasskey>> device_passkey(Connection& c, std::int64_t id) {
  auto row = VORLEN_TRY(
      c.query_opt("SELECT passkey_id, passkey_key, passkey_rp, passkey_count FROM devices\n"
                  "  WHERE id=? AND revoked_at IS NULL AND passkey_id IS NOT NULL",
                  {id}));
  if (!row) return std::optional<StoredPasskey>();
  return std::optional<StoredPasskey>(VORLEN_TRY(read_passkey(*row)));
}

Result<bool> save_device_passkey(Connection& c, std::int64_t id, const StoredPasskey& passkey,
                                 std::int64_t now) {
  auto changed = VORLEN_TRY(c.execute(
      "UPDATE devices SET passkey_id=?, passkey_key=?, passkey_rp=?, passkey_count=?, "
      "passkey_setup_until=NULL\n"
      "  WHERE id=? AND revoked_at IS NULL AND passkey_id IS NULL AND passkey_setup_until >= ?",
      {passkey.passkey_id, passkey.passkey_key, passkey.passkey_rp,
       std::int64_t(passkey.passkey_count), id, now}));
  return changed == 1;
}

Status set_passkey_count(Connection& c, std::int64_t id, std::uint32_t count) {
  VORLEN_TRY(c.execute("UPDATE devices SET passkey_count=? WHERE id=?", {std::int64_t(count), id}));
  return ok_status();
}

Result<bool> advance_passkey_count(Connection& c, std::int64_t id, std::string_view passkey_id,
                                   std::uint32_t from, std::uint32_t to) {
  auto changed = VORLEN_TRY(
      c.execute("UPDATE devices SET passkey_count=?\n"
                "  WHERE id=? AND revoked_at IS NULL AND passkey_id=? AND passkey_count=?",
                {std::int64_t(to), id, passkey_id, std::int64_t(from)}));
  return changed == 1;
}

Status reopen_passkey_setup(Connection& c, std::int64_t id, std::int64_t now) {
  VORLEN_TRY(c.execute(
      "UPDATE devices SET passkey_id=NULL, passkey_key=NULL, passkey_rp=NULL, passkey_count=0, "
      "passkey_setup_until=?\n"
      "  WHERE id=? AND revoked_at IS NULL",
      {now + kPasskeySetupSeconds, id}));
  return ok_status();
}

Status insert_pair_code(Connection& c, std::string_view code_hash, std::int64_t expires_at,
                        bool face_id, std::int64_t now) {
  VORLEN_TRY(c.execute("DELETE FROM pair_codes WHERE expires_at < ?", {now}));
  VORLEN_TRY(c.execute("INSERT INTO pair_codes(code_hash, expires_at, face_id) VALUES(?,?,?)",
                       {code_hash, expires_at, face_id}));
  return ok_status();
}

Result<std::optional<bool>> use_pair_code(Connection& c, std::string_view code_hash,
                                          std::int64_t now) {
  auto row = VORLEN_TRY(
      c.query_opt("UPDATE pair_codes SET used_at=? WHERE code_hash=? AND used_at IS NULL "
                  "AND expires_at >= ? RETURNING face_id",
                  {now_rfc3339(), code_hash, now}));
  if (!row) return std::optional<bool>();
  return std::optional<bool>(VORLEN_TRY(row->get<bool>(0)));
}

}  // namespace vorlen::db
