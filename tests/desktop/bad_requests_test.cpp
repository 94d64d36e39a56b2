// Requests as an attacker or a careless page sends them, through the
// program's own dispatcher with every service its start installs: wrong
// types and missing fields, ids of rows that do not exist, numbers past
// what a field holds, empty, long and odd texts, paths that climb out, and
// an agent that has left. Each answers its error and leaves every row of the
// database and every file of the data folder as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/sqlite.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/backup/program_run.h"
#include "tests/base/must.h"
#include "tests/base/temp_folder.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::must;
using namespace std::string_view_literals;

std::string cell(const db::Value& v) {
  struct Show {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const db::Blob& b) const {
      return "blob" + std::to_string(std::hash<std::string>{}(b.bytes));
    }
  };
  return std::visit(Show{}, v);
}

// A program started in this process on a fresh data folder, with a second
// agent at home and a settlement of another name holding an agent of its
// own.
class Attacked : public test_support::InProcess {
 public:
  Attacked() : InProcess(test_support::temp_folder("bad-requests")) { start(); }

  std::int64_t value(const std::string& sql) {
    auto db = state().lock_db();
    return must(db->query_value<std::int64_t>(sql));
  }

  // Every row of every table, and every file of the data folder with its
  // size: what a refused request must leave as it was.
  std::string picture() {
    std::string out;
    {
      auto db = state().lock_db();
      auto tables = must(db->query_all(
          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
          "AND name NOT LIKE '%fts%' ORDER BY name"));
      for (const db::Row& t : tables) {
        std::string name = must(t.get<std::string>(0));
        out += "## " + name + "\n";
        auto rows = db->query_all("SELECT * FROM \"" + name + "\"");
        if (!rows.ok()) continue;
        for (const db::Row& r : *rows) {
          for (std::size_t i = 0; i < r.size(); ++i) out += cell(r.at(i)) + "|";
          out += "\n";
        }
      }
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(paths().root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      std::string rel = p.lexically_relative(paths().root).string();
      if (rel.find("vorlen.sqlite") != std::string::npos) continue;
      out += rel;
      if (it->is_regular_file(ec)) out += " " + std::to_string(it->file_size(ec));
      out += "\n";
    }
    return out;
  }

  Result<Json> send(const std::string& text) { return call_text(text); }
};

// `{V}` the settlement shown, `{W}` another, `{M}` the Mayor, `{H}` a helper
// and `{LONG}` a text of 100,000 letters, put into a request's text.
std::string fill(std::string s, const std::map<std::string, std::string>& with) {
  for (const auto& [k, v] : with) {
    for (std::size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
  }
  return s;
}

struct Case {
  const char* request;
  std::string_view error;
};

// Sends each request and checks its error and that nothing changed.
void expect_refused(Attacked& p, const std::map<std::string, std::string>& ids,
                    std::span<const Case> cases) {
  for (const Case& c : cases) {
    std::string request = fill(c.request, ids);
    std::string shown = request.size() > 160 ? request.substr(0, 160) + "..." : request;
    std::string before = p.picture();
    auto r = p.send(request);
    std::string error = r.ok() ? "<ok: " + json_text(*r) + ">" : r.error().render();
    EXPECT_EQ(error.substr(0, 200), c.error.substr(0, 200)) << shown;
    EXPECT_EQ(p.picture(), before) << shown;
  }
}

// The settlement shown, a second one with its own Mayor, and a helper at
// home.
std::map<std::string, std::string> grow(Attacked& p) {
  std::int64_t home = p.value("SELECT MIN(id) FROM vorlens");
  std::int64_t mayor = p.value("SELECT MIN(id) FROM agents WHERE is_mayor=1");
  must(p.send(R"({"op":"create_agent","name":"Ada","role":"helper"})"));
  std::int64_t helper = p.value("SELECT MAX(id) FROM agents");
  must(p.send(R"({"op":"found_vorlen","name":"Elsewhere"})"));
  std::int64_t other = p.value("SELECT MAX(id) FROM vorlens");
  must(p.send(R"({"op":"select_vorlen","vorlen_id":)" + std::to_string(home) + "}"));
  // The helper's workspace and first chat, which its first use makes.
  must(p.send(R"({"op":"workspace_files","agent_id":)" + std::to_string(helper) + "}"));
  must(p.send(R"({"op":"attachments","agent_id":)" + std::to_string(helper) + "}"));
  return {{"{V}", std::to_string(home)},
          {"{W}", std::to_string(other)},
          {"{M}", std::to_string(mayor)},
          {"{H}", std::to_string(helper)},
          {"{LONG}", std::string(100'000, 'a')}};
}

TEST(BadRequests, EachIsRefusedAndChangesNothing) {
  Attacked p;
  auto ids = grow(p);
  const Case cases[] = {
      // What the reader refuses before any arm runs.
      {R"({"op":"build","kind":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"build"})", "missing field `kind`"},
      {R"({"op":"relocate","placement_id":9223372036854775808,"x":0,"z":0})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"place_construction","x":1e400,"z":0})",
       "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {R"({"op":"save_settings","patch":{"budget_reset_hour":-1}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"op":"save_settings","patch":5})",
       "invalid type: integer `5`, expected struct SettingsPatch"},
      // The village game: names it does not have, things not yet built,
      // ids of no placement, numbers out of every range.
      {R"({"op":"build","kind":""})", "there's no  to build"},
      {R"({"op":"build","kind":"quarry\u0000"})", R"(there's no quarry\0 to build)"},
      {R"({"op":"make","kind":"nope"})", "there's no nope to build"},
      {R"({"op":"contribute","landmark":"nope"})", "there's no landmark called nope"},
      {R"({"op":"contribute","landmark":"lighthouse","goods":{"hay":9223372036854775807}})",
       "the Lighthouse comes with the Town era"},
      {R"({"op":"withdraw","landmark":""})", "nothing has gone into that yet"},
      {R"({"op":"choose_construction","thing":"nope"})", "there's no nope to build"},
      {R"({"op":"contribute_construction"})", "there's no open project; choose one in the Shop"},
      {R"({"op":"place_construction","x":1e308,"z":0})", "choose something to build first"},
      {R"({"op":"relocate","placement_id":-1,"x":0,"z":0})", "there's nothing with that number on the map"},
      {R"({"op":"relocate","placement_id":9223372036854775807,"x":1e308,"z":1e308})",
       "there's nothing with that number on the map"},
      {R"({"op":"place_cottage","agent_id":-1,"x":5,"z":5})", "there's no such agent"},
      {R"({"op":"place_cottage","agent_id":{H},"x":1e308,"z":5})", "that's outside the village"},
      {R"({"op":"dismantle","placement_id":0})", "there's nothing with that number on the map"},
      {R"({"op":"place_existing","spots":[{"thing":"cottage","agent_id":-1,"x":0,"z":0}]})",
       "there's no unplaced cottage to put there"},
      {R"({"op":"craft","recipe":"nope"})", "there's no recipe for nope"},
      {R"({"op":"craft","recipe":"plank","times":-1})", "that's made at a Carpenter's Bench"},
      {R"({"op":"feed_flock","flock":"hens","times":9223372036854775807})",
       "that needs a Henhouse"},
      {R"({"op":"flock_auto","flock":"nope","on":true})", "there's no flock called nope"},
      {R"({"op":"patch_plan","crops":[""]})", "the Grain Patch has 3 spaces"},
      {R"({"op":"festival","id":"nope"})", "there's no festival called nope"},
      {R"({"op":"outing","boat":"nope"})", "go out in the rowing skiff or the coastal sailboat"},
      {R"({"op":"charter","vorlen_id":-1})", "there's no such village"},
      {R"({"op":"new_landscape","vorlen_id":9223372036854775807})", "no such dunmir"},
      {R"({"op":"plan_add","kind":"nope","what":"x"})", "plan a building or a cottage"},
      {R"({"op":"plan_approve","id":-1})", "no such plan"},
      {R"({"op":"plan_drop","id":9223372036854775807})", "no such plan"},
      // Carts and trades.
      {R"({"op":"send_cart","from":{V},"to":{V},"goods":{"hay":1}})",
       "a cart needs somewhere else to go"},
      {R"({"op":"send_cart","from":-1,"to":{W},"goods":{"hay":1}})", "there's no such dunmir"},
      {R"({"op":"send_cart","from":{V},"to":{W},"goods":{"hay":-1}})",
       "carts leave from a market square; Ostrivanne has none"},
      {R"({"op":"trade_link","give":{"hay":-1},"want":{"stone":9223372036854775807}})",
       "trading with friends opens with the Meeting Hall; finish it first"},
      {R"({"op":"trade_accept","id":-1})",
       "trading with friends opens with the Meeting Hall; finish it first"},
      {R"({"op":"trade_answer","id":-1,"action":"nope"})", "decline or cancel"},
      {R"({"op":"answer_social","what":"nope","id":-1,"approve":true})",
       "answer a visit or a note"},
      // Agents and settlements.
      {R"({"op":"create_agent","name":"","role":"helper"})", "give it a name"},
      {R"({"op":"create_agent","name":"\u202e\u200b","role":"helper"})", "give it a name"},
      {R"({"op":"create_agent","name":"{LONG}","role":"helper"})", "that name is too long"},
      {R"({"op":"create_agent","name":"ADA","role":"helper"})",
       "there is already a cottage called ada"},
      {R"({"op":"create_agent","name":"Bo","role":"helper","place":{"x":1e308,"z":0}})",
       "that's outside the village"},
      {R"({"op":"update_agent","agent_id":-1,"role":"x"})", "Query returned no rows"},
      {R"({"op":"remove_agent","agent_id":9223372036854775807})", "Query returned no rows"},
      {R"({"op":"remove_agent","agent_id":{M}})", "the Mayor stays"},
      {R"({"op":"merge_agents","keep_id":{H},"absorb_id":{H}})", "pick two different agents"},
      {R"({"op":"merge_agents","keep_id":{H},"absorb_id":{M}})", "the Mayor can't be merged"},
      {R"({"op":"merge_agents","keep_id":-1,"absorb_id":{H}})", "Query returned no rows"},
      {R"({"op":"rename_vorlen","vorlen_id":{V},"name":" \t"})", "a dunmir needs a name"},
      {R"({"op":"rename_vorlen","vorlen_id":{V},"name":"North\nMill"})",
       "a dunmir's name can't hold line breaks or control characters: North\\nMill"},
      {R"({"op":"found_vorlen","name":"\u001b[2JMill"})",
       "a dunmir's name can't hold line breaks or control characters: \\u{1b}[2JMill"},
      {R"({"op":"create_project","name":"Books\u2028Old"})",
       "a project's name can't hold line breaks or control characters: Books\\u{2028}Old"},
      {R"({"op":"select_vorlen","vorlen_id":-1})", "there's no such dunmir"},
      {R"({"op":"set_notes","agent_id":-1,"body":"x"})", "Query returned no rows"},
      {R"({"op":"agent_key","agent_id":{H},"provider":"nope","key":"k","check":false})",
       "an agent can have its own key for Anthropic or OpenAI"},
      {R"({"op":"terminal_run","agent_id":-1,"command":"ls"})", "Query returned no rows"},
      // Chats and the queue.
      {R"({"op":"say","agent_id":-1,"text":"hi"})", "that cottage is empty"},
      {R"({"op":"say","agent_id":{H},"text":" "})", "say something"},
      {R"({"op":"say","agent_id":{H},"text":"hi","session_id":-1})",
       "the chat this message was written in has ended"},
      {R"({"op":"queue_edit","id":-1,"text":"x"})",
       "only a message that hasn't started can be changed"},
      {R"({"op":"queue_edit","id":9223372036854775807,"before":-1})",
       "only a message that hasn't started can be changed"},
      {R"({"op":"queue_cancel","id":-1})", "only a message that hasn't started can be cancelled"},
      {R"({"op":"edit_message","agent_id":{H},"message_id":-1,"text":"x"})",
       "that message isn't in this chat"},
      {R"({"op":"try_again","agent_id":-1})", "there's no agent with id -1"},
      {R"({"op":"set_chat_model","agent_id":-1,"model":null})", "Query returned no rows"},
      {R"({"op":"new_chat","agent_id":{H},"project_id":-1})", "no project #-1"},
      // Files, attachments and saves.
      {R"({"op":"attach","agent_id":-1,"name":"a.txt","data":"aGk="})",
       "there's no agent with id -1"},
      {R"({"op":"attach","agent_id":{H},"name":"a.txt","data":"!!!notbase64"})",
       "that file didn't arrive whole"},
      {R"({"op":"attach","agent_id":{H},"name":"a.txt","data":"aGk=","key":"k1","offset":-1,"total":10})",
       "that piece lies outside its file"},
      {R"({"op":"attach","agent_id":{H},"name":"a.txt","data":"aGk=","key":"k2","offset":0,"total":-1})",
       "a file's size is a number of bytes"},
      {R"({"op":"attach","agent_id":{H},"name":"a.txt","data":"aGk=","key":"k3","offset":0,"total":9223372036854775807})",
       "that file is over 25 MB"},
      {R"({"op":"attach","agent_id":{H},"name":"a.txt","data":"aGk=","key":"k4","offset":20,"total":10})",
       "that piece lies outside its file"},
      {R"({"op":"attach","agent_id":{H},"name":"a.txt","data":"aGk=","key":"../../k5","offset":0,"total":10})",
       "a file's key holds only letters, digits, \"-\" and \"_\""},
      {R"({"op":"attachment_file","id":-1})", "Query returned no rows"},
      {R"({"op":"workspace_file","agent_id":{H},"path":"../../../etc/passwd"})",
       "no file called ../../../etc/passwd in its workspace"},
      {R"({"op":"workspace_file","agent_id":{H},"path":"/etc/passwd"})",
       "only files inside the agent's workspace can be fetched"},
      {R"({"op":"open_file","attachment_id":-1,"agent_id":null,"path":null})",
       "no such attachment"},
      {R"({"op":"save_share","name":"../x","ext":"../sh","data":"aGk="})",
       "only a PNG picture or an MP4 or WebM clip can be saved"},
      {R"({"op":"load","file":"../../x"})", "no such save"},
      {R"({"op":"load","file":"/etc/passwd"})", "no such save"},
      {R"({"op":"restore_backup","path":"/etc/passwd"})",
       "that isn't a Dunmir backup: no ZIP central directory found"},
      // Settings, keys, petitions, projects, phones and connectors.
      {R"({"op":"save_settings","patch":{"quiet_hours":"nope"}})",
       "quiet hours look like 22-7 (from 10pm to 7am)"},
      {R"({"op":"save_settings","patch":{"public_url":"\"\nevil = 1"}})",
       "the phone address must start with https:// (phones only install and notify over https)"},
      {R"({"op":"raise_today","amount":-1})",
       "today's allowance must be an amount of dollars, 0 or more"},
      {R"({"op":"set_key","provider":"nope","key":"k","check":false})",
       "keys are for anthropic or openai"},
      {R"({"op":"answer","petition_id":-1,"action":"approve","text":""})",
       "Query returned no rows"},
      {R"({"op":"create_project","name":" "})", "give the project a name"},
      {R"({"op":"project_conversations","project_id":-1})", "no project #-1"},
      {R"({"op":"share_context","from_project":-1,"to_project":-2,"items":[],"mode":"nope"})",
       "share a snapshot, or ongoing access"},
      {R"({"op":"revoke_context_share","id":-1})", "no such share"},
      {R"({"op":"push_subscribe","device_id":-1,"subscription":{}})",
       "subscription has no endpoint"},
      {R"({"op":"push_test","device_id":-1})", "no phone has notifications turned on"},
      {R"({"op":"connector_set","name":"github","base_url":"file:///etc/passwd"})",
       "a connector's address must be https"},
      {R"({"op":"connector_token","name":"nope","token":"t"})", "add nope first"},
      {R"({"op":"grant_service","connector":"nope"})", "no connector called nope"},
  };
  expect_refused(p, ids, cases);
}

// An agent that has left keeps its row; what adds to its chat, notes or
// cottage finds it, and must store nothing for it that no view shows again.
TEST(BadRequests, ARemovedAgentsOwnThingsStayGone) {
  Attacked p;
  auto ids = grow(p);
  must(p.send(fill(
      R"({"op":"remove_agent","agent_id":{H},"keep":{"notes":false,"files":false,"chats":false}})",
      ids)));
  const char* gone = "that agent has left the dunmir";
  const Case cases[] = {
      {R"({"op":"attach","agent_id":{H},"name":"a.txt","data":"aGk="})", gone},
      {R"({"op":"attachments","agent_id":{H}})", gone},
      {R"({"op":"place_cottage","agent_id":{H},"x":5,"z":5})", gone},
      {R"({"op":"try_again","agent_id":{H}})", gone},
      {R"({"op":"use_alternative","agent_id":{H},"alternative_id":1})", gone},
      {R"({"op":"edit_message","agent_id":{H},"message_id":1,"text":"x"})", gone},
      {R"({"op":"set_chat_model","agent_id":{H},"model":"rehearsal"})", gone},
      {R"({"op":"new_chat","agent_id":{H}})", gone},
      {R"({"op":"new_chat","agent_id":{H},"temporary":true})", gone},
      {R"({"op":"set_notes","agent_id":{H},"body":"x"})", gone},
      {R"({"op":"new_session","agent_id":{H}})", gone},
      // Those with texts of their own.
      {R"({"op":"say","agent_id":{H},"text":"hi"})", "that cottage is empty"},
      {R"({"op":"merge_agents","keep_id":{H},"absorb_id":{M}})",
       "one of them has already left the dunmir"},
  };
  expect_refused(p, ids, cases);
  // What the agent said and was told can still be read.
  EXPECT_TRUE(p.send(fill(R"({"op":"notes","agent_id":{H}})", ids)).ok());
}

// With every workshop built and goods in store, the game's own checks are
// reached: goods it has no name for, amounts below one and past what any
// store holds, counts past the integer range.
TEST(BadRequests, AGrownVillageRefusesGoodsAndCountsOutOfRange) {
  Attacked p;
  auto ids = grow(p);
  {
    auto db = p.state().lock_db();
    const std::string home = ids.at("{V}");
    for (const char* kind : {"carpenters_bench", "meeting_hall", "henhouse", "market_square",
                             "grain_patch", "rowing_skiff"}) {
      must(db->execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,1)", {home, kind}));
      must(
          db->execute("INSERT INTO placements(vorlen_id,thing,x,z,rot,status,created_at) "
                      "VALUES(?,?,1,2,0,'built','2025-01-01T00:00:00+00:00')",
                      {home, kind}));
    }
    for (const char* good : {"hay", "lumber", "stone", "plank", "coin"}) {
      must(
          db->execute("INSERT INTO stock(vorlen_id,resource,amount) VALUES(?,?,40)", {home, good}));
    }
  }
  const Case cases[] = {
      {R"({"op":"craft","recipe":"plank","times":9223372036854775807})",
       "the stores haven't enough for that"},
      {R"({"op":"feed_flock","flock":"hens","times":9223372036854775807})",
       "the stores haven't enough feed for that"},
      {R"({"op":"feed_flock","flock":"hens","times":-1})",
       "the stores haven't enough feed for that"},
      {R"({"op":"send_cart","from":{V},"to":{W},"goods":{"hay":-1}})", "load the cart first"},
      {R"({"op":"send_cart","from":{V},"to":{W},"goods":{"hay":0}})", "load the cart first"},
      {R"({"op":"send_cart","from":{V},"to":{W},"goods":{"hay":9223372036854775807}})",
       "a cart carries 20 goods at most"},
      {R"({"op":"send_cart","from":{V},"to":{W},"goods":{"gold":1}})", "a cart can't carry gold"},
      {R"({"op":"send_cart","from":{V},"to":{W},"goods":{"hay":41}})",
       "a cart carries 20 goods at most"},
      {R"({"op":"send_cart","from":{V},"to":9223372036854775807,"goods":{"hay":1}})",
       "there's no such dunmir"},
      {R"({"op":"trade_link","give":{"hay":-1},"want":{"stone":1}})",
       "say which goods, and how many"},
      {R"({"op":"trade_link","give":{"hay":1},"want":{"stone":9223372036854775807}})",
       "stone can't be traded like that"},
      {R"({"op":"trade_link","give":{"gold":1},"want":{"stone":1}})",
       "gold can't be traded like that"},
      {R"({"op":"trade_offer","to":"nobody","give":{"hay":-1},"want":{"stone":1}})",
       "say what you give"},
      {R"({"op":"make","kind":"bench","coins":true})", "the Bench can't be bought with coins"},
      {R"({"op":"patch_plan","crops":["nope","nope","nope"]})", "the Grain Patch can't grow nope"},
      {R"({"op":"patch_plan","crops":["grain","grain","grain","grain"]})",
       "the Grain Patch has 3 spaces"},
      {R"({"op":"place_construction","x":1e308,"z":0})", "choose something to build first"},
  };
  expect_refused(p, ids, cases);
}

// A value the page or a phone sent comes back in an error as one short line:
// a huge value cut to its first characters, line breaks and other control
// characters escaped, and the rest of the error still saying what was wrong.
struct EchoCase {
  const char* request;  // `{X}` is the value sent
  std::string_view names;
  bool whole = true;  // false where only the value's first word is repeated
};

void expect_short_echoes(Attacked& p, std::map<std::string, std::string> ids,
                         std::span<const EchoCase> cases) {
  // The second value holds, in a request's JSON, a line break, a control
  // byte, the start of a terminal colour and a line separator.
  for (const std::string& value :
       {"nope" + std::string(100'000, 'x'), std::string(R"(no\npe\u0001\u001b[31m\u2028end)")}) {
    ids["{X}"] = value;
    for (const EchoCase& c : cases) {
      auto r = p.send(fill(c.request, ids));
      const std::string shown = std::string(c.request) + " with " + value.substr(0, 20);
      ASSERT_FALSE(r.ok()) << shown;
      const std::string error = r.error().render();
      const std::string head = error.substr(0, 300);
      EXPECT_NE(error.find(c.names), std::string::npos) << shown << ": " << head;
      EXPECT_EQ(error.find(std::string(kEchoChars + 1, 'x')), std::string::npos)
          << shown << ": " << head;
      for (unsigned char b : error) {
        EXPECT_TRUE(b >= 0x20 && b != 0x7f) << shown << ": " << head;
        if (b < 0x20 || b == 0x7f) break;
      }
      EXPECT_EQ(error.find("\u2028"), std::string::npos) << shown << ": " << head;
      if (value.size() < 100 && c.whole) {
        // What was sent still shows, escaped.
        EXPECT_NE(error.find(R"(no\npe)"), std::string::npos) << shown << ": " << head;
      }
    }
  }
}

TEST(BadRequests, ErrorsRepeatASentValueAsOneShortLine) {
  Attacked p;
  auto ids = grow(p);
  for (const char* key : {"{P}", "{Q}"}) {
    must(p.send(R"({"op":"create_project","name":"Shared"})"));
    ids[key] = std::to_string(p.value("SELECT MAX(id) FROM projects"));
  }
  const EchoCase cases[] = {
      // What the reader refuses: an operation it has no name for, a text
      // where a number goes, a bad escape after a long string, a rule kind.
      {R"({"op":"{X}"})", "unknown variant `no"},
      {R"({"op":"relocate","placement_id":"{X}","x":0,"z":0})", "expected i64"},
      {R"({"op":"build","kind":"{X}\q"})", "invalid string"},
      {R"({"op":"allow_rule_remove","rule":{"kind":"{X}"}})", "expected `program` or `folder`"},
      // The village game.
      {R"({"op":"build","kind":"{X}"})", " to build"},
      {R"({"op":"make","kind":"{X}"})", " to build"},
      {R"({"op":"choose_construction","thing":"{X}"})", " to build"},
      {R"({"op":"contribute","landmark":"{X}"})", "there's no landmark called "},
      {R"({"op":"craft","recipe":"{X}"})", "there's no recipe for "},
      {R"({"op":"feed_flock","flock":"{X}"})", "there's no flock called "},
      {R"({"op":"flock_auto","flock":"{X}","on":true})", "there's no flock called "},
      {R"({"op":"patch_plan","crops":["{X}","{X}","{X}"]})", "the Grain Patch can't grow "},
      {R"({"op":"festival","id":"{X}"})", "there's no festival called "},
      {R"({"op":"place_existing","spots":[{"thing":"{X}","agent_id":null,"x":0,"z":0}]})",
       " to put there"},
      {R"({"op":"plan_add","kind":"building","what":"{X}"})", " in the catalog"},
      // Files and backups.
      {R"({"op":"workspace_file","agent_id":{H},"path":"{X}"})", " in its workspace"},
      {R"({"op":"open_file","attachment_id":null,"agent_id":{H},"path":"{X}"})",
       " in its workspace"},
      {R"({"op":"read_backup","path":"{X}"})", "can't open "},
      {R"({"op":"restore_backup","path":"{X}"})", "can't open "},
      // Accounts and connectors.
      {R"({"op":"account_sign_in","provider":"{X}"})", "there's no account sign-in for "},
      {R"({"op":"account_connect","provider":"{X}"})", " uses Settings → Accounts"},
      {R"({"op":"connector_token","name":"{X}","token":"t"})", " first"},
      {R"({"op":"connector_remove","name":"{X}"})", "no connector called "},
      {R"({"op":"connector_sign_in","name":"{X}"})", "Dunmir can't sign in to "},
      {R"({"op":"connector_sign_out","provider":"{X}"})", "no sign-in called "},
      {R"({"op":"grant_service","connector":"{X}"})", "no connector called "},
      // Chats and projects.
      {R"({"op":"say","agent_id":{H},"text":"@{X} hi"})", "nobody called @", false},
      {R"({"op":"share_context","from_project":{P},"to_project":{Q},"items":[{"kind":"{X}","id":1}],"mode":"snapshot"})",
       "; share a conversation, note or attachment"},
  };
  expect_short_echoes(p, ids, cases);
  // A short printable value reads exactly as it always has.
  auto r = p.send(R"({"op":"build","kind":"quarry \"b\" \\c"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), R"(there's no quarry "b" \c to build)");
}

// Goods are named by the keys of a map, reached once the village has the
// buildings that trade and carry them.
TEST(BadRequests, AGrownVillageRepeatsGoodsItHasNoNameForAsOneShortLine) {
  Attacked p;
  auto ids = grow(p);
  {
    auto db = p.state().lock_db();
    for (const char* kind : {"meeting_hall", "market_square"}) {
      must(db->execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,1)",
                       {ids.at("{V}"), kind}));
    }
  }
  const EchoCase cases[] = {
      {R"({"op":"send_cart","from":{V},"to":{W},"goods":{"{X}":1}})", "a cart can't carry "},
      {R"({"op":"trade_link","give":{"{X}":1},"want":{"stone":1}})", " can't be traded like that"},
      {R"({"op":"trade_offer","to":"nobody","give":{"{X}":1},"want":{"stone":1}})",
       " can't be traded"},
  };
  expect_short_echoes(p, ids, cases);
}

}  // namespace
}  // namespace vorlen
