// Converting between content blocks and the Messages API's content items.
//
// Outgoing, every block becomes one item; the API's own items that came
// back in a reply (thinking with its signature, and any kind we have no
// block for) travel as opaque blocks of "anthropic" and go back unchanged,
// while opaque blocks of other providers are left out. Three rules keep one
// odd reply from breaking every later call of a chat, as the API refuses
// each of these: a tool call whose input is not an object is stored and sent
// as an empty object, a text item that is empty or only white space is left
// out, and so is a message that would then carry no content at all.
#include "core/providers/anthropic.h"
#include "core/base/unicode.h"
#include "core/providers/shaping.h"

namespace vorlen::providers {

namespace {

Json object_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

bool is_blank_text(const Block& b) {
  const auto* t = b.as<Block::Text>();
  return t && trim(t->text).empty();
}

bool sends_something(const ProviderMessage& m) {
  for (const Block& b : m.blocks) {
    const auto* opaque = b.as<Block::Opaque>();
    if (!opaque || opaque->provider == "anthropic") return true;
  }
  return false;
}

}  // namespace

std::optional<Json> to_anthropic_content(const Block& block) {
  if (const auto* t = block.as<Block::Text>()) {
    return Json{{"type", "text"}, {"text", t->text}};
  }
  if (const auto* u = block.as<Block::ToolUse>()) {
    return Json{{"type", "tool_use"},
                {"id", u->id},
                {"name", u->name},
                {"input", object_or_empty(u->input)}};
  }
  if (const auto* r = block.as<Block::ToolResult>()) {
    return Json{{"type", "tool_result"},
                {"tool_use_id", r->tool_use_id},
                {"content", r->content.empty() ? std::string("(empty)") : r->content},
                {"is_error", r->is_error}};
  }
  if (const auto* o = block.as<Block::Opaque>()) {
    if (o->provider != "anthropic") return std::nullopt;
    return o->raw;
  }
  const auto& image = *block.as<Block::Image>();
  std::optional<std::string> data = read_file_base64(image.path);
  if (!data) {
    return Json{{"type", "text"},
                {"text", "[the picture " + image.name + " is no longer on this computer]"}};
  }
  if (image.media_type == "application/pdf") {
    return Json{
        {"type", "document"},
        {"source",
         {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", std::move(*data)}}},
        {"title", image.name}};
  }
  return Json{{"type", "image"},
              {"source",
               {{"type", "base64"}, {"media_type", image.media_type}, {"data", std::move(*data)}}}};
}

Json to_anthropic_messages(const std::vector<ProviderMessage>& messages) {
  std::vector<ProviderMessage> kept = keep_recent_pictures(messages, PictureVariant::Anthropic);
  for (ProviderMessage& m : kept) std::erase_if(m.blocks, is_blank_text);
  std::erase_if(kept, [](const ProviderMessage& m) { return !sends_something(m); });
  Json out = Json::array();
  for (const ProviderMessage& m : merge_same_role(kept)) {
    Json content = Json::array();
    for (const Block& b : m.blocks) {
      if (auto item = to_anthropic_content(b)) content.push_back(std::move(*item));
    }
    out.push_back(Json{{"role", m.role}, {"content", std::move(content)}});
  }
  return out;
}

std::vector<Block> from_anthropic_content(const Json& items) {
  std::vector<Block> blocks;
  if (!items.is_array()) return blocks;
  auto text_of = [](const Json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const Json& item : items) {
    auto type = item.is_object() ? item.find("type") : item.end();
    bool typed = item.is_object() && type != item.end() && type->is_string();
    if (typed && *type == "text") {
      blocks.push_back(Block::Text{text_of(item, "text")});
    } else if (typed && *type == "tool_use") {
      auto input = item.find("input");
      blocks.push_back(
          Block::ToolUse{text_of(item, "id"), text_of(item, "name"),
                         input == item.end() ? Json::object() : object_or_empty(*input)});
    } else {
      blocks.push_back(Block::Opaque{"anthropic", item});
    }
  }
  return blocks;
}

}  // namespace vorlen::providers
