// Server-sent event streams read as they arrive; see sse.h.
#include "core/providers/sse.h"

#include <algorithm>
#include <optional>

namespace vorlen::providers {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kData = "data:";

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_event_stream_answer(long status, const HttpHeaders& headers) {
  if (status < 200 || status > 299) return false;
  for (const auto& [name, value] : headers) {
    if (name.size() != 12) continue;
    bool content_type = true;
    for (std::size_t i = 0; i < 12; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      content_type = content_type && c == "content-type"[i];
    }
    if (!content_type) continue;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return value.find("event-stream") != std::string::npos;
  }
  return false;
}

void Utf8Stream::decode(std::string_view bytes, std::string& out) {
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    pending_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t start = i;
    while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    out.append(bytes.substr(start, i - start));
    if (i >= n) break;

    // A lead byte: how many continuation bytes follow, and the range the
    // first of them must lie in (which rules out overlong forms, surrogates
    // and code points above U+10FFFF).
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need) {
      if (j >= n) {
        pending_.assign(bytes.substr(i));  // the rest comes with the next piece
        return;
      }
      unsigned char d = static_cast<unsigned char>(bytes[j]);
      if (d < (got == 0 ? lo : 0x80) || d > (got == 0 ? hi : 0xBF)) break;
      ++j;
      ++got;
    }
    if (got < need) {
      out.append(kReplacement);  // the valid-looking start, as one character
      i = j;
      continue;
    }
    out.append(bytes.substr(i, j - i));
    i = j;
  }
}

void Utf8Stream::flush(std::string& out) {
  if (!pending_.empty()) out.append(kReplacement);
  pending_.clear();
}

void SseDecoder::stop_at(Overflow which) {
  overflow_ = which;
  stopped_ = true;
  std::string().swap(text_);  // its memory too, not only its length
  scan_ = searched_ = block_ = 0;
}

void SseDecoder::feed(std::string_view bytes, const OnData& on_data) {
  if (stopped_) return;
  const std::size_t before = text_.size();
  utf8_.decode(bytes, text_);
  total_ += text_.size() - before;
  if (total_ > max_total_) return stop_at(Overflow::total);
  take_lines(on_data);
  if (stopped_) {
    text_.clear();
    scan_ = searched_ = block_ = 0;
    return;
  }
  // Drop what has been consumed: whole lines, or whole events.
  std::size_t done = framing_ == Framing::Lines ? scan_ : block_;
  if (done > 0) {
    text_.erase(0, done);
    scan_ -= done;
    searched_ -= std::min(searched_, done);
    block_ -= done;
  }
  // What is left waits for its end: one line, or the lines of one event.
  if (text_.size() > max_pending_) stop_at(Overflow::pending);
}

void SseDecoder::take_lines(const OnData& on_data) {
  auto payload_of = [](std::string_view line) -> std::optional<std::string_view> {
    if (!line.starts_with(kData)) return std::nullopt;
    return trim_ascii(line.substr(kData.size()));
  };
  const std::string_view text(text_);
  for (;;) {
    // A line without its end is searched once, not again with every piece.
    std::size_t lf = text.find('\n', std::max(scan_, searched_));
    if (lf == std::string_view::npos) {
      searched_ = text.size();
      return;
    }
    std::string_view line = text.substr(scan_, lf - scan_);
    std::size_t line_start = scan_;
    scan_ = lf + 1;

    if (framing_ == Framing::Lines) {
      if (auto payload = payload_of(trim_ascii(line)); payload && !on_data(*payload)) {
        stopped_ = true;
        return;
      }
      continue;
    }

    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) continue;  // part of the event; read when it ends
    // A blank line ends the event: its data lines, in order.
    std::string_view block = text.substr(block_, line_start - block_);
    block_ = scan_;
    while (!block.empty()) {
      std::size_t end = block.find('\n');
      std::string_view l = block.substr(0, end);
      block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
      if (l.ends_with('\r')) l.remove_suffix(1);
      if (auto payload = payload_of(l); payload && !on_data(*payload)) {
        stopped_ = true;
        return;
      }
    }
  }
}

}  // namespace vorlen::providers
