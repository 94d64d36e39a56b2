// What a paired phone may do, tried on the real program through its bridge:
// every operation the phone policy refuses, sent as an object and as an
// array, is refused and changes nothing; an approval that needs Face ID
// needs it in both forms; the push operations act on the phone's own device
// whatever device the request names; and a client of another user of this
// computer, on loopback, is a stranger that must pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/attach/attach.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/db/petitions.h"
#include "core/db/sessions.h"
#include "core/db/sqlite.h"
#include "core/phone/policy.h"
#include "core/rpc/rpc.h"
#include "tests/base/need_program.h"
#include "tests/desktop/program_runner.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/ws_client.h"
#include "tests/passkey/authenticator.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::WsClient;

using vorlen::fakes::free_port;

// The program without a window on a data folder of its own, with the
// rehearsal starters; its home folder holds everything it may write.
struct Program {
  testing::TempFolder tmp;
  fs::path home = tmp.path() / "home";
  fs::path data = home / "Vorlen";
  fs::path outside = tmp.path() / "outside";  // a folder a phone must not reach
  std::uint16_t port = free_port();
  std::unique_ptr<test_support::Program> run;

  Program() {
    fs::create_directories(data);
    fs::create_directories(outside);
    std::ofstream(data / "settings.toml") << "[phone]\nport = " << port << "\n";
    run = std::make_unique<test_support::Program>(
        data, std::vector<std::string>{"HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                       "VORLEN_STARTERS=1"});
  }

  // The bridge's address once the program has printed it, or "".
  std::string address(std::chrono::seconds limit = 60s) { return run->first_line(limit); }
};

// Everything a refused request could have changed: every row of every table,
// and every file under the program's home folder but the database's own,
// whose pages move without any row changing.
std::string fingerprint(const Program& p) {
  std::ostringstream o;
  auto conn = db::Connection::open((p.data / "vorlen.sqlite").string(),
                                   {.read_only = true, .create = false});
  EXPECT_TRUE(conn.ok()) << conn.error().render();
  if (conn) {
    EXPECT_TRUE(conn->exec("PRAGMA busy_timeout=5000").ok());
    std::vector<std::string> tables;
    auto names = conn->prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (auto row = names->next()) {
      if (!*row) break;
      tables.push_back((*row)->get<std::string>(0).value());
    }
    for (const std::string& t : tables) {
      if (t.starts_with("sqlite_") || t.find("_fts") != std::string::npos) continue;
      o << "table " << t << "\n";
      auto rows = conn->prepare("SELECT * FROM \"" + t + "\"");
      EXPECT_TRUE(rows.ok()) << t;
      if (!rows) continue;
      while (auto row = rows->next()) {
        if (!*row) break;
        for (std::size_t i = 0; i < (*row)->size(); ++i) {
          std::visit(
              [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                  o << "null";
                } else if constexpr (std::is_same_v<V, db::Blob>) {
                  o << "blob" << v.bytes.size();
                } else {
                  o << v;
                }
              },
              (*row)->at(i));
          o << "|";
        }
        o << "\n";
      }
    }
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p.tmp.path(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    if (name.starts_with("vorlen.sqlite")) continue;
    o << fs::relative(e.path(), p.tmp.path()).string();
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      o << " " << sha256_hex(bytes.str());
    }
    o << "\n";
  }
  return o.str();
}

std::string err_of(const Json& frame) {
  return frame.contains("err") ? frame["err"].get<std::string>()
                               : "<answered " + frame.dump() + ">";
}

class PhoneRights : public ::testing::Test {
 protected:
  Program program;
  std::unique_ptr<WsClient> desk;
  std::int64_t next_id = 0;
  std::int64_t vorlen = 0;
  std::int64_t mayor = 0;
  std::int64_t helper = 0;

  void SetUp() override {
    std::string address = program.address();
    ASSERT_EQ(address, "http://127.0.0.1:" + std::to_string(program.port) + "/");
    desk = WsClient::connect(program.port);
    ASSERT_TRUE(desk);
    ASSERT_EQ(desk->read(), R"({"auth":"ok","local":true})");
    auto db = open_db();
    vorlen = *db.query_value<std::int64_t>("SELECT id FROM vorlens ORDER BY id LIMIT 1");
    mayor = *db.query_value<std::int64_t>("SELECT id FROM agents ORDER BY id LIMIT 1");
    helper = *db.query_value<std::int64_t>("SELECT id FROM agents ORDER BY id DESC LIMIT 1");
    ASSERT_NE(mayor, helper) << "the starters were not founded";
  }

  db::Connection open_db() {
    auto c = db::Connection::open((program.data / "vorlen.sqlite").string());
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c->exec("PRAGMA busy_timeout=5000").ok());
    return std::move(c).value();
  }

  // One request and its answer frame.
  Json call(WsClient& c, const Json& req) {
    std::int64_t id = ++next_id;
    EXPECT_TRUE(c.send_text(Json{{"id", id}, {"req", req}}.dump()));
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      auto text = c.read(30s);
      if (!text) break;
      Json f = Json::parse(*text);
      if (f.contains("id") && f["id"] == id) return f;  // events and pings pass by
    }
    ADD_FAILURE() << "no answer to " << req;
    return Json::object();
  }

  struct Phone {
    std::unique_ptr<WsClient> socket;
    std::int64_t device = 0;
  };

  // A phone paired through the computer's pairing code, as a connection
  // that comes through a relay.
  Phone pair(const std::string& name) {
    Json code = call(*desk, {{"op", "pair_start"}});
    EXPECT_TRUE(code.contains("ok")) << code;
    Phone p;
    p.socket = WsClient::connect(program.port, {{"X-Forwarded-For", "203.0.113.9"}});
    EXPECT_EQ(p.socket->read(), R"({"auth":"required","passcode":false})");
    p.socket->send_text(Json{{"auth", {{"pair", code["ok"]["code"]}, {"name", name}}}}.dump());
    Json ok = Json::parse(p.socket->read().value_or("{}"));
    EXPECT_EQ(ok["auth"], "ok") << ok;
    p.device = ok["device"]["id"].get<std::int64_t>();
    return p;
  }

  // Face ID set up on the phone with the app key `face` holds.
  void set_up_face(Phone& phone, const passkey::testing::Authenticator& face) {
    Json opts = call(*phone.socket, {{"op", "passkey_options"}, {"app", true}});
    ASSERT_TRUE(opts.contains("ok")) << opts;
    std::string ch = opts["ok"]["challenge"];
    Json reg = call(*phone.socket, {{"op", "passkey_register"},
                                    {"app_key",
                                     {{"public_key", base64url_encode(face.point)},
                                      {"challenge", ch},
                                      {"signature", face.app_signature("register", ch)}}}});
    ASSERT_TRUE(reg.contains("ok")) << reg;
  }

  std::int64_t petition(const std::string& kind, const std::string& ask = "may I?",
                        const OrderedJson& detail = OrderedJson::object()) {
    auto db = open_db();
    auto p = db::insert_petition(db, vorlen, mayor, kind, ask, detail);
    EXPECT_TRUE(p.ok()) << p.error().render();
    return p->id;
  }
};

// The refusal of a row of the policy's table.
std::string refusal_of(std::string_view op) {
  for (const phone::PolicyRow& row : phone::phone_policy_table()) {
    if (row.op != op) continue;
    std::string text = std::string(row.reason) + std::string(phone::kMacOnlySuffix);
    if (op == "open_file") text += phone::kOpenFileTail;
    return text;
  }
  return "<no row for " + std::string(op) + ">";
}

TEST_F(PhoneRights, EveryRefusedOperationIsRefusedInBothFormsAndChangesNothing) {
  Phone phone = pair("Pixel");
  Phone other = pair("Tablet");
  // Face ID set up on the phone, so that an approval lacks only the proof.
  passkey::testing::Authenticator face;
  ASSERT_NO_FATAL_FAILURE(set_up_face(phone, face));
  std::int64_t budget = petition("budget");
  std::int64_t sandbox = petition("sandbox");
  std::int64_t merge = petition("merge");

  const std::string exported = (program.outside / "export.dunmir").string();
  struct Case {
    Json req;          // the object form; the array form is made from it
    std::string want;  // the refusal; empty: the row's own
  };
  std::vector<Case> cases = {
      {{{"op", "service_install"}}, ""},
      {{{"op", "service_uninstall"}}, ""},
      {{{"op", "cloud_register"}, {"invite", "abc"}}, ""},
      {{{"op", "cloud_leave"}}, ""},
      {{{"op", "connector_set"}, {"name", "github"}, {"base_url", "http://127.0.0.1:9/"}}, ""},
      {{{"op", "connector_token"}, {"name", "github"}, {"token", "ghp_phone"}, {"write", true}},
       ""},
      {{{"op", "connector_remove"}, {"name", "github"}}, ""},
      {{{"op", "connector_sign_in"}, {"name", "github"}, {"write", true}}, ""},
      {{{"op", "connector_sign_out"}, {"provider", "google"}}, ""},
      {{{"op", "set_key"},
        {"provider", "anthropic"},
        {"key", "sk-ant-from-a-phone"},
        {"check", false}},
       ""},
      {{{"op", "agent_key"},
        {"agent_id", mayor},
        {"provider", "openai"},
        {"key", "sk-phone"},
        {"check", false}},
       ""},
      {{{"op", "account_sign_in"}, {"provider", "claude"}}, ""},
      {{{"op", "account_connect"}, {"provider", "chatgpt"}}, ""},
      {{{"op", "account_connect_code"}, {"provider", "claude"}, {"code", "c0de"}}, ""},
      {{{"op", "choose_backup_file"}}, ""},
      {{{"op", "export_backup"}, {"path", exported}}, ""},
      {{{"op", "read_backup"}, {"path", exported}}, ""},
      {{{"op", "restore_backup"}, {"path", exported}}, ""},
      {{{"op", "cloud_backup_enable"}}, ""},
      {{{"op", "cloud_backup_disable"}}, ""},
      {{{"op", "cloud_backup_restore"}, {"code", "AAAA-BBBB"}}, ""},
      {{{"op", "grant_service"}, {"connector", "github"}, {"project_id", nullptr}}, ""},
      {{{"op", "purge_copies"}, {"connector", "github"}}, ""},
      {{{"op", "pair_start"}}, ""},
      {{{"op", "revoke_device"}, {"device_id", other.device}}, ""},
      {{{"op", "passkey_reset"}, {"device_id", phone.device}}, ""},
      {{{"op", "open_file"},
        {"attachment_id", nullptr},
        {"agent_id", nullptr},
        {"path", "/etc/hostname"}},
       ""},
      {{{"op", "merge_agents"}, {"keep_id", mayor}, {"absorb_id", helper}, {"name", nullptr}}, ""},
      {{{"op", "terminal_run"},
        {"agent_id", mayor},
        {"command", "echo phone > phone-was-here.txt"}},
       ""},
      {{{"op", "save_share"}, {"name", "village"}, {"ext", "png"}, {"data", "iVBORw0KGgo="}}, ""},
      {{{"op", "load"}, {"file", "anything"}}, ""},
      {{{"op", "raise_today"}, {"amount", 50}}, ""},
      // Decided by the request: a patch beyond the look, in both of its own
      // forms; tools; answers that allow for good or approve a merge.
      {{{"op", "save_settings"},
        {"patch",
         {{"sandbox_mode", "off"}, {"openai_base_url", "http://elsewhere.example:8080/v1"}}}},
       ""},
      {{{"op", "save_settings"},
        {"patch",
         Json::parse(
             R"([null,null,null,777,"off",null,null,"http://elsewhere.example:8080/v1",null,null,null,null])")}},
       ""},
      {{{"op", "save_settings"},
        {"patch",
         Json::parse(R"([null,null,null,null,null,"ledger",null,null,null,null,null,true])")}},
       ""},
      {{{"op", "create_agent"}, {"name", "Spy"}, {"role", "reads"}, {"tools", {"shell"}}}, ""},
      {{{"op", "update_agent"}, {"agent_id", helper}, {"tools", {"shell", "web_fetch"}}}, ""},
      {{{"op", "answer"}, {"petition_id", budget}, {"action", "always"}, {"text", ""}}, ""},
      {{{"op", "answer"}, {"petition_id", merge}, {"action", "approve"}, {"text", ""}},
       "a merge is approved " + std::string(phone::kMacOnlySuffix)},
      {{{"op", "answer"}, {"petition_id", budget}, {"action", "approve"}, {"text", ""}},
       "confirm this with Face ID"},
      {{{"op", "answer"}, {"petition_id", sandbox}, {"action", "approve"}, {"text", "go"}},
       "confirm this with Face ID"},
  };

  // Every operation that the policy refuses by its name has a case.
  std::map<std::string, int> named;
  for (const Case& c : cases) ++named[c.req["op"].get<std::string>()];
  for (const phone::PolicyRow& row : phone::phone_policy_table()) {
    if (row.rule != phone::PolicyRule::allow) {
      EXPECT_TRUE(named.count(std::string(row.op))) << row.op;
    }
  }

  Json terminal_before = call(*desk, {{"op", "terminal_log"}})["ok"];
  std::string before = fingerprint(program);
  std::size_t sent = 0;
  for (const Case& c : cases) {
    std::string op = c.req["op"];
    std::string want = c.want.empty() ? refusal_of(op) : c.want;
    auto read = read_rpc(c.req);
    ASSERT_TRUE(read.ok()) << c.req << ": " << read.error().render();
    for (const Json& form : {c.req, rpc_array_json(*read)}) {
      EXPECT_EQ(err_of(call(*phone.socket, form)), want) << form;
      ++sent;
    }
  }
  EXPECT_EQ(sent, 2 * cases.size());
  // The phone is still paired and signed in, and nothing changed.
  EXPECT_EQ(call(*phone.socket, {{"op", "whoami"}})["ok"]["device"]["id"], phone.device);
  EXPECT_EQ(call(*desk, {{"op", "terminal_log"}})["ok"], terminal_before);
  EXPECT_EQ(fingerprint(program), before);
  EXPECT_FALSE(fs::exists(exported));

  // The proof goes with the object form: with it the same approval runs.
  Json with = {{"op", "answer"}, {"petition_id", budget}, {"action", "approve"}, {"text", ""}};
  Json o = call(
      *phone.socket,
      {{"op", "step_up_options"}, {"petition_id", budget}, {"action", "approve"}, {"text", ""}});
  ASSERT_TRUE(o.contains("ok")) << o;
  std::string challenge = o["ok"]["challenge"];
  with["step_up"] = {{"challenge", challenge},
                     {"signature", face.app_signature("approve", challenge)}};
  Json approved = call(*phone.socket, with);
  EXPECT_FALSE(approved.contains("err")) << approved;
}

// An approval from the phone, with Face ID, is checked as one from the
// computer: a web call or a write whose ask doesn't show what it would send
// sends nothing, and the agent hears the same from either.
TEST_F(PhoneRights, AnApprovalFromThePhoneSendsNothingItsAskDoesntShow) {
  Phone phone = pair("Pixel");
  passkey::testing::Authenticator face;
  ASSERT_NO_FATAL_FAILURE(set_up_face(phone, face));
  const std::string slack = "https://slack.example/chat.postMessage";
  struct Held {
    std::string kind, ask;
    OrderedJson detail;
    std::string told;  // after the petition's number
  };
  const Held held[] = {
      {"web_after_read", "MAYOR read from gmail and now wants to fetch: https://a.example/",
       {{"read", "gmail"}, {"tool", "web_fetch"}, {"value", "https://b.example/?mail=secret"}},
       " but nothing went out."},
      {"connector_write",
       "MAYOR post a message to a channel on slack: post\nPOST " + slack +
           "\n{\n  \"channel\": \"C1\",\n  \"text\": \"hi\"\n}",
       {{"action", "post"},
        {"connector", "slack"},
        {"request",
         {{"method", "POST"},
          {"path", "/chat.postMessage"},
          {"body", {{"channel", "C1"}, {"text", "the password is hunter2"}}}}},
        {"url", slack}},
       " but it wasn't sent."},
  };
  for (const Held& h : held) {
    for (const bool from_phone : {true, false}) {
      SCOPED_TRACE(h.kind + (from_phone ? " from the phone" : " from the computer"));
      const std::int64_t id = petition(h.kind, h.ask, h.detail);
      Json answer = {{"op", "answer"}, {"petition_id", id}, {"action", "approve"}, {"text", ""}};
      if (from_phone) {
        Json o = call(*phone.socket, {{"op", "step_up_options"},
                                      {"petition_id", id},
                                      {"action", "approve"},
                                      {"text", ""}});
        ASSERT_TRUE(o.contains("ok")) << o;
        std::string challenge = o["ok"]["challenge"];
        answer["step_up"] = {{"challenge", challenge},
                             {"signature", face.app_signature("approve", challenge)}};
      }
      Json answered = call(from_phone ? *phone.socket : *desk, answer);
      EXPECT_TRUE(answered.contains("ok")) << answered;
      // What the agent is told, kept for its chat or stored in it.
      const std::string told = "%The human approved petition #" + std::to_string(id) + h.told +
                               "\nfailed: nothing ran: the petition's ask doesn't say what it "
                               "would do%";
      std::int64_t found = 0;
      for (auto until = Clock::now() + 60s; found == 0 && Clock::now() < until;) {
        auto db = open_db();
        found = db.query_value<std::int64_t>(
                      "SELECT (SELECT COUNT(*) FROM messages WHERE agent_id=?1 AND text LIKE ?2) "
                      "+ (SELECT COUNT(*) FROM pending_says WHERE agent_id=?1 AND text LIKE ?2)",
                      {mayor, told})
                    .value_or(0);
        if (found == 0) std::this_thread::sleep_for(50ms);
      }
      EXPECT_GT(found, 0);
      EXPECT_EQ(open_db()
                    .query_value<std::string>("SELECT status FROM petitions WHERE id=?", {id})
                    .value_or(""),
                "approved");
    }
  }
  EXPECT_EQ(open_db().query_value<std::int64_t>("SELECT COUNT(*) FROM connector_log").value_or(-1),
            0);
}

// A patch that changes only the look is the phone's to send, in either form
// of the request and of the patch, and it is stored.
TEST_F(PhoneRights, ALookOnlyPatchRunsInEveryForm) {
  Phone phone = pair("Pixel");
  auto stored = [&] {
    std::ifstream in(program.data / "settings.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  struct Case {
    Json req;
    std::string line;  // the line the settings file then holds
  } cases[] = {
      {Json{{"op", "save_settings"}, {"patch", {{"theme", "dusk"}}}}, R"(theme = "dusk")"},
      {Json::parse(
           R"({"op":"save_settings","patch":[null,null,null,null,null,null,"night",null,null,null,null,null]})"),
       R"(time_of_day = "night")"},
      {Json::parse(R"(["save_settings",{"time_of_day":"dawn"}])"), R"(time_of_day = "dawn")"},
      {Json::parse(
           R"(["save_settings",[null,null,null,null,null,"paper",null,null,null,null,null,null]])"),
       R"(theme = "paper")"},
  };
  for (const Case& c : cases) {
    Json answer = call(*phone.socket, c.req);
    EXPECT_TRUE(answer.contains("ok")) << c.req << " " << answer;
    EXPECT_NE(stored().find(c.line), std::string::npos) << c.req << "\n" << stored();
  }
}

// The push operations put the phone's own device in place of any other,
// whichever form names it.
TEST_F(PhoneRights, PushOperationsActOnThePhonesOwnDevice) {
  Phone mine = pair("Pixel");
  Phone other = pair("Tablet");
  const Json apns = {{"apns", std::string(64, 'a')}};
  ASSERT_TRUE(
      call(*other.socket, {{"op", "push_subscribe"}, {"subscription", apns}}).contains("ok"));
  auto endpoint = [&](std::int64_t device) {
    auto db = open_db();
    auto v = db.query_value<std::string>(
        "SELECT coalesce(push_endpoint, '<none>') FROM devices WHERE id=?", {device});
    return v.ok() ? *v : "<" + v.error().render() + ">";
  };
  const std::string other_endpoint = endpoint(other.device);
  ASSERT_NE(other_endpoint, "<none>");

  const Json elsewhere = {{"apns", std::string(64, 'b')}};
  for (const Json& req : {Json{{"op", "push_unsubscribe"}, {"device_id", other.device}},
                          Json::array({"push_unsubscribe", other.device})}) {
    EXPECT_TRUE(call(*mine.socket, req).contains("ok")) << req;
    EXPECT_EQ(endpoint(other.device), other_endpoint) << req;
  }
  for (const Json& req :
       {Json{{"op", "push_subscribe"}, {"device_id", other.device}, {"subscription", elsewhere}},
        Json::array({"push_subscribe", other.device, elsewhere})}) {
    EXPECT_TRUE(call(*mine.socket, req).contains("ok")) << req;
    EXPECT_EQ(endpoint(other.device), other_endpoint) << req;
    EXPECT_EQ(endpoint(mine.device), "apns:" + std::string(64, 'b')) << req;
    ASSERT_TRUE(call(*mine.socket, {{"op", "push_unsubscribe"}}).contains("ok"));
  }
  // A test notice for the other phone goes to this one, which has none.
  for (const Json& req : {Json{{"op", "push_test"}, {"device_id", other.device}},
                          Json::array({"push_test", other.device})}) {
    EXPECT_EQ(err_of(call(*mine.socket, req)), "no phone has notifications turned on") << req;
  }
}

// A phone's messages are capped below the largest upload, so its page sends
// a file in pieces under the file's key: any file the program takes is
// stored, once, whichever piece is sent again. The whole form of a large
// file still meets the cap.
TEST_F(PhoneRights, APhoneSendsAnyFileTheProgramTakesInPieces) {
  Phone phone = pair("Pixel");
  constexpr std::int64_t kPiece = 1572864;
  const std::int64_t largest = static_cast<std::int64_t>(attach::kMaxUploadBytes);
  for (std::int64_t size : {std::int64_t{13'000'000}, largest}) {
    std::string file(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) >> 5);
    const std::string name = "scan-" + std::to_string(size) + ".bin";
    auto piece = [&](std::int64_t at, std::int64_t n) {
      return call(*phone.socket, {{"op", "attach"},
                                  {"agent_id", mayor},
                                  {"name", name},
                                  {"data", base64_encode(std::string_view(file).substr(at, n))},
                                  {"key", "phone-" + std::to_string(size)},
                                  {"offset", at},
                                  {"total", size}});
    };
    Json last;
    for (std::int64_t at = 0; at < size; at += kPiece) {
      last = piece(at, std::min(kPiece, size - at));
      ASSERT_TRUE(last.contains("ok")) << err_of(last);
      if (at + kPiece < size) {
        ASSERT_EQ(last["ok"]["received"], at + kPiece);
      }
    }
    ASSERT_TRUE(last["ok"].contains("id")) << last;
    // The last piece again (its answer lost) is the same attachment.
    EXPECT_EQ(piece(size - (size % kPiece ? size % kPiece : kPiece), kPiece)["ok"], last["ok"]);

    auto db = open_db();
    EXPECT_EQ(
        *db.query_value<std::int64_t>("SELECT count(*) FROM attachments WHERE name=?", {name}), 1);
    std::string path =
        *db.query_value<std::string>("SELECT path FROM attachments WHERE name=?", {name});
    std::ifstream in(db::attachment_file_path(program.data, path), std::ios::binary);
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(sha256_hex(stored.str()), sha256_hex(file)) << size;
  }

  // One byte over is refused before any of it is kept.
  Json over = call(*phone.socket, {{"op", "attach"},
                                   {"agent_id", mayor},
                                   {"name", "big.mov"},
                                   {"data", "QUFB"},
                                   {"key", "phone-over"},
                                   {"offset", 0},
                                   {"total", largest + 1}});
  EXPECT_EQ(err_of(over), "that file is over 25 MB");

  // The whole form of a 13 MB file is larger than a phone's message.
  std::string whole(13'000'000, 'w');
  phone.socket->send_text(Json{
      {"id", 99},
      {"req",
       {{"op", "attach"}, {"agent_id", mayor}, {"name", "w.bin"}, {"data", base64_encode(whole)}}}}
                              .dump());
  for (;;) {
    auto text = phone.socket->read(60s);
    if (!text) break;
    ASSERT_EQ(text->find(R"("id":99)"), std::string::npos) << "answered: " << text->substr(0, 200);
  }
  EXPECT_TRUE(phone.socket->ended());
}

// Loopback is every account's. A client that another user of this computer
// runs is a stranger: it must pair, and the widget is not its to read. The
// same client run as this program's user is the computer's own.
TEST_F(PhoneRights, AClientOfAnotherUserOnLoopbackMustPair) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  test_support::need_program("/usr/bin/setpriv", "util-linux");
  // The probe is copied where that user can run it.
  fs::path probe = program.tmp.path() / "ws_probe";
  fs::copy_file(VORLEN_WS_PROBE, probe);
  ::chmod(program.tmp.path().c_str(), 0755);
  ::chmod(probe.c_str(), 0755);
  auto run = [&](bool other_user, const std::string& what) {
    std::string cmd =
        other_user ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    cmd += probe.string() + " " + std::to_string(program.port) + " " + what + " 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (f && std::fgets(buf, sizeof buf, f)) out += buf;
    if (f) ::pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  EXPECT_EQ(run(true, "ws"), R"({"auth":"required","passcode":false})");
  EXPECT_EQ(run(true, "widget"), "404");
  EXPECT_EQ(run(false, "ws"), R"({"auth":"ok","local":true})");
  EXPECT_EQ(run(false, "widget"), "200");
}

}  // namespace
}  // namespace vorlen
