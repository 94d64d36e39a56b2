// The chat arms that are single store queries: notes and their read mark,
// the archive of past chats, search and the library; and the chat's own
// operations waiting for their component.
#include <gtest/gtest.h>

#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/sessions.h"
#include "core/rpc/dispatch.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

using testing_support::CoreFixture;
using testing_support::run;

TEST(ChatArms, NotesAreStoredTheirReadMarkEmptiedAndAnnounced) {
  CoreFixture f;
  std::int64_t v = f.found("Ashby");
  std::int64_t ada = f.agent(v, "ada");
  const std::string a = std::to_string(ada);
  f.exec("INSERT INTO kv(key, value) VALUES(?, 'connector:gmail')", {"notes_read:" + a});
  EXPECT_EQ(run(f, R"({"op":"notes","agent_id":)" + a + "}").value(),
            Json::parse(R"({"body":""})"));
  f.event_types();

  for (const char* body : {"buy flour\n", ""}) {
    EXPECT_EQ(
        run(f, R"({"op":"set_notes","agent_id":)" + a + R"(,"body":)" + Json(body).dump() + "}")
            .value(),
        Json::object());
    EXPECT_EQ(run(f, R"({"op":"notes","agent_id":)" + a + "}").value(), (Json{{"body", body}}));
    EXPECT_EQ(f.text("SELECT value FROM kv WHERE key=?", {"notes_read:" + a}), "");
    EXPECT_EQ(f.event_types(), std::vector<std::string>{"notes"});
  }
  // Notes for nobody are refused, and nothing is announced.
  auto none = run(f, R"({"op":"set_notes","agent_id":999,"body":"x"})");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(f.number("SELECT count(*) FROM notes WHERE agent_id=999"), 0);
  EXPECT_TRUE(f.event_types().empty());
}

TEST(ChatArms, ArchiveSearchAndLibrary) {
  CoreFixture f;
  std::int64_t v = f.found("Ashby");
  std::int64_t ada = f.agent(v, "ada");
  {
    auto db = f.state()->lock_db();
    std::int64_t s = db::current_session(*db, ada).value();
    ASSERT_TRUE(
        db::insert_message(*db, s, ada, "user", "human", std::nullopt, "plant the beans", {}).ok());
    ASSERT_TRUE(db::end_sessions(*db, ada, f.dir() / "attachments").ok());
    ASSERT_TRUE(
        db::insert_library_note(*db, v, "Beans", "how to plant beans", "garden", "ada").ok());
  }
  Json archive =
      run(f, R"({"op":"archive","agent_id":)" + std::to_string(ada) + R"(,"query":"beans"})")
          .value();
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0]["title"], "plant the beans");
  EXPECT_EQ(archive[0]["count"], 1);
  EXPECT_EQ(
      run(f, R"({"op":"archive","agent_id":)" + std::to_string(ada) + R"(,"query":"carrots"})")
          .value(),
      Json::array());

  Json hits = run(f, R"({"op":"search","query":"beans"})").value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["kind"], "message");
  EXPECT_EQ(hits[1]["kind"], "note");
  EXPECT_EQ(run(f, R"({"op":"search","query":"   "})").value(), Json::array());

  Json notes = run(f, R"({"op":"library","query":"beans"})").value();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Beans");
}

TEST(ChatArms, TheChatsOwnOperationsWaitForTheirComponent) {
  CoreFixture f;
  for (const char* request : {R"({"op":"chat","agent_id":1})", R"({"op":"try_again","agent_id":1})",
                              R"({"op":"new_chat","agent_id":1})",
                              R"({"op":"attach","agent_id":1,"name":"a","data":""})"}) {
    auto r = run(f, request);
    EXPECT_EQ(r.ok() ? "" : r.error().render(), kNotAvailable) << request;
  }
}

}  // namespace
}  // namespace vorlen::rpc
