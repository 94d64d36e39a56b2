// The write actions and their builders; see actions.h.
#include "core/connectors/actions.h"

#include "core/base/base64.h"
#include "core/base/rfc3339.h"
#include "core/base/unicode.h"

namespace vorlen::connectors {

namespace {

Error fail(std::string text) { return Error(std::move(text)); }

bool segment_chars(std::string_view s) {
  if (s.empty() || s.size() > 200 || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// ---- The eight builders ----

Built github_comment(const Json& args) {
  std::string number = VORLEN_TRY(text_param(args, "number", 12));
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool whole = !digits.empty();
  for (char c : digits) whole = whole && c >= '0' && c <= '9';
  if (!whole) return fail("number should be a whole number");
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::string repo = VORLEN_TRY(repo_param(args));
  std::string body = VORLEN_TRY(text_param(args, "body", 20000));
  return WriteRequest{"POST", "/repos/" + repo + "/issues/" + std::string(digits) + "/comments",
                      Json{{"body", body}}};
}

Built github_open_issue(const Json& args) {
  std::string repo = VORLEN_TRY(repo_param(args));
  std::string title = VORLEN_TRY(text_param(args, "title", 250));
  std::string body = VORLEN_TRY(text_param(args, "body", 20000));
  return WriteRequest{"POST", "/repos/" + repo + "/issues", Json{{"title", title}, {"body", body}}};
}

constexpr std::string_view kIssueCreate =
    "mutation($input: IssueCreateInput!) { issueCreate(input: $input) { success issue { identifier "
    "url } } }";
constexpr std::string_view kCommentCreate =
    "mutation($input: CommentCreateInput!) { commentCreate(input: $input) { success } }";

Built linear_create_issue(const Json& args) {
  std::string team = VORLEN_TRY(segment_param(args, "team_id"));
  std::string title = VORLEN_TRY(text_param(args, "title", 250));
  std::string description = VORLEN_TRY(text_param(args, "description", 20000));
  Json input = {{"teamId", team}, {"title", title}, {"description", description}};
  return WriteRequest{"POST", "/graphql",
                      Json{{"query", kIssueCreate}, {"variables", Json{{"input", input}}}}};
}

Built linear_comment(const Json& args) {
  std::string issue = VORLEN_TRY(segment_param(args, "issue_id"));
  std::string body = VORLEN_TRY(text_param(args, "body", 20000));
  Json input = {{"issueId", issue}, {"body", body}};
  return WriteRequest{"POST", "/graphql",
                      Json{{"query", kCommentCreate}, {"variables", Json{{"input", input}}}}};
}

Built gmail_draft(const Json& args) {
  std::string to = VORLEN_TRY(line_param(args, "to", 300));
  std::string subject = VORLEN_TRY(line_param(args, "subject", 300));
  std::string body = VORLEN_TRY(text_param(args, "body", 50000));
  return WriteRequest{"POST", "/users/me/drafts",
                      Json{{"message", Json{{"raw", gmail_raw_message(to, subject, body)}}}}};
}

Built calendar_create_event(const Json& args) {
  std::string summary = VORLEN_TRY(text_param(args, "summary", 300));
  std::string description = VORLEN_TRY(text_param(args, "description", 8000));
  std::string start = VORLEN_TRY(time_param(args, "start"));
  std::string end = VORLEN_TRY(time_param(args, "end"));
  return WriteRequest{"POST", "/calendars/primary/events?sendUpdates=none",
                      Json{{"summary", summary},
                           {"description", description},
                           {"start", Json{{"dateTime", start}}},
                           {"end", Json{{"dateTime", end}}}}};
}

Built notion_add_page(const Json& args) {
  std::string body = VORLEN_TRY(text_param(args, "body", 20000));
  std::string parent = VORLEN_TRY(segment_param(args, "parent_page_id"));
  std::string title = VORLEN_TRY(text_param(args, "title", 2000));
  Json properties = {
      {"title", Json{{"title", Json::array({Json{{"text", Json{{"content", title}}}}})}}}};
  return WriteRequest{"POST", "/v1/pages",
                      Json{{"parent", Json{{"page_id", parent}}},
                           {"properties", properties},
                           {"children", paragraph_blocks(body)}}};
}

Built slack_post(const Json& args) {
  std::string channel = VORLEN_TRY(segment_param(args, "channel"));
  std::string text = VORLEN_TRY(text_param(args, "text", 4000));
  return WriteRequest{"POST", "/chat.postMessage", Json{{"channel", channel}, {"text", text}}};
}

// ---- Dates ----

}  // namespace

bool is_rfc3339(std::string_view s) { return read_rfc3339(s).ok(); }

// ---- Argument readers ----

Result<std::string> text_param(const Json& args, std::string_view name, std::size_t max) {
  const std::string n(name);
  std::string text;
  const Json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end()) v = &*it;
  }
  if (v && v->is_string()) {
    text = std::string(trim(v->get<std::string>()));
  } else if (v && v->is_number_integer()) {
    text = v->dump();
  } else if (v && v->is_number()) {
    text = v->dump();
  } else {
    return fail(n + " should be text");
  }
  if (text.empty()) return fail(n + " is empty");
  if (char_count(text) > max)
    return fail(n + " is longer than " + std::to_string(max) + " characters");
  return text;
}

Result<std::string> line_param(const Json& args, std::string_view name, std::size_t max) {
  std::string text = VORLEN_TRY(text_param(args, name, max));
  if (text.find_first_of("\r\n") != std::string::npos)
    return fail(std::string(name) + " must be one line");
  return text;
}

Result<std::string> segment_param(const Json& args, std::string_view name) {
  std::string text = VORLEN_TRY(text_param(args, name, 200));
  if (!segment_chars(text))
    return fail(std::string(name) + " has characters an address can't take");
  return text;
}

Result<std::string> repo_param(const Json& args) {
  auto text = text_param(args, "repo", 200);
  if (!text) {
    const std::string& why = text.error().message();
    if (why == "repo should be text" || why == "repo is empty" ||
        why.starts_with("repo is longer than")) {
      return text;
    }
    return fail("repo should be owner/name");
  }
  std::string_view all = text.value();
  std::size_t slash = all.find('/');
  if (slash == std::string_view::npos || !segment_chars(all.substr(0, slash)) ||
      !segment_chars(all.substr(slash + 1))) {
    return fail("repo should be owner/name");
  }
  return text;
}

Result<std::string> time_param(const Json& args, std::string_view name) {
  std::string text = VORLEN_TRY(text_param(args, name, 40));
  if (!is_rfc3339(text)) {
    return fail(std::string(name) + " should be a time like 2026-11-02T15:00:00+00:00");
  }
  return text;
}

// ---- Bodies ----

Json rich_text_runs(std::string_view paragraph) {
  Json runs = Json::array();
  std::u32string chars = to_u32(paragraph);
  for (std::size_t at = 0; at < chars.size(); at += 2000) {
    std::string run = to_utf8(std::u32string_view(chars).substr(at, 2000));
    runs.push_back(Json{{"text", Json{{"content", run}}}});
  }
  return runs;
}

Json paragraph_blocks(std::string_view body) {
  Json blocks = Json::array();
  std::size_t start = 0;
  while (start <= body.size() && blocks.size() < 100) {
    std::size_t cut = body.find("\n\n", start);
    std::string_view piece = trim(
        body.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (!piece.empty()) {
      blocks.push_back(Json{{"object", "block"},
                            {"type", "paragraph"},
                            {"paragraph", Json{{"rich_text", rich_text_runs(piece)}}}});
    }
    if (cut == std::string_view::npos) break;
    start = cut + 2;
  }
  return blocks;
}

std::string gmail_raw_message(std::string_view to, std::string_view subject,
                              std::string_view body) {
  bool ascii = true;
  for (unsigned char c : subject) ascii = ascii && c < 0x80;
  std::string header = ascii ? std::string(subject) : "=?UTF-8?B?" + base64_encode(subject) + "?=";
  std::string message = "To: " + std::string(to) + "\r\nSubject: " + header +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body);
  return base64url_encode(message);
}

// ---- The table ----

const std::vector<ConnectorAction>& connector_action_table() {
  static const std::vector<ConnectorAction> table = {
      {"github",
       "comment",
       "comment on an issue or pull request",
       {{"repo", "owner/name"},
        {"number", "issue or pull request number"},
        {"body", "the comment, in Markdown"}},
       github_comment},
      {"github",
       "open_issue",
       "open an issue",
       {{"repo", "owner/name"}, {"title", "the issue's title"}, {"body", "the issue, in Markdown"}},
       github_open_issue},
      {"linear",
       "create_issue",
       "create an issue",
       {{"team_id", "the team's id (read it with a query first)"},
        {"title", "the issue's title"},
        {"description", "the issue, in Markdown"}},
       linear_create_issue},
      {"linear",
       "comment",
       "comment on an issue",
       {{"issue_id", "the issue's id"}, {"body", "the comment, in Markdown"}},
       linear_comment},
      {"gmail",
       "draft",
       "save a draft (never sends)",
       {{"to", "who it's for"},
        {"subject", "the subject line"},
        {"body", "the message, as plain text"}},
       gmail_draft},
      {"google-calendar",
       "create_event",
       "add an event to your own calendar (no guests are invited)",
       {{"summary", "the event's title"},
        {"start", "start time, RFC 3339"},
        {"end", "end time, RFC 3339"},
        {"description", "notes for the event"}},
       calendar_create_event},
      {"notion",
       "add_page",
       "add a page under a page you've shared with the integration",
       {{"parent_page_id", "the page to add it under"},
        {"title", "the new page's title"},
        {"body", "the page's text; blank lines start new paragraphs"}},
       notion_add_page},
      {"slack",
       "post",
       "post a message to a channel",
       {{"channel", "the channel's id, e.g. C0123456"}, {"text", "the message"}},
       slack_post},
  };
  return table;
}

const ConnectorAction* find_connector_action(std::string_view connector, std::string_view action) {
  for (const auto& row : connector_action_table()) {
    if (row.connector == connector && row.action == action) return &row;
  }
  return nullptr;
}

std::vector<const ConnectorAction*> connector_actions(std::string_view connector) {
  std::vector<const ConnectorAction*> out;
  for (const auto& row : connector_action_table()) {
    if (row.connector == connector) out.push_back(&row);
  }
  return out;
}

Built build_write_request(const ConnectorAction& row, const Json& args) {
  for (const auto& p : row.params) {
    const Json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(p.name);
      if (it != args.end()) v = &*it;
    }
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
      return fail(row.action + " needs " + p.name);
    }
  }
  return row.build(args);
}

Json write_action_rows(const std::vector<ConnectorAction>& table) {
  Json rows = Json::array();
  for (const auto& row : table) {
    rows.push_back(
        Json{{"connector", row.connector}, {"name", row.action}, {"title", row.description}});
  }
  return rows;
}

}  // namespace vorlen::connectors
