// Writing to connectors: the tool's checks and the petition it files, the
// approved write as sent, logged and told to the agent, the writes approved
// at once (drafts, and services granted to the project in this run), and
// the writes that fail after approval.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/agents/states.h"
#include "core/connectors/call.h"
#include "core/db/petitions.h"
#include "core/work/grants.h"
#include "tests/connectors/connector_fixture.h"

namespace vorlen::connectors {
namespace {

using fakes::FakeRequest;
using testing_support::ConnectorFixture;
using tools::tool_error;
using tools::tool_text;
using tools::ToolOutput;

class ConnectorWrites : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    // The scribe's inbox, where approved writes report back.
    core().set_worker_body(
        [this](std::shared_ptr<CoreState>, std::int64_t, InboxReceiver inbox, CancelToken cancel) {
          while (true) {
            auto msg = inbox.recv(cancel);
            if (!msg.ok()) return;
            std::lock_guard l(m_);
            told_.push_back(msg.value().text);
            cv_.notify_all();
          }
        });
    core().start_agent_worker(scribe_);
    project_ = number("SELECT COALESCE(MAX(id), 0) FROM projects");
  }

  ToolOutput write(const std::string& connector, const std::string& action, const Json& params) {
    return call(scribe_, "connector_write",
                {{"connector", connector}, {"action", action}, {"params", params}});
  }
  std::int64_t last_petition() { return number("SELECT MAX(id) FROM petitions"); }
  std::string told() {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return !told_.empty(); });
    if (told_.empty()) return "<nothing>";
    std::string t = told_.front();
    told_.erase(told_.begin());
    return t;
  }
  std::string log_row() {
    return text(
        "SELECT connector || ' ' || action || ' ' || COALESCE(agent,'-') || ' ' || status || ' ' "
        "|| summary "
        "FROM connector_log ORDER BY id DESC LIMIT 1");
  }
  void grant_service(const std::string& connector, const std::string& boot) {
    std::int64_t project = agents_project();
    auto db = core().lock_db();
    ASSERT_TRUE(work::add_grant(*db, project, "service", connector, boot).ok());
  }
  std::int64_t agents_project() {
    auto p = agents::agent_project(core(), scribe_);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : 0;
  }
  // Waits for the auto-approval to log its write.
  void wait_logged(std::int64_t rows) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number("SELECT COUNT(*) FROM connector_log") < rows &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> told_;
  std::int64_t project_ = 0;
};

TEST_F(ConnectorWrites, TheToolRefusesWhatItCannotFile) {
  connector("github");
  connector("jira", "https://ann.atlassian.example/rest/api/3");
  struct Case {
    std::string connector, action;
    Json params;
    ToolOutput out;
  };
  const Case cases[] = {
      {"", "comment", Json::object(), tool_error("no connector called ")},
      {"github", "merge", Json::object(),
       tool_error("no action called merge; github can: comment, open_issue")},
      {"jira", "x", Json::object(), tool_error("no action called x; jira has no write actions")},
      {"github", "comment", Json::object(),
       tool_error(
           "github has no write access yet; ask the human to add it in Settings → Connectors")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(write(c.connector, c.action, c.params), c.out) << c.connector;
  secret("github.write", "ghp_write_0123456789");
  EXPECT_EQ(
      write("github", "comment", {{"repo", "octo/hello"}, {"body", "x"}, {"number", 0}}).is_error,
      true);
  EXPECT_EQ(
      write("github", "comment", {{"repo", "octo/hello"}, {"body", ""}}),
      tool_error(
          "comment needs number. github comment takes: repo (owner/name), number (issue or pull "
          "request number), body (the comment, in Markdown)"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM petitions"), 1);  // only the number 0, which is present
}

TEST_F(ConnectorWrites, AHeldWriteIsFiledThenSentLoggedAndToldOnApproval) {
  connector("github");
  secret("github.write", "ghp_write_0123456789");
  ToolOutput out =
      write("github", "comment", {{"repo", "octo/hello"}, {"number", "7"}, {"body", "Looks good"}});
  std::int64_t id = last_petition();
  EXPECT_EQ(
      out,
      tool_error(
          "Petition #" + std::to_string(id) +
          " asks the human to approve this github comment. Nothing is sent until they do; the "
          "result will arrive as a new message. Carry on with something else or end your turn."));
  const std::string url = origin("github-api") + "/repos/octo/hello/issues/7/comments";
  EXPECT_EQ(text("SELECT ask FROM petitions WHERE id=?", {id}),
            "SCRIBE comment on an issue or pull request on github: comment\nPOST " + url +
                "\n{\n  \"body\": \"Looks good\"\n}");
  EXPECT_EQ(
      text("SELECT detail FROM petitions WHERE id=?", {id}),
      R"({"action":"comment","connector":"github","request":{"body":{"body":"Looks good"},"method":"POST",)"
      R"("path":"/repos/octo/hello/issues/7/comments"},"url":")" +
          url + R"("})");
  EXPECT_EQ(fake("github-api").request_count(), 0u);

  ASSERT_TRUE(petitions::answer_petition(state(), id, "approve", "").ok());
  auto sent = fake("github-api").requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/repos/octo/hello/issues/7/comments");
  EXPECT_EQ(sent[0].body, R"({"body":"Looks good"})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer ghp_write_0123456789");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(sent[0].header("user-agent"), std::string(kUserAgent));
  EXPECT_EQ(
      log_row(),
      "github comment scribe 201 SCRIBE comment on an issue or pull request on github: comment");
  EXPECT_EQ(
      told(),
      "The human approved petition #" + std::to_string(id) +
          " and it was "
          "sent.\n201\n{\"id\":1,\"html_url\":\"https://github.test/octo/hello/issues/7#c1\"}");
}

TEST_F(ConnectorWrites, AGmailDraftGoesAtOnce) {
  connector("gmail");
  secret("gmail.write", "pasted-gmail-write");
  ToolOutput out =
      write("gmail", "draft", {{"to", "ann@example.com"}, {"subject", "Hi"}, {"body", "Hello"}});
  EXPECT_EQ(
      out,
      tool_text(
          "Sending this gmail draft under drafts save without asking; the result will arrive as "
          "a new message."));
  wait_logged(1);
  std::int64_t id = last_petition();
  EXPECT_EQ(text("SELECT status FROM petitions WHERE id=?", {id}), "approved");
  Json detail = Json::parse(text("SELECT detail FROM petitions WHERE id=?", {id}));
  EXPECT_EQ(detail["authorized_by"], "drafts save without asking");
  ASSERT_EQ(fake("gmail-api").request_count(), 1u);
  EXPECT_EQ(fake("gmail-api").requests()[0].path, "/gmail/v1/users/me/drafts");
  EXPECT_EQ(told(), "The human approved petition #" + std::to_string(id) +
                        " and it was sent.\n200\n{\"id\":\"d1\",\"message\":{\"id\":\"m2\"}}");
}

TEST_F(ConnectorWrites, AServiceGrantOfThisRunSendsAtOnceOneOfAnEarlierRunWaits) {
  connector("slack");
  secret("slack.write", "xoxp-slack-write-token");
  grant_service("slack", "an-earlier-run");
  ToolOutput held = write("slack", "post", {{"channel", "C0123456"}, {"text", "hi"}});
  EXPECT_TRUE(held.is_error);
  EXPECT_EQ(text("SELECT status FROM petitions WHERE id=?", {last_petition()}), "open");

  grant_service("slack", core().boot_id);
  ToolOutput now = write("slack", "post", {{"channel", "C0123456"}, {"text", "hi"}});
  EXPECT_EQ(
      now,
      tool_text("Sending this slack post under the project's authorization for this service; the "
                "result will arrive as a new message."));
  wait_logged(1);
  ASSERT_EQ(fake("slack").request_count(), 1u);
  EXPECT_EQ(fake("slack").requests()[0].path, "/api/chat.postMessage");
  EXPECT_EQ(fake("slack").requests()[0].body, R"({"channel":"C0123456","text":"hi"})");
  EXPECT_EQ(log_row(), "slack post scribe 200 SCRIBE post a message to a channel on slack: post");
}

TEST_F(ConnectorWrites, FailedWritesAreToldAsNotSentAndLoggedWithStatusZero) {
  // Nothing listens at the slack connector's address.
  connector("slack", fakes::unreachable_url(true));
  secret("slack.write", "xoxp-slack-write-token");
  write("slack", "post", {{"channel", "C1"}, {"text", "a"}});
  std::int64_t dropped = last_petition();
  ASSERT_TRUE(petitions::answer_petition(state(), dropped, "approve", "").ok());
  std::string t = told();
  EXPECT_TRUE(t.starts_with("The human approved petition #" + std::to_string(dropped) +
                            " but it wasn't sent.\nfailed: "))
      << t;
  EXPECT_EQ(log_row(), "slack post scribe 0 SCRIBE post a message to a channel on slack: post");

  // The address moved after the petition was filed: nothing goes anywhere.
  write("slack", "post", {{"channel", "C1"}, {"text", "b"}});
  std::int64_t moved = last_petition();
  connector("slack");
  ASSERT_TRUE(petitions::answer_petition(state(), moved, "approve", "").ok());
  EXPECT_EQ(
      told(),
      "The human approved petition #" + std::to_string(moved) +
          " but it wasn't sent.\nfailed: slack's address changed since the petition was filed; "
          "nothing was sent");
  EXPECT_EQ(fake("slack").request_count(), 0u);

  // The connector removed before the approval.
  write("slack", "post", {{"channel", "C1"}, {"text", "c"}});
  std::int64_t removed = last_petition();
  ASSERT_TRUE(op({{"op", "connector_remove"}, {"name", "slack"}}).ok());
  ASSERT_TRUE(petitions::answer_petition(state(), removed, "approve", "").ok());
  EXPECT_EQ(told(), "The human approved petition #" + std::to_string(removed) +
                        " but it wasn't sent.\nfailed: slack isn't connected any more");
  EXPECT_EQ(number("SELECT COUNT(*) FROM connector_log WHERE status=0"), 3);
  EXPECT_EQ(fake("slack").request_count(), 0u);
}

TEST_F(ConnectorWrites, AWriteWhoseLinkFailsAfterItWentOutIsNotToldAsUnsent) {
  // The service takes the post, starts its answer and the link goes: the
  // post may well be made, so the agent must not be told it wasn't sent.
  connector("slack");
  secret("slack.write", "xoxp-slack-write-token");
  fake("slack").route("POST", "/api/chat.postMessage", [](const FakeRequest&) {
    fakes::FakeResponse r;
    r.chunks = {R"({"ok":)"};
    r.drop = true;
    return r;
  });
  write("slack", "post", {{"channel", "C1"}, {"text", "once"}});
  std::int64_t id = last_petition();
  ASSERT_TRUE(petitions::answer_petition(state(), id, "approve", "").ok());
  std::string t = told();
  EXPECT_TRUE(t.starts_with("The human approved petition #" + std::to_string(id) +
                            " and it was sent.\nfailed: "))
      << t;
  EXPECT_NE(t.find("may have made this write"), std::string::npos) << t;
  EXPECT_EQ(fake("slack").request_count(), 1u);
}

TEST_F(ConnectorWrites, ADeniedWriteSendsNothing) {
  connector("github");
  secret("github.write", "ghp_write_0123456789");
  write("github", "open_issue", {{"repo", "octo/hello"}, {"title", "T"}, {"body", "B"}});
  std::int64_t id = last_petition();
  ASSERT_TRUE(petitions::answer_petition(state(), id, "deny", "not now").ok());
  EXPECT_EQ(fake("github-api").request_count(), 0u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM connector_log"), 0);
}

}  // namespace
}  // namespace vorlen::connectors
