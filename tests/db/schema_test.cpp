// The schema of a new database: its tables with their columns in order, its
// indexes and triggers, the references and unique columns it enforces, and
// the library's full-text index kept in step by triggers.
#include "core/db/schema.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;

namespace {

std::string columns_of(Connection& c, const std::string& table) {
  std::string out;
  for (const Row& r :
       must(c.query_all("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}))) {
    if (!out.empty()) out += ",";
    out += must(r.get<std::string>(0));
  }
  return out;
}

std::set<std::string> names(Connection& c, const std::string& sql) {
  std::set<std::string> out;
  for (const Row& r : must(c.query_all(sql))) out.insert(must(r.get<std::string>(0)));
  return out;
}

// Every table of a new database, its columns in their stored order (declared
// ones first, then those the migrations append).
const std::vector<std::pair<std::string, std::string>> kTables = {
    {"vorlens", "id,name,x,z,created_at,seed"},
    {"agents",
     "id,vorlen_id,slug,role,prompt,model,temperature,effort,tools,plot,is_mayor,created_at,"
     "removed_at,merged,placed"},
    {"sessions", "id,agent_id,started_at,ended_at"},
    {"messages", "id,session_id,agent_id,role,kind,peer,text,blocks,created_at"},
    {"notes", "agent_id,body,updated_at"},
    {"library", "id,vorlen_id,title,body,tags,author,created_at"},
    {"library_fts", "title,body,tags"},
    {"petitions",
     "id,vorlen_id,agent_id,kind,ask,detail,status,reply,created_at,resolved_at,task_id,turn_id"},
    {"calls", "id,agent_id,vorlen_id,model,tokens_in,tokens_out,cost,ms,day,created_at"},
    {"roads", "a,b,uses"},
    {"traffic", "a,b,uses"},
    {"road_levels", "a,b,level"},
    {"stock", "vorlen_id,resource,amount"},
    {"buildings", "vorlen_id,kind,count"},
    {"landmark_progress", "vorlen_id,landmark,resource,amount"},
    {"finds", "vorlen_id,find,at"},
    {"connectors", "name,base_url,created_at"},
    {"plantings", "id,vorlen_id,kind,growth,planted_at"},
    {"trade_escrow", "offer_id,vorlen_id,goods,want"},
    {"trade_pending", "id,kind,vorlen_id,offer_id,paid,due,project,created_at"},
    {"trade_settled", "offer_id"},
    {"pending_says",
     "id,agent_id,text,created_at,origin,task_id,chain,read_mark,model,session_id,retry"},
    {"carts", "id,from_vorlen,to_vorlen,goods,left_at,arrives_at,delivered"},
    {"connector_log", "id,connector,action,agent,status,summary,at"},
    {"day_counts", "vorlen_id,day,turns,prompts,calls,tokens"},
    {"savings", "vorlen_id,day,saved"},
    {"growth_days", "vorlen_id,day,data"},
    {"kv", "key,value"},
    {"earnings", "id,session_id,after_message,goods,created_at"},
    {"earlier_sessions", "session_id,conversation_id"},
    {"carried_sessions", "session_id,into_session"},
    {"devices",
     "id,name,token_hash,created_at,last_seen,revoked_at,push_endpoint,push_p256dh,push_auth,"
     "passkey_id,passkey_key,passkey_rp,passkey_count,passkey_setup_until"},
    {"pair_codes", "code_hash,expires_at,used_at,face_id"},
    {"plans", "id,vorlen_id,kind,what,detail,note,by,status,waiting,created_at,done_at"},
    {"projects", "id,vorlen_id,name,instructions,created_at,archived_at"},
    {"conversations", "id,project_id,agent_id,session_id,title,model,temporary,created_at"},
    {"tasks",
     "id,vorlen_id,conversation_id,agent_id,origin,status,reference_model,created_at,finished_at"},
    {"turns",
     "id,task_id,agent_id,parent_turn_id,status,credited,boot,started_at,finished_at,resumed_by,"
     "ask_hash,answer_hash,ref_cost,actual_cost,cost_estimated"},
    {"milestones", "id,turn_id,label,weight,done_at"},
    {"rewards", "source_key,vorlen_id,resource,amount,turn_id,created_at"},
    {"reward_carry", "vorlen_id,resource,carry"},
    {"coin_awards",
     "id,vorlen_id,task_id,turn_id,coins,basis,status,saved,created_at,final_by,final_at"},
    {"paused_work",
     "id,agent_id,task_id,origin,text,chain,resumes,boot,created_at,session_id,handed"},
    {"road_prints", "from_id,to_id,print"},
    {"grants", "id,project_id,kind,value,boot,created_at"},
    {"construction", "vorlen_id,thing,placement_id,started_at,plan_id"},
    {"placements", "id,vorlen_id,thing,agent_id,x,z,rot,status,created_at"},
    {"reserves", "vorlen_id,resource,fixed,percent"},
    {"terrain_zones", "id,kind,x,z,r"},
    {"alternatives", "id,session_id,anchor,messages,created_at"},
    {"attachments", "id,conversation_id,agent_id,name,kind,path,size,text,created_at,ocr"},
    {"queue", "id,agent_id,text,position,status,answer,created_at,done_at"},
    {"context_shares", "id,from_project,to_project,mode,items,snapshot,created_at,revoked_at"},
    {"search_index", "name,upto"},
    {"messages_trigram", "text"},
    {"library_trigram", "title,body"},
    {"messages_words", "text"},
    {"library_words", "title,body"},
};

TEST(Schema, NewDatabaseHasExactlyTheTablesColumnsIndexesAndTriggers) {
  Connection c = fresh_db();
  ASSERT_EQ(kTables.size(), 58u);

  std::set<std::string> want;
  for (const auto& [table, columns] : kTables) {
    want.insert(table);
    EXPECT_EQ(columns_of(c, table), columns) << table;
  }
  // SQLite's own record of the AUTOINCREMENT keys (pending_says).
  want.insert("sqlite_sequence");
  // FTS5 keeps its own shadow tables beside the index.
  for (const char* index :
       {"library_fts", "messages_trigram", "library_trigram", "messages_words", "library_words"}) {
    for (const char* shadow : {"_data", "_idx", "_docsize", "_config"}) {
      // The search box's indexes keep no row lengths.
      if (std::string(shadow) == "_docsize" && std::string(index) != "library_fts") continue;
      want.insert(std::string(index) + shadow);
    }
  }
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type='table'"), want);

  // Indexes made by CREATE INDEX (SQLite's own for keys have no SQL).
  EXPECT_EQ(
      names(c, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
      (std::set<std::string>{"messages_session", "calls_day", "turns_task", "placements_vorlen",
                             "alternatives_at", "context_shares_to", "pending_says_agent",
                             "earlier_sessions_chat", "carried_sessions_into", "earnings_after"}));
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type='trigger'"),
            (std::set<std::string>{"library_ai",
                                   "library_ad",
                                   "messages_trigram_ai",
                                   "messages_trigram_ad",
                                   "messages_trigram_au",
                                   "library_trigram_ai",
                                   "library_trigram_ad",
                                   "library_trigram_au",
                                   "messages_words_ai",
                                   "messages_words_ad",
                                   "messages_words_au",
                                   "library_words_ai",
                                   "library_words_ad",
                                   "library_words_au",
                                   "sessions_gone",
                                   "earlier_sessions_gone",
                                   "carried_sessions_gone",
                                   "session_ids_given",
                                   "messages_gone",
                                   "messages_earnings_gone",
                                   "conversations_gone",
                                   "attachments_gone"}));
  EXPECT_EQ(must(c.query_value<std::string>("PRAGMA integrity_check")), "ok");
}

TEST(Schema, AddedColumnsCarryTheirDefaults) {
  Connection c = fresh_db();
  struct Case {
    const char* table;
    const char* column;
    const char* type;
    bool not_null;
    const char* dflt;  // as SQLite reports it; "" for none
  } cases[] = {
      {"vorlens", "seed", "INTEGER", true, "0"},
      {"agents", "merged", "TEXT", true, "'[]'"},
      {"agents", "placed", "INTEGER", true, "1"},
      {"trade_escrow", "want", "TEXT", true, "''"},
      {"turns", "ref_cost", "REAL", true, "0"},
      {"petitions", "task_id", "INTEGER", false, ""},
      {"pair_codes", "face_id", "INTEGER", true, "1"},
  };
  for (const Case& k : cases) {
    auto row = must(c.query_one(
        "SELECT type, \"notnull\", COALESCE(dflt_value,'') FROM pragma_table_info(?) WHERE name=?",
        {k.table, k.column}));
    EXPECT_EQ(must(row.get<std::string>(0)), k.type) << k.table << "." << k.column;
    EXPECT_EQ(must(row.get<bool>(1)), k.not_null) << k.table << "." << k.column;
    EXPECT_EQ(must(row.get<std::string>(2)), k.dflt) << k.table << "." << k.column;
  }
}

TEST(Schema, RunningTheBatchesAgainChangesNothing) {
  Connection c = fresh_db();
  std::string before = must(c.query_value<std::string>(
      "SELECT group_concat(type || name || COALESCE(sql,''), '|') FROM (SELECT * FROM "
      "sqlite_master ORDER BY name)"));
  must(create_schema(c));
  EXPECT_EQ(must(c.query_value<std::string>(
                "SELECT group_concat(type || name || COALESCE(sql,''), '|') FROM (SELECT * FROM "
                "sqlite_master ORDER BY name)")),
            before);
}

int extended_code(const Status& s) {
  if (s.ok()) return 0;
  auto code = sqlite_code(s.error());
  return code ? code->extended : -1;
}

Status run(Connection& c, const std::string& sql) {
  auto r = c.execute(sql);
  if (!r) return r.error();
  return ok_status();
}

TEST(Schema, ReferencesAndUniqueColumnsAreEnforced) {
  constexpr int kForeignKey = 787;  // SQLITE_CONSTRAINT_FOREIGNKEY
  constexpr int kUnique = 2067;     // SQLITE_CONSTRAINT_UNIQUE
  Connection c = fresh_db();
  must(run(c, "INSERT INTO vorlens(id,name,created_at) VALUES(1,'v','t')"));
  must(run(c,
           "INSERT INTO agents(id,vorlen_id,slug,role,prompt,model,tools,plot,created_at) "
           "VALUES(1,1,'a','r','p','m','[]',0,'t')"));
  must(run(c, "INSERT INTO sessions(id,agent_id,started_at) VALUES(1,1,'t')"));
  must(run(c,
           "INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,created_at) "
           "VALUES(1,1,'user','human','hi','[]','t')"));
  must(run(c, "INSERT INTO devices(name,token_hash,created_at) VALUES('p','h','t')"));
  must(run(c,
           "INSERT INTO conversations(project_id,agent_id,session_id,created_at) "
           "VALUES(1,1,1,'t')"));
  must(run(c,
           "INSERT INTO coin_awards(vorlen_id,task_id,turn_id,coins,basis,status,saved,"
           "created_at,final_by) VALUES(1,1,7,1,'b','pending',0,'t','t')"));

  struct Case {
    const char* sql;
    int code;
  } cases[] = {
      {"INSERT INTO agents(vorlen_id,slug,role,prompt,model,tools,plot,created_at) "
       "VALUES(99,'b','r','p','m','[]',1,'t')",
       kForeignKey},
      {"INSERT INTO sessions(agent_id,started_at) VALUES(99,'t')", kForeignKey},
      {"INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,created_at) "
       "VALUES(99,1,'user','human','hi','[]','t')",
       kForeignKey},
      {"DELETE FROM sessions WHERE id=1", kForeignKey},
      {"INSERT INTO devices(name,token_hash,created_at) VALUES('q','h','t')", kUnique},
      {"INSERT INTO conversations(project_id,agent_id,session_id,created_at) VALUES(2,1,1,'t')",
       kUnique},
      {"INSERT INTO coin_awards(vorlen_id,task_id,turn_id,coins,basis,status,saved,created_at,"
       "final_by) VALUES(1,2,7,1,'b','pending',0,'t','t')",
       kUnique},
      // Pairs are stored in the order given: (2, 1) is another road than (1, 2).
      {"INSERT INTO roads(a,b) VALUES(1,2)", 0},
      {"INSERT INTO roads(a,b) VALUES(2,1)", 0},
  };
  for (const Case& k : cases) EXPECT_EQ(extended_code(run(c, k.sql)), k.code) << k.sql;
}

TEST(Schema, LibraryRowsAreFoundByTheirTextsUntilDeleted) {
  Connection c = fresh_db();
  must(run(c,
           "INSERT INTO library(id,vorlen_id,title,body,tags,author,created_at) "
           "VALUES(5,1,'Harvest plan','Sow barley early','farming','mayor','t')"));
  const char* find = "SELECT count(*) FROM library_fts WHERE library_fts MATCH ?";
  for (const char* word : {"harvest", "barley", "farming"}) {
    EXPECT_EQ(must(c.query_value<std::int64_t>(find, {word})), 1) << word;
  }
  must(run(c, "DELETE FROM library WHERE id=5"));
  EXPECT_EQ(must(c.query_value<std::int64_t>(find, {"barley"})), 0);
}

}  // namespace
