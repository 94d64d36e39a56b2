// The write actions: the table, the argument readers, the eight builders'
// exact requests, Notion's blocks and Gmail's message.
#include "core/connectors/actions.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/base/json_reader.h"
#include "tests/base/numbered.h"

namespace vorlen::connectors {
namespace {

// "error: <text>" or "<method> <path> <body as compact JSON>".
std::string built(std::string_view connector, std::string_view action, const Json& args) {
  const ConnectorAction* row = find_connector_action(connector, action);
  if (!row) return "no such action";
  auto r = build_write_request(*row, args);
  if (!r) return "error: " + r.error().render();
  return r->method + " " + r->path + " " + compact_json(r->body);
}

TEST(WriteActions, TableAndLookups) {
  std::vector<std::string> rows;
  for (const auto& r : connector_action_table()) rows.push_back(r.connector + " " + r.action);
  EXPECT_EQ(rows,
            (std::vector<std::string>{
                "github comment", "github open_issue", "linear create_issue", "linear comment",
                "gmail draft", "google-calendar create_event", "notion add_page", "slack post"}));
  EXPECT_EQ(find_connector_action("github", "Comment"), nullptr);
  EXPECT_EQ(find_connector_action("gitlab", "comment"), nullptr);
  EXPECT_EQ(connector_actions("linear").size(), 2u);
  EXPECT_TRUE(connector_actions("jira").empty());
  Json rows_json = write_action_rows(connector_action_table());
  EXPECT_EQ(
      compact_json(rows_json[0]),
      R"({"connector":"github","name":"comment","title":"comment on an issue or pull request"})");
  EXPECT_EQ(rows_json.size(), 8u);
}

TEST(WriteActions, BuildersGiveTheExactRequests) {
  struct Case {
    const char* connector;
    const char* action;
    Json args;
    std::string result;
  };
  const std::string raw_hello = base64url_encode(
      "To: ann@example.com\r\nSubject: Hello\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi "
      "Ann,\nsee you.");
  const Case cases[] = {
      {"github",
       "comment",
       {{"repo", " octo/hello "}, {"number", "+007"}, {"body", "Looks good"}},
       R"(POST /repos/octo/hello/issues/7/comments {"body":"Looks good"})"},
      {"github",
       "comment",
       {{"repo", "o.w-n_er/na.me"}, {"number", 42}, {"body", "x"}},
       R"(POST /repos/o.w-n_er/na.me/issues/42/comments {"body":"x"})"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", 0}, {"body", "x"}},
       R"(POST /repos/octo/hello/issues/0/comments {"body":"x"})"},
      {"github",
       "open_issue",
       {{"repo", "octo/hello"}, {"title", "Bug"}, {"body", "It breaks"}},
       R"(POST /repos/octo/hello/issues {"body":"It breaks","title":"Bug"})"},
      {"linear",
       "create_issue",
       {{"team_id", "T-1"}, {"title", "Fix"}, {"description", "Now"}},
       R"(POST /graphql {"query":"mutation($input: IssueCreateInput!) { issueCreate(input: $input) { success issue { identifier url } } }","variables":{"input":{"description":"Now","teamId":"T-1","title":"Fix"}}})"},
      {"linear",
       "comment",
       {{"issue_id", "ABC-12"}, {"body", "Done"}},
       R"(POST /graphql {"query":"mutation($input: CommentCreateInput!) { commentCreate(input: $input) { success } }","variables":{"input":{"body":"Done","issueId":"ABC-12"}}})"},
      {"gmail",
       "draft",
       {{"to", "ann@example.com"}, {"subject", "Hello\n"}, {"body", "Hi Ann,\nsee you."}},
       R"(POST /users/me/drafts {"message":{"raw":")" + raw_hello + R"("}})"},
      {"google-calendar",
       "create_event",
       {{"summary", "Standup"},
        {"description", "daily"},
        {"start", "2026-11-02T15:00:00Z"},
        {"end", "2026-11-02T15:15:00+01:00"}},
       R"(POST /calendars/primary/events?sendUpdates=none {"description":"daily","end":{"dateTime":"2026-11-02T15:15:00+01:00"},"start":{"dateTime":"2026-11-02T15:00:00Z"},"summary":"Standup"})"},
      {"notion",
       "add_page",
       {{"parent_page_id", "abc123"}, {"title", "Notes"}, {"body", "One\n\n\n\nTwo"}},
       R"(POST /v1/pages {"children":[{"object":"block","paragraph":{"rich_text":[{"text":{"content":"One"}}]},"type":"paragraph"},{"object":"block","paragraph":{"rich_text":[{"text":{"content":"Two"}}]},"type":"paragraph"}],"parent":{"page_id":"abc123"},"properties":{"title":{"title":[{"text":{"content":"Notes"}}]}}})"},
      {"slack",
       "post",
       {{"channel", "C0123456"}, {"text", "hi all"}, {"extra", 1}},
       R"(POST /chat.postMessage {"channel":"C0123456","text":"hi all"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connector) + " " + c.action);
    EXPECT_EQ(built(c.connector, c.action, c.args), c.result);
  }
}

TEST(WriteActions, RefusalsNameTheFirstProblem) {
  struct Case {
    const char* connector;
    const char* action;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"gmail", "draft", {{"subject", "s"}, {"body", "b"}}, "draft needs to"},
      {"google-calendar",
       "create_event",
       {{"summary", "s"}, {"start", "x"}, {"end", "y"}},
       "create_event needs description"},
      {"github", "comment", Json::array({"octo/hello", 7, "b"}), "comment needs repo"},
      {"github", "comment", Json("text"), "comment needs repo"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", 7}, {"body", ""}},
       "comment needs body"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", 7}, {"body", nullptr}},
       "comment needs body"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", 7}, {"body", "   "}},
       "body is empty"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", 7}, {"body", false}},
       "body should be text"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", 7}, {"body", Json::array()}},
       "body should be text"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", "7.0"}, {"body", "b"}},
       "number should be a whole number"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", "-3"}, {"body", "b"}},
       "number should be a whole number"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", "x"}, {"body", "b"}},
       "number should be a whole number"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", "+"}, {"body", "b"}},
       "number should be a whole number"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", 7.5}, {"body", "b"}},
       "number should be a whole number"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", -3}, {"body", "b"}},
       "number should be a whole number"},
      {"github",
       "comment",
       {{"repo", "octo/hello"}, {"number", "1234567890123"}, {"body", "b"}},
       "number is longer than 12 characters"},
      {"github",
       "comment",
       {{"repo", "bad"}, {"number", "x"}, {"body", "b"}},
       "number should be a whole number"},
      {"github",
       "open_issue",
       {{"repo", "owner/name/extra"}, {"title", "t"}, {"body", "b"}},
       "repo should be owner/name"},
      {"github",
       "open_issue",
       {{"repo", "owner/"}, {"title", "t"}, {"body", "b"}},
       "repo should be owner/name"},
      {"github",
       "open_issue",
       {{"repo", "/name"}, {"title", "t"}, {"body", "b"}},
       "repo should be owner/name"},
      {"github",
       "open_issue",
       {{"repo", "owner/.."}, {"title", "t"}, {"body", "b"}},
       "repo should be owner/name"},
      {"github",
       "open_issue",
       {{"repo", "owner"}, {"title", "t"}, {"body", "b"}},
       "repo should be owner/name"},
      {"github",
       "open_issue",
       {{"repo", "owner / name"}, {"title", "t"}, {"body", "b"}},
       "repo should be owner/name"},
      {"github",
       "open_issue",
       {{"repo", 5}, {"title", "t"}, {"body", "b"}},
       "repo should be owner/name"},
      {"github",
       "open_issue",
       {{"repo", true}, {"title", "t"}, {"body", "b"}},
       "repo should be text"},
      {"github",
       "open_issue",
       {{"repo", "o/n"}, {"title", std::string(251, 't')}, {"body", "b"}},
       "title is longer than 250 characters"},
      {"linear",
       "comment",
       {{"issue_id", "a b"}, {"body", "b"}},
       "issue_id has characters an address can't take"},
      {"linear",
       "create_issue",
       {{"team_id", "caf\xc3\xa9"}, {"title", "t"}, {"description", "d"}},
       "team_id has characters an address can't take"},
      {"linear",
       "create_issue",
       {{"team_id", ".."}, {"title", "t"}, {"description", "d"}},
       "team_id has characters an address can't take"},
      {"linear",
       "create_issue",
       {{"team_id", std::string(201, 'a')}, {"title", "t"}, {"description", "d"}},
       "team_id is longer than 200 characters"},
      {"gmail",
       "draft",
       {{"to", "a@b.c"}, {"subject", "Hello\nBcc: x"}, {"body", "b"}},
       "subject must be one line"},
      {"gmail",
       "draft",
       {{"to", "a@b.c\rCc: x"}, {"subject", "s"}, {"body", "b"}},
       "to must be one line"},
      {"google-calendar",
       "create_event",
       {{"summary", "s"},
        {"description", "d"},
        {"start", "2026-11-02 15:00"},
        {"end", "2026-11-02T16:00:00Z"}},
       "start should be a time like 2026-11-02T15:00:00+00:00"},
      {"google-calendar",
       "create_event",
       {{"summary", "s"},
        {"description", "d"},
        {"start", "2026-11-02T15:00:00Z"},
        {"end", "2026-02-30T16:00:00Z"}},
       "end should be a time like 2026-11-02T15:00:00+00:00"},
      {"notion",
       "add_page",
       {{"parent_page_id", "p"}, {"title", "t"}, {"body", std::string(20001, 'b')}},
       "body is longer than 20000 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(built(c.connector, c.action, c.args), std::string("error: ") + c.error);
  }
}

TEST(WriteActions, Rfc3339Times) {
  const std::pair<const char*, bool> cases[] = {
      {"2026-11-02T15:00:00Z", true},      {"2026-11-02T15:00:00+00:00", true},
      {"2026-11-02t15:00:00z", true},      {"2026-11-02T15:00:00.123-05:30", true},
      {"2024-02-29T00:00:00Z", true},      {"2023-02-29T00:00:00Z", false},
      {"2026-11-02T15:00Z", false},        {"2026-11-02T15:00:00", false},
      {"2026-11-02T24:00:00Z", false},     {"2026-13-02T15:00:00Z", false},
      {"2026-11-02T15:00:00+0000", false}, {"2026-11-02T15:00:00.Z", false},
      {"2026-11-02T15:00:00Zjunk", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(is_rfc3339(text), ok) << text;
}

TEST(WriteActions, NotionBlocks) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += test_support::numbered("p", i) + "\n\n";
  EXPECT_EQ(paragraph_blocks(many).size(), 100u);
  EXPECT_EQ(paragraph_blocks(many)[99]["paragraph"]["rich_text"][0]["text"]["content"], "p99");
  EXPECT_EQ(paragraph_blocks("one\r\n\r\ntwo").size(),
            1u);  // a carriage return keeps them together
  EXPECT_EQ(paragraph_blocks("  \n\n \t\n\n").size(), 0u);
  // 4,500 characters (two bytes each) make runs of 2000, 2000 and 500.
  std::string long_para;
  for (int i = 0; i < 4500; ++i) long_para += "\xc3\xa9";
  Json runs = rich_text_runs(long_para);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["text"]["content"].get<std::string>().size(), 4000u);
  EXPECT_EQ(runs[2]["text"]["content"].get<std::string>().size(), 1000u);
  EXPECT_FALSE(runs[0].contains("type"));
}

TEST(WriteActions, GmailSubjectIsOneEncodedWordWhenNotAscii) {
  std::string raw = gmail_raw_message("a@b.c", "Grüße", "x");
  auto message = base64url_decode(raw);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "To: a@b.c\r\nSubject: =?UTF-8?B?" + base64_encode("Grüße") +
                          "?=\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx");
  EXPECT_EQ(raw.find('='), std::string::npos);  // no padding
}

}  // namespace
}  // namespace vorlen::connectors
