// Chat items of stored messages; see chat_items.h.
#include "core/agents/chat_items.h"

#include "core/base/text.h"
#include "core/base/unicode.h"

namespace vorlen::agents {

namespace {

// The text under `key` when it is a JSON string, else "".
std::string text_at(const Json& input, std::string_view key) {
  if (!input.is_object()) return "";
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::string> opt_text_at(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The compact JSON of the value under `key`; "null" when missing.
std::string json_at(const Json& input, std::string_view key) {
  if (input.is_object()) {
    auto it = input.find(std::string(key));
    if (it != input.end()) return json_text(*it);
  }
  return "null";
}

void piece(std::vector<db::ChatItem>& out, const db::Message& m, std::size_t n, std::string kind,
           std::optional<std::string> peer, std::string text, bool is_error) {
  db::ChatItem item;
  item.id = std::to_string(m.id) + ":" + std::to_string(n);
  item.at = m.created_at;
  item.kind = std::move(kind);
  item.peer = std::move(peer);
  item.text = std::move(text);
  item.is_error = is_error;
  out.push_back(std::move(item));
}

}  // namespace

bool is_text_only_answer(const db::Message& m) {
  return m.role == "assistant" && m.kind == "assistant" && m.blocks.empty() &&
         !trim(m.text).empty();
}

std::string describe_tool_call(std::string_view name, const Json& input) {
  if (name == "shell") return text_at(input, "command");
  if (name == "petition") return text_at(input, "text");
  if (name == "read_file" || name == "list_files") return text_at(input, "path");
  if (name == "edit_file") return text_at(input, "path") + " (edit)";
  if (name == "write_file") {
    return text_at(input, "path") + " (" + std::to_string(char_count(text_at(input, "content"))) +
           " chars)";
  }
  if (name == "notes_write") return std::to_string(char_count(text_at(input, "body"))) + " chars";
  if (name == "web_fetch") return text_at(input, "url");
  if (name == "bookkeeper") return text_at(input, "question");
  if (name == "library_read") return text_at(input, "title");
  if (name == "library_search") return text_at(input, "query");
  if (name == "library_file") return json_at(input, "id");
  if (name == "propose_agent" || name == "hire_agent") {
    return text_at(input, "name") + ": " + text_at(input, "role");
  }
  return json_text(input);
}

std::vector<db::ChatItem> chat_items_of(const db::Message& m) {
  std::vector<db::ChatItem> out;
  if (m.role == "user") {
    if (m.kind == "from") {
      piece(out, m, 0, "from", m.peer, m.text, false);
      return out;
    }
    if (m.kind == "system" || m.kind == "human") {
      piece(out, m, 0, m.kind, std::nullopt, m.text, false);
      return out;
    }
    if (m.kind == kInterruptedKind) {
      piece(out, m, 0, "system", std::nullopt, m.text, false);
      return out;
    }
  }
  if (m.role == "assistant" && m.kind == kStoppedKind) {
    piece(out, m, 0, std::string(kStoppedKind), std::nullopt, m.text, false);
    return out;
  }
  if (is_text_only_answer(m)) {
    piece(out, m, 0, "text", std::nullopt, m.text, false);
    return out;
  }
  for (std::size_t i = 0; i < m.blocks.size(); ++i) {
    const Block& b = m.blocks[i];
    if (const auto* t = b.as<Block::Text>()) {
      if (trim(t->text).empty()) continue;
      piece(out, m, i, "text", std::nullopt, t->text, false);
    } else if (const auto* u = b.as<Block::ToolUse>()) {
      if (u->name == "ask" || u->name == "send") {
        std::string peer = opt_text_at(u->input, "to").value_or("?");
        std::string text = opt_text_at(u->input, "message")
                               .value_or(opt_text_at(u->input, "question").value_or(""));
        piece(out, m, i, "to", peer, text, false);
      } else {
        piece(out, m, i, "tool", u->name, describe_tool_call(u->name, u->input), false);
      }
    } else if (const auto* r = b.as<Block::ToolResult>()) {
      if (r->name == "ask") {
        piece(out, m, i, "from", r->peer, r->content, r->is_error);
      } else {
        piece(out, m, i, "result", r->name, clip_chars(r->content, kResultChars), r->is_error);
      }
    }
  }
  return out;
}

}  // namespace vorlen::agents
