// `html_to_text`; see page_text.h.
//
// The passes are those of the page-text rules: whole elements dropped, tags
// removed, entities decoded, lines tidied. Each pass reads its input once
// (searches only move forward, and the search for an element's end or for
// the next ">" remembers what it found), so a page of nothing but opening
// script tags costs no more than any other page of its size.
#include "core/web/page_text.h"

#include <algorithm>

#include "core/base/unicode.h"

namespace vorlen::web {

namespace {

constexpr std::size_t npos = std::string_view::npos;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first place at or after `from` where `needle` (lower case) matches
// `text` with ASCII letters compared without regard to case.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty() || text.size() < needle.size()) return npos;
  const std::size_t last = text.size() - needle.size();
  for (std::size_t i = from; i <= last; ++i) {
    if (ascii_lower(text[i]) != needle[0]) continue;
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return npos;
}

// The code point that starts at `at` (U+FFFD for a broken sequence).
char32_t code_point_at(std::string_view text, std::size_t at) {
  auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return b;
  std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  std::u32string cps = to_u32(text.substr(at, len));
  return cps.empty() ? U'\uFFFD' : cps.front();
}

// The next occurrence of a fixed text at or after a position that only
// grows between calls; each part of the text is searched once.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t at_or_after(std::size_t from) {
    if (!searched_ || (found_ != npos && found_ < from)) {
      found_ = find_ci(text_, needle_, from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_, needle_;
  bool searched_ = false;
  std::size_t found_ = npos;  // npos once nothing is left to find
};

// Pass 1 for one element name: every element (or, unclosed, its opening
// tag; unfinished, the rest of the text) becomes one space.
std::string drop_element(std::string_view text, std::string_view name) {
  std::string open = "<", close = "</";
  open.append(name);
  close.append(name).append(">");
  ForwardFinder closes(text, close), angles(text, ">");
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0, pos = 0;
  while (true) {
    std::size_t p = find_ci(text, open, pos);
    if (p == npos) break;
    std::size_t after = p + open.size();
    if (after < text.size()) {
      char32_t next = code_point_at(text, after);
      if (!(next == U'/' || next == U'>' || is_white_space(next))) {
        pos = after;  // "<scripts", "<header": not this element
        continue;
      }
    }
    std::size_t end;
    if (std::size_t c = closes.at_or_after(p); c != npos) {
      end = c + close.size();
    } else if (std::size_t g = angles.at_or_after(p); g != npos) {
      end = g + 1;
    } else {
      end = text.size();
    }
    out.append(text.substr(copied, p - copied));
    out += ' ';
    copied = pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

// Whether a tag's text (between "<" and ">") breaks the line. Only its
// first bytes can matter: the names are short.
bool breaks_line(std::string_view head, bool whole) {
  static constexpr std::string_view kNames[] = {"p",   "/p",  "br",  "br/",  "li", "/h1",
                                                "/h2", "/h3", "div", "/div", "tr"};
  bool ascii = std::all_of(head.begin(), head.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower;
  if (ascii) {
    lower.assign(head);
    for (char& c : lower) c = ascii_lower(c);
  } else {
    lower = to_lower(head);
  }
  for (std::string_view name : kNames) {
    if (whole && lower == name) return true;
    if (lower.size() > name.size() && lower.starts_with(name) && lower[name.size()] == ' ') {
      return true;
    }
  }
  return false;
}

// Pass 2: tags out, line breaks in.
std::string strip_tags(std::string_view text) {
  constexpr std::size_t kHead = 32;  // longer than any name and its space
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  std::string head;
  std::size_t tag_length = 0;
  for (char c : text) {
    if (!in_tag) {
      if (c == '<') {
        in_tag = true;
        head.clear();
        tag_length = 0;
      } else {
        out += c;
      }
    } else if (c == '>') {
      in_tag = false;
      if (breaks_line(head, tag_length <= kHead)) out += '\n';
    } else {
      if (head.size() < kHead) head += c;
      ++tag_length;
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Pass 3, in this order: "&amp;" before "&lt;", so "&amp;lt;" ends as "<".
std::string decode_entities(std::string text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "},  {"&amp;", "&"}, {"&lt;", "<"},    {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&rsquo;", "'"}, {"&mdash;", "\u2014"}};
  for (const auto& [entity, value] : kEntities) {
    if (text.find(entity) != npos) text = replace_all(text, entity, value);
  }
  return text;
}

// Pass 4: words of each line joined by single spaces, empty lines dropped.
std::string tidy_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == npos ? npos : end - start);
    bool first = true;
    for (std::string_view word : split_white_space(line)) {
      if (first && !out.empty()) out += '\n';
      if (!first) out += ' ';
      out.append(word);
      first = false;
    }
    if (end == npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "noscript", "svg", "head"}) {
    text = drop_element(text, name);
  }
  return tidy_lines(decode_entities(strip_tags(text)));
}

}  // namespace vorlen::web
