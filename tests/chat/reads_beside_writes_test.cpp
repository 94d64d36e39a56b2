// The interface's reads run beside the writer: while an agent's long write
// holds the write connection, the snapshot, the chat, the projects and the
// other reading operations answer through the dispatcher without waiting
// for it, and show what was committed before them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/chat/install.h"
#include "core/db/sessions.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;

Result<Json> call(const std::shared_ptr<CoreState>& state, const std::string& request) {
  auto rpc = VORLEN_TRY(read_rpc_text(request));
  return dispatch_rpc(state, std::move(rpc));
}

TEST(ReadsBesideWrites, ReadingOperationsAnswerWhileALongWriteHoldsTheWriter) {
  chat::install_chat();
  testing_support::CoreFixture f(/*on_file=*/true);
  std::int64_t vorlen = f.found("Mill");
  std::int64_t mayor = f.number("SELECT id FROM agents WHERE slug='mayor'");
  std::int64_t session = [&] {
    auto db = f.state()->lock_db();
    return db::current_session(*db, mayor).value();
  }();
  f.exec(
      "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
      "VALUES(?, ?, 'user', 'human', 'committed before', '[]', 'now')",
      {session, mayor});
  // Whatever is due once (the project list's "General", the day's growth
  // record) is written before the writer comes.
  ASSERT_TRUE(call(f.state(), R"({"op":"projects"})").ok());
  ASSERT_TRUE(call(f.state(), R"({"op":"snapshot"})").ok());
  (void)vorlen;

  std::promise<void> holding;
  std::promise<void> reads_done;
  auto done = reads_done.get_future();
  std::thread writer([&] {
    auto db = f.state()->lock_db();
    auto tx = db::Transaction::begin(*db, true).value();
    (void)db->exec(
        "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
        "VALUES(" +
        std::to_string(session) + ", " + std::to_string(mayor) +
        ", 'assistant', 'text', 'not yet committed', '[]', 'now')");
    holding.set_value();
    EXPECT_EQ(done.wait_for(kPatience), std::future_status::ready)
        << "a read waited for the writer";
    (void)tx.commit();
  });
  holding.get_future().wait();

  const std::string agent = std::to_string(mayor);
  const std::vector<std::string> requests = {
      R"({"op":"snapshot"})",
      R"({"op":"chat","agent_id":)" + agent + "}",
      R"({"op":"projects"})",
      R"({"op":"notes","agent_id":)" + agent + "}",
      R"({"op":"archive","agent_id":)" + agent + R"(,"query":""})",
      R"({"op":"search","query":"committed"})",
      R"({"op":"library","query":""})",
      R"({"op":"ledger"})",
      R"({"op":"plans"})",
      R"({"op":"devices"})"};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    auto answered = std::async(std::launch::async, [&] { return call(f.state(), request); });
    ASSERT_EQ(answered.wait_for(kPatience), std::future_status::ready);
    auto r = answered.get();
    ASSERT_TRUE(r.ok()) << r.error().render();
    if (request.find("\"chat\"") != std::string::npos) {
      std::string text = json_text(*r);
      EXPECT_NE(text.find("committed before"), std::string::npos) << text;
      EXPECT_EQ(text.find("not yet committed"), std::string::npos) << text;
    }
  }
  reads_done.set_value();
  writer.join();
}

}  // namespace
}  // namespace vorlen::rpc
