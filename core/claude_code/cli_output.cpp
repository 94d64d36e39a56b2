// Reading a coding-agent program's output; see cli_output.h.
#include "core/claude_code/cli_output.h"

#include "core/base/json_reader.h"
#include "core/base/text.h"

namespace vorlen::claude_code {

namespace {

void keep_head(std::string& into, std::string_view text, std::size_t cap) {
  if (into.size() >= cap) return;
  into.append(text.substr(0, cap - into.size()));
}

}  // namespace

std::string output_line_text(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return valid_utf8(bytes);
}

Result<CliOutput> read_cli_output(StreamChild& child, const LiveText& live,
                                  const std::optional<providers::StreamSender>& stream,
                                  OutputFold& fold, std::optional<SteadyTime> until,
                                  const CancelToken* cancel) {
  CliOutput kept;
  for (;;) {
    ChildRead r = VORLEN_TRY(child.next(until, cancel));
    if (r.kind == ChildRead::Kind::ended) break;
    if (r.kind == ChildRead::Kind::idle) {
      return Error::with("the program took too long", CliTimedOut{});
    }
    if (r.line.stream == ChildStream::err) {
      keep_head(kept.err, r.line.bytes, kKeptErrorText);
      continue;
    }
    std::string text = output_line_text(r.line.bytes);
    keep_head(kept.out_head, valid_utf8(r.line.bytes), kKeptOutputHead);
    if (live) {
      if (std::optional<std::string> shown = live(text); shown && stream) {
        (void)stream->send(std::move(*shown));
      }
    }
    fold.line(text);
  }
  auto exited = child.wait_exit(until, cancel);
  if (!exited) return exited.error();
  if (!exited->has_value()) return Error::with("the program took too long", CliTimedOut{});
  kept.err = valid_utf8(kept.err);
  return kept;
}

Result<CliReply> fold_whole_output(OutputFold& fold, std::string_view out, std::string_view err) {
  std::string_view rest = out;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fold.line(valid_utf8(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return fold.finish(valid_utf8(out), valid_utf8(err));
}

std::optional<Json> parse_output_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return std::nullopt;
  if (!reader.finish()) return std::nullopt;
  return value.take();
}

std::uint64_t count_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace vorlen::claude_code
