// A whole answer's JSON built value by value and counted as it grows; see
// whole_answer.h.
#include "core/providers/whole_answer.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "core/providers/anthropic.h"
#include "core/providers/model_json.h"

namespace vorlen::providers {

namespace {

// What a value is to the reader of its kind of answer.
enum class Role {
  other,
  root,      // the body
  items,     // Messages: the "content" array
  item,      // Messages: one content item
  choices,   // chat: the "choices" array
  choice,    // chat: the first choice
  message,   // chat: its "message"
  calls,     // chat: the message's "tool_calls"
  call,      // chat: one tool call
  function,  // chat: a call's "function"
};

// Builds the body as nlohmann's own parser would (a repeated key keeps its
// last value), and stops, by answering false, at the first bound passed.
class CountingBuilder final : public nlohmann::json_sax<Json> {
 public:
  CountingBuilder(AnswerKind kind, const ReplyLimits& limits) : kind_(kind), limits_(limits) {}

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool binary(binary_t& v) override { return scalar(Json::binary(std::move(v))); }
  bool string(string_t& v) override {
    if (!frames_.empty() && !count_text(frames_.back(), v.size())) return false;
    return scalar(Json(std::move(v)));
  }
  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Json& root() { return root_; }
  const std::optional<std::string>& too_long() const { return too_long_; }

 private:
  struct Frame {
    Json* value;
    Role role;
    std::string key;           // objects: the key of the value being read
    std::size_t elements = 0;  // arrays: the elements read so far
  };

  // What a new value placed in `parent` is to the reader.
  Role role_in(const Frame& parent, bool object, bool array) const {
    const bool messages = kind_ == AnswerKind::messages;
    switch (parent.role) {
      case Role::root:
        if (messages && array && parent.key == "content") return Role::items;
        if (!messages && array && parent.key == "choices") return Role::choices;
        return Role::other;
      case Role::items: return Role::item;
      case Role::choices: return object && parent.elements == 0 ? Role::choice : Role::other;
      case Role::choice: return object && parent.key == "message" ? Role::message : Role::other;
      case Role::message: return array && parent.key == "tool_calls" ? Role::calls : Role::other;
      case Role::calls: return Role::call;
      case Role::call: return object && parent.key == "function" ? Role::function : Role::other;
      default: return Role::other;
    }
  }

  // Puts `v` in its place; the place, or null when a bound was passed.
  Json* place(Json&& v, Role& role) {
    const bool object = v.is_object(), array = v.is_array();
    if (frames_.empty()) {
      root_ = std::move(v);
      role = object ? Role::root : Role::other;
      return &root_;
    }
    Frame& parent = frames_.back();
    role = role_in(parent, object, array);
    // Every element of a message's tool calls becomes a call, whatever its
    // form: counted before it is built.
    if (role == Role::call && !count_call()) return nullptr;
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(v));
      ++parent.elements;
      return &parent.value->back();
    }
    Json& slot = (*parent.value)[parent.key];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(Json&& v) {
    Role role = Role::other;
    if (!place(std::move(v), role)) return false;
    if (role == Role::item) leave_out_past_the_last_index();
    return true;
  }

  // A Messages API reply's items past the highest index a stream may
  // start are left out, as a stream leaves them out: each is built (and a
  // tool call among them counted) and then dropped.
  void leave_out_past_the_last_index() {
    Frame& items = frames_.back();
    if (items.elements > kMaxContentIndex + 1) items.value->erase(items.value->end() - 1);
  }

  // A container's children are placed while it is the last frame; its
  // parent grows again only once it is closed, so its place stays put.
  bool open(Json&& v) {
    Role role = Role::other;
    Json* at = place(std::move(v), role);
    if (!at) return false;
    frames_.push_back(Frame{at, role, {}, 0});
    return true;
  }

  bool close() {
    const Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (done.role == Role::item) {
      if (!count_item(*done.value)) return false;
      leave_out_past_the_last_index();
      return true;
    }
    if (done.role == Role::call) return count_call_input(*done.value);
    return true;
  }

  bool stop(std::string text) {
    too_long_ = std::move(text);
    return false;
  }

  // A text the reply keeps, by the key it sits under.
  bool count_text(const Frame& parent, std::size_t size) {
    const bool text =
        (parent.role == Role::item && (parent.key == "text" || parent.key == "thinking")) ||
        (parent.role == Role::message && parent.key == "content");
    if (!text) return true;
    if (size > limits_.text_bytes - text_bytes_) return stop(text_too_long(limits_));
    text_bytes_ += size;
    return true;
  }

  bool count_call() {
    if (calls_ >= limits_.tool_calls) return stop(too_many_tool_calls(limits_));
    ++calls_;
    return true;
  }

  // A Messages API item once whole: a tool call and its input.
  bool count_item(const Json& item) {
    const Json& type = json_member(item, "type");
    if (!type.is_string() || type.get_ref<const std::string&>() != "tool_use") return true;
    if (!count_call()) return false;
    const Json& input = json_member(item, "input");
    if (!input.is_null() && json_text(input).size() > limits_.tool_input_bytes)
      return stop(tool_input_too_long(limits_));
    return true;
  }

  // A chat tool call once whole: its name and arguments, as a stream
  // counts them.
  bool count_call_input(const Json& call) {
    const Json& function = json_member(call, "function");
    std::size_t size = 0;
    if (const Json& name = json_member(function, "name"); name.is_string())
      size += name.get_ref<const std::string&>().size();
    if (const Json& arguments = json_member(function, "arguments"); arguments.is_string()) {
      size += arguments.get_ref<const std::string&>().size();
    } else if (!arguments.is_null()) {
      size += json_text(arguments).size();
    }
    if (size > limits_.tool_input_bytes) return stop(tool_input_too_long(limits_));
    return true;
  }

  AnswerKind kind_;
  ReplyLimits limits_;
  Json root_;
  std::vector<Frame> frames_;
  std::size_t calls_ = 0;
  std::size_t text_bytes_ = 0;
  std::optional<std::string> too_long_;
};

}  // namespace

WholeAnswer read_whole_answer(std::string_view text, AnswerKind kind, const ReplyLimits& limits) {
  std::string storage;
  text = mended_model_json(text, storage);
  // Nesting is bounded before anything recurses, as for every JSON read
  // from outside.
  if (!check_json_depth(text).ok()) return {};
  CountingBuilder builder(kind, limits);
  bool read = false;
  try {
    read = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception&) {
    read = false;
  }
  if (builder.too_long()) return {Json(), builder.too_long()};
  if (!read) return {};
  return {std::move(builder.root()), std::nullopt};
}

}  // namespace vorlen::providers
