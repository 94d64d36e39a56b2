// The rehearsal script's text operations: reading a little out of a request
// and writing the typewriter's post. All pure; none fails.
#include <array>
#include <charconv>

#include "core/base/unicode.h"
#include "core/providers/rehearsal.h"
#include "core/providers/rehearsal_internal.h"

namespace vorlen::providers {

namespace detail {

namespace {

// Bytes of the character at `i`: its UTF-8 sequence, or one stray byte.
std::size_t char_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

std::optional<std::pair<std::size_t, std::size_t>> find_ci(std::string_view text,
                                                           std::string_view needle) {
  // Lower-case character by character, remembering for every byte of the
  // lowered text which character of `text` it came from.
  std::string low;
  std::vector<std::pair<std::size_t, std::size_t>> origin;  // per lowered byte
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = char_len(text, i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::string part = c < 0x80
                           ? std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c))
                           : to_lower(text.substr(i, len));
    low += part;
    origin.insert(origin.end(), part.size(), {i, i + len});
    i += len;
  }
  std::string low_needle = to_lower(needle);
  std::size_t at = low.find(low_needle);
  if (at == std::string::npos) return std::nullopt;
  if (low_needle.empty()) {
    std::size_t p = at < origin.size() ? origin[at].first : text.size();
    return std::pair{p, p};
  }
  return std::pair{origin[at].first, origin[at + low_needle.size() - 1].second};
}

}  // namespace detail

using detail::contains;
using detail::text_lines;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view before(std::string_view s, std::string_view sep) {
  std::size_t p = s.find(sep);
  return p == std::string_view::npos ? s : s.substr(0, p);
}

// The seven facts about the demonstration's engine, one sentence each.
constexpr std::array<std::string_view, 7> kEngineFacts = {
    "Bevy is a free, open-source game engine written in Rust, dual-licensed MIT and Apache-2.0.",
    "It is built around an Entity Component System: components are plain Rust structs and "
    "systems are plain Rust functions.",
    "Bevy schedules systems to run in parallel automatically when their data access does not "
    "overlap.",
    "Almost everything, from rendering to audio to input, is a plugin you can swap out or replace.",
    "Its 2D and 3D renderer uses wgpu, and it runs on desktop, the web via WebAssembly and mobile.",
    "Bevy was first released in August 2020, ships a new version every few months and grows with "
    "a large, open community.",
    "It is still pre-1.0 and has no official visual editor yet, so APIs still move between "
    "releases.",
};

}  // namespace

std::string clean_request_text(std::string_view text) {
  // The blocks of the files sent with a message follow its words after a
  // blank line; the script answers the words, never quoting a file back.
  if (std::size_t files = text.find("\n\n[Attached "); files != std::string_view::npos) {
    text = text.substr(0, files);
  }
  std::string joined;
  bool first = true;
  for (std::string_view line : text_lines(text)) {
    if (starts_with(line, "(dunmir:")) continue;
    if (!first) joined += '\n';
    first = false;
    joined += line;
  }
  std::string_view rest = joined;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t tag_end = rest.find("] ");
    if (tag_end != std::string_view::npos) rest.remove_prefix(tag_end + 2);
  }
  return std::string(trim(rest));
}

std::string topic_of(std::string_view text) {
  std::string_view s = text;
  if (auto m = detail::find_ci(s, " about ")) s = s.substr(m->second);
  std::size_t cut = s.find_first_of("\n!,.?");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  s = before(s, " for ");
  s = before(s, " and ");
  s = trim(s);
  while (starts_with(s, "the ")) s.remove_prefix(4);
  while (starts_with(s, "The ")) s.remove_prefix(4);
  return s.empty() ? std::string("this") : std::string(s);
}

std::string announcement_subject(std::string_view text) {
  std::string_view s = text;
  for (std::string_view phrase :
       {"announcement for ", "announcement about ", "announcement of ", " for ", " about "}) {
    if (auto m = detail::find_ci(s, phrase)) {
      s = s.substr(m->second);
      break;
    }
  }
  s = trim(s);
  while (!s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?')) s.remove_suffix(1);
  return s.empty() ? std::string("the news") : std::string(s);
}

std::uint64_t word_target(std::string_view text) {
  std::u32string low = to_u32(to_lower(text));
  std::size_t i = 0;
  while (i < low.size()) {
    auto token_char = [&](char32_t c) { return c == U'-' || is_letter(c) || is_digit(c); };
    if (!token_char(low[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < low.size() && token_char(low[i])) ++i;
    std::u32string_view token(low.data() + start, i - start);
    if (token.size() >= 5 && token.substr(token.size() - 5) == U"-word") token.remove_suffix(5);
    if (!token.empty() && token.front() == U'+') token.remove_prefix(1);
    if (token.empty()) continue;
    std::string digits;
    bool all_digits = true;
    for (char32_t c : token) {
      if (c < U'0' || c > U'9') {
        all_digits = false;
        break;
      }
      digits += static_cast<char>(c);
    }
    if (!all_digits) continue;
    std::uint64_t value = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec == std::errc() && value >= 20 && value <= 2000) return value;
  }
  return 200;
}

std::string human_request(const std::vector<ProviderMessage>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user") continue;
    for (const Block& b : m->blocks) {
      const auto* t = b.as<Block::Text>();
      if (t && starts_with(t->text, "[from the human]")) return clean_request_text(t->text);
    }
  }
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user") continue;
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend(); ++b) {
      if (const auto* t = b->as<Block::Text>()) return clean_request_text(t->text);
    }
  }
  return "";
}

std::vector<std::string> facts_for(std::string_view subject) {
  if (contains(to_lower(subject), "bevy")) return {kEngineFacts.begin(), kEngineFacts.end()};
  return {
      std::string(subject) + " is the subject the human asked about.",
      "The rehearsal model has no real knowledge; connect a provider for real research.",
      "News-watcher would normally fetch pages you give it and summarise them here.",
  };
}

std::vector<std::string> parse_bullets(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) {
    std::string_view s = trim(line);
    while (starts_with(s, "- ")) s.remove_prefix(2);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

std::vector<std::string> request_facts(std::string_view text, std::string_view subject) {
  std::string_view part;
  std::size_t at = text.find("Facts:");
  if (at != std::string_view::npos) part = before(text.substr(at + 6), "Facts:");
  std::vector<std::string> facts = parse_bullets(part);
  return facts.empty() ? facts_for(subject) : facts;
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return "";
  std::string_view first = take_chars(text, 1);
  return to_upper(first) + std::string(text.substr(first.size()));
}

std::string compose_post(std::string_view text, std::string_view subject,
                         const std::vector<std::string>& facts) {
  std::uint64_t budget = word_target(text) + 25;
  std::string title = capitalize_first(subject) + ": small engine, big ideas";
  auto f = [&](std::size_t i) { return i < facts.size() ? facts[i] : std::string(); };
  std::string s(subject);
  const std::string paragraphs[] = {
      "If you have been circling " + s +
          " and wondering whether it is worth an afternoon, here is the short answer: yes. " +
          f(0) + " " + f(1),
      "That design is the quiet heart of it. " + f(2) + " " + f(3) +
          " The result is code that reads like a list of small, honest rules rather than a tangle "
          "of inheritance.",
      "It also goes where you go. " + f(4) + " " + f(5),
      "None of this is finished. " + f(6) +
          " But that is part of the charm: you can read every line, watch it grow release by "
          "release, and help shape what comes next. If you write Rust, an evening with " +
          s + " is an evening well spent.",
  };
  std::string body;
  for (const std::string& p : paragraphs) {
    if (trim(p).empty()) continue;
    if (!body.empty()) body += "\n\n";
    body += p;
  }
  // Drop whole sentences from the end until the post fits its word budget.
  while (split_white_space(body).size() > budget) {
    std::size_t stop = body.rfind(". ");
    if (stop == std::string::npos) break;
    body.resize(stop + 1);
  }
  return title + "\n\n" + body;
}

}  // namespace vorlen::providers
