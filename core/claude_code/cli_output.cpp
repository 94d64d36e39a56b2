// Reading a coding-agent program's output; see cli_output.h.
#include "core/claude_code/cli_output.h"

#include <algorithm>

#include "core/agents/stream.h"
#include "core/base/json_reader.h"
#include "core/base/text.h"

namespace vorlen::claude_code {

namespace {

using Clock = std::chrono::steady_clock;

void keep_head(std::string& into, std::string_view text, std::size_t cap) {
  if (into.size() >= cap) return;
  into.append(text.substr(0, cap - into.size()));
}

// A stop at a bound, named by the program.
Error stopped_by(const OutputFold& fold, Error e) {
  return Error::wrap(std::string(fold.label()), std::move(e));
}

// Sends the live text on the stream channel no more often than the stream
// forwarder passes it on (the first at once): copying the whole text out for
// every line that adds a few words costs as much as the square of its length.
class LiveSender {
 public:
  explicit LiveSender(const std::optional<providers::StreamSender>& stream) : stream_(stream) {}

  // The text changed; it stays valid (the handler's own) until the end.
  void changed(const std::string& text) {
    if (!stream_) return;
    latest_ = &text;
    auto now = Clock::now();
    const auto interval = std::max<std::chrono::milliseconds>(
        agents::kStreamInterval,
        std::chrono::milliseconds(text.size() / agents::kStreamBytesPerMs));
    if (now - last_ < interval) {
      pending_ = true;
      return;
    }
    (void)stream_->send(text);
    last_ = now;
    pending_ = false;
  }
  // The newest text, when it was held back.
  void flush() {
    if (stream_ && pending_ && latest_ != nullptr) (void)stream_->send(*latest_);
    pending_ = false;
  }

 private:
  const std::optional<providers::StreamSender>& stream_;
  const std::string* latest_ = nullptr;
  bool pending_ = false;
  Clock::time_point last_ = Clock::now() - std::chrono::seconds(1);
};

}  // namespace

std::string cli_text_too_long() {
  return "the reply's text was longer than " + providers::size_text(kMaxCliText) +
         " and was stopped";
}

std::string cli_line_too_long() {
  return "a line of the program's output was longer than " + providers::size_text(kMaxCliLine) +
         " and was stopped";
}

std::string cli_output_too_long() {
  return "the program's output was longer than " + providers::size_text(kMaxCliOutput) +
         " and was stopped";
}

Error cli_stopped(std::string text) { return Error::with(std::move(text), CliOutputStopped{}); }

Result<const std::string*> live_text_after(bool changed, const std::string& text) {
  if (text.size() > kMaxCliText) return cli_stopped(cli_text_too_long());
  if (!changed) return nullptr;
  return &text;
}

std::string output_line_text(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return valid_utf8(bytes);
}

Result<CliOutput> read_cli_output(StreamChild& child, const LiveText& live,
                                  const std::optional<providers::StreamSender>& stream,
                                  OutputFold& fold, std::optional<SteadyTime> until,
                                  const CancelToken* cancel) {
  CliOutput kept;
  LiveSender sender(stream);
  std::size_t read = 0;  // of both streams
  for (;;) {
    ChildRead r = VORLEN_TRY(child.next(until, cancel));
    if (r.kind == ChildRead::Kind::ended) break;
    if (r.kind == ChildRead::Kind::idle) {
      return Error::with("the program took too long", CliTimedOut{});
    }
    // A cut line is longer than the child's reader holds, which is no less
    // than the bound.
    if (r.line.cut || r.line.bytes.size() > kMaxCliLine) {
      return stopped_by(fold, cli_stopped(cli_line_too_long()));
    }
    read += r.line.bytes.size();
    if (read > kMaxCliOutput) return stopped_by(fold, cli_stopped(cli_output_too_long()));
    if (r.line.stream == ChildStream::err) {
      keep_head(kept.err, r.line.bytes, kKeptErrorText);
      continue;
    }
    std::string text = output_line_text(r.line.bytes);
    keep_head(kept.out_head, valid_utf8(r.line.bytes), kKeptOutputHead);
    if (live) {
      Result<const std::string*> shown = live(text);
      if (!shown) return stopped_by(fold, std::move(shown).error());
      if (*shown != nullptr) sender.changed(**shown);
    }
    if (Status took = fold.line(text); !took) return stopped_by(fold, std::move(took).error());
  }
  sender.flush();
  auto exited = child.wait_exit(until, cancel);
  if (!exited) return exited.error();
  if (!exited->has_value()) return Error::with("the program took too long", CliTimedOut{});
  kept.err = valid_utf8(kept.err);
  return kept;
}

Result<CliReply> fold_whole_output(OutputFold& fold, std::string_view out, std::string_view err) {
  if (out.size() + err.size() > kMaxCliOutput) {
    return stopped_by(fold, cli_stopped(cli_output_too_long()));
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    if ((nl == std::string_view::npos ? rest.size() : nl + 1) > kMaxCliLine) {
      return stopped_by(fold, cli_stopped(cli_line_too_long()));
    }
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Status took = fold.line(valid_utf8(line)); !took) {
      return stopped_by(fold, std::move(took).error());
    }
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
