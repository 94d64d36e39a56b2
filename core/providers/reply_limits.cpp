// The failure texts of the reply bounds; see reply_limits.h.
#include "core/providers/reply_limits.h"

namespace vorlen::providers {

std::string size_text(std::size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
  return std::to_string(bytes) + " bytes";
}

std::string reply_too_long(const ReplyLimits& limits) {
  return "the reply was longer than " + size_text(limits.reply_bytes) + " and was stopped";
}

std::string text_too_long(const ReplyLimits& limits) {
  return "the reply's text was longer than " + size_text(limits.text_bytes) + " and was stopped";
}

std::string tool_input_too_long(const ReplyLimits& limits) {
  return "a tool call's input in the reply was longer than " + size_text(limits.tool_input_bytes) +
         " and was stopped";
}

std::string line_too_long(const ReplyLimits& limits) {
  return "a line of the reply was longer than " + size_text(limits.event_bytes) +
         " and was stopped";
}

std::string event_too_long(const ReplyLimits& limits) {
  return "an event of the reply was longer than " + size_text(limits.event_bytes) +
         " and was stopped";
}

std::string too_many_tool_calls(const ReplyLimits& limits) {
  return "the reply had more than " + std::to_string(limits.tool_calls) +
         " tool calls and was stopped";
}

bool WholeBody::take(std::string_view piece) {
  if (too_long_) return false;
  if (piece.size() > limits_.reply_bytes - text_.size()) {
    too_long_ = reply_too_long(limits_);
    release();
    return false;
  }
  text_.append(piece);
  return true;
}

}  // namespace vorlen::providers
