// The in-place TOML editor behind the keyed edits of settings.toml.
//
// toml++ reads the text and tells where every key, value and table header
// stands (lines and columns, columns counted in code points); the edits
// themselves work on the text's lines, so everything they do not touch keeps
// its exact bytes. After each change the text is parsed again, which keeps
// the positions current and refuses any change that would leave text that no
// longer reads.
#include <toml++/toml.h>

#include <algorithm>

#include "core/settings/settings_internal.h"

namespace vorlen::settings_detail {

namespace {

const toml::table& table_of(const std::shared_ptr<const void>& doc) {
  return *static_cast<const toml::table*>(doc.get());
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

bool is_comment(std::string_view line) {
  auto at = line.find_first_not_of(" \t");
  return at != std::string_view::npos && line[at] == '#';
}

std::string_view indentation(std::string_view line) {
  return line.substr(0, std::min(line.find_first_not_of(" \t"), line.size()));
}

// Where a text stands: its table headers and the lines each key-value pair
// spans (from its key to the end of its value).
struct Layout {
  std::vector<std::size_t> headers;  // 1-based line numbers, sorted
  struct Span {
    std::size_t first, last;  // 1-based, inclusive
  };
  std::vector<Span> pairs;
};

}  // namespace

Result<EditableToml> EditableToml::parse(std::string_view text) {
  EditableToml doc;
  if (text.starts_with("\xEF\xBB\xBF")) doc.bom_ = true;
  doc.final_newline_ = text.empty() || text.back() == '\n';
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    doc.lines_.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  doc.crlf_ = !doc.lines_.empty() && doc.lines_.front().ends_with('\r');
  VORLEN_TRY(doc.reparse());
  return doc;
}

std::string EditableToml::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (i + 1 < lines_.size() || final_newline_) out += '\n';
  }
  return out;
}

Status EditableToml::reparse_or_restore(std::vector<std::string> saved) {
  Status s = reparse();
  if (!s) {
    lines_ = std::move(saved);
    VORLEN_TRY(reparse());
  }
  return s;
}

Status EditableToml::reparse() {
  std::string t = text();
  if (auto deep = too_deep_error(t)) return Error(std::move(*deep));
  try {
    doc_ = std::make_shared<toml::table>(toml::parse(t));
  } catch (const toml::parse_error& e) {
    auto s = e.source().begin;
    return Error(
        render_toml_error(t, s.line ? s.line : 1, s.column ? s.column : 1, 1, e.description(), {}));
  }
  return ok_status();
}

namespace {

// Byte offset of a 1-based code-point column on a line.
std::size_t byte_at(std::string_view line, std::size_t column, bool bom) {
  std::size_t at = bom ? 3 : 0;
  for (std::size_t c = 1; c < column && at < line.size(); ++c) {
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
  }
  return std::min(at, line.size());
}

bool starts_header(const std::vector<std::string>& lines, toml::source_position p, bool bom) {
  if (p.line == 0 || p.line > lines.size()) return false;
  const std::string& line = lines[p.line - 1];
  std::size_t at = byte_at(line, p.column, bom && p.line == 1);
  return at < line.size() && line[at] == '[';
}

void walk(const toml::table& t, const std::vector<std::string>& lines, bool bom, Layout& out) {
  for (auto&& [key, value] : t) {
    if (auto* sub = value.as_table(); sub && !sub->is_inline()) {
      if (starts_header(lines, sub->source().begin, bom))
        out.headers.push_back(sub->source().begin.line);
      walk(*sub, lines, bom, out);
    } else if (auto* arr = value.as_array(); arr && !arr->empty() && arr->is_array_of_tables() &&
                                             !arr->get(0)->as_table()->is_inline()) {
      for (auto& element : *arr) {
        auto* et = element.as_table();
        out.headers.push_back(et->source().begin.line);
        walk(*et, lines, bom, out);
      }
    } else {
      out.pairs.push_back({key.source().begin.line, value.source().end.line});
    }
  }
}

Layout layout_of(const toml::table& doc, const std::vector<std::string>& lines, bool bom) {
  Layout l;
  walk(doc, lines, bom, l);
  std::sort(l.headers.begin(), l.headers.end());
  l.headers.erase(std::unique(l.headers.begin(), l.headers.end()), l.headers.end());
  return l;
}

// Why a section cannot be edited in place, or nothing when it can: it must
// be a standard table whose own header line opens it.
std::optional<std::string> section_problem(const toml::table& doc, std::string_view name,
                                           const std::vector<std::string>& lines, bool bom) {
  const toml::node* n = doc.get(name);
  if (!n) return std::nullopt;
  std::string how;
  if (auto* t = n->as_table()) {
    if (t->is_inline()) {
      how = "is written inline";
    } else if (!starts_header(lines, t->source().begin, bom)) {
      how = "is written with dotted keys";
    } else {
      for (auto&& [k, v] : *t) {
        if (auto* sub = v.as_table();
            sub && !sub->is_inline() && sub->source().begin == t->source().begin) {
          how = "has no header line of its own";
        }
      }
      if (how.empty()) return std::nullopt;
    }
  } else if (n->is_array()) {
    how = "is written as an array";
  } else {
    how = "is a plain value";
  }
  return "[" + std::string(name) + "] " + how + "; write it as a [" + std::string(name) +
         "] section with its own header line";
}

}  // namespace

Status EditableToml::ensure_section(std::string_view section) {
  const toml::table& doc = table_of(doc_);
  if (doc.contains(section)) {
    if (auto problem = section_problem(doc, section, lines_, bom_)) return Error(*problem);
    return ok_status();
  }
  Layout l = layout_of(doc, lines_, bom_);
  // The comment lines that close the text stay at its end: the new section
  // goes in front of them (and after the blank lines before them).
  std::size_t content_end = l.headers.empty() ? 0 : l.headers.back();
  for (auto& p : l.pairs) content_end = std::max(content_end, p.last);
  std::size_t at = lines_.size();
  while (at > content_end && (is_blank(lines_[at - 1]) || is_comment(lines_[at - 1]))) --at;
  while (at < lines_.size() && !is_comment(lines_[at])) ++at;
  auto saved = lines_;
  std::vector<std::string> added;
  std::string cr = crlf_ ? "\r" : "";
  if (at > 0 && !is_blank(lines_[at - 1])) added.push_back(cr);
  added.push_back("[" + std::string(section) + "]" + cr);
  if (at < lines_.size()) added.push_back(cr);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  return reparse_or_restore(std::move(saved));
}

Status EditableToml::set(std::string_view section, std::string_view key, std::string_view value) {
  const toml::table& doc = table_of(doc_);
  const toml::table* table = &doc;
  std::size_t header = 0;  // 1-based line of the section's header; 0 for the root
  if (!section.empty()) {
    if (auto problem = section_problem(doc, section, lines_, bom_)) return Error(*problem);
    table = doc.get_as<toml::table>(section);
    if (!table) return Error("[" + std::string(section) + "] is missing");
    header = table->source().begin.line;
  }
  auto saved = lines_;
  std::string cr = crlf_ ? "\r" : "";
  std::string where =
      section.empty() ? std::string(key) : std::string(section) + "." + std::string(key);

  if (const toml::node* old = table->get(key)) {
    if ((old->is_table() && !old->as_table()->is_inline()) ||
        (old->is_array_of_tables() && !old->as_array()->empty() &&
         !old->as_array()->get(0)->as_table()->is_inline())) {
      return Error(where + " is a table; it cannot take a single value");
    }
    // The key keeps its place and the way it is written; the rest of its
    // lines (old value, a comment behind it) give way to the new value.
    auto k = table->find(key)->first.source();
    std::size_t first = k.begin.line, last = old->source().end.line;
    std::string& line = lines_[first - 1];
    std::string head = line.substr(0, byte_at(line, k.end.column, bom_ && first == 1));
    std::string replaced = head + " = " + std::string(value) + cr;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first - 1),
                 lines_.begin() + static_cast<std::ptrdiff_t>(last));
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(first - 1), replaced);
    return reparse_or_restore(std::move(saved));
  }

  Layout l = layout_of(doc, lines_, bom_);
  std::size_t region_end = lines_.size() + 1;  // the next header, exclusive
  for (std::size_t h : l.headers) {
    if (h > header) {
      region_end = h;
      break;
    }
  }
  std::size_t last = 0;
  for (auto& p : l.pairs) {
    if (p.first > header && p.first < region_end) last = std::max(last, p.last);
  }
  std::size_t insert_at;  // 0-based index of the new line
  std::string indent;
  if (last) {
    insert_at = last;
    // Indent like the key that now ends the section.
    for (auto& p : l.pairs) {
      if (p.last == last) indent = std::string(indentation(lines_[p.first - 1]));
    }
  } else if (header) {
    insert_at = header;
  } else {
    // A root without keys: in front of the comment lines that belong to the
    // first header (or that close the text when there is none).
    insert_at = region_end - 1;
    while (insert_at > 0 && is_comment(lines_[insert_at - 1])) --insert_at;
    // Keep the root's keys apart from what follows them.
    if (insert_at < lines_.size() && !is_blank(lines_[insert_at])) {
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), cr);
    }
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at),
                indent + std::string(key) + " = " + std::string(value) + cr);
  return reparse_or_restore(std::move(saved));
}

Status EditableToml::remove(std::string_view section, std::string_view key) {
  const toml::table& doc = table_of(doc_);
  const toml::table* table = &doc;
  if (!section.empty()) {
    if (auto problem = section_problem(doc, section, lines_, bom_)) return Error(*problem);
    table = doc.get_as<toml::table>(section);
    if (!table) return ok_status();
  }
  const toml::node* old = table->get(key);
  if (!old) return ok_status();
  if (old->is_table() && !old->as_table()->is_inline()) {
    return Error(std::string(section) + "." + std::string(key) +
                 " is a table; it cannot be removed here");
  }
  std::size_t first = table->find(key)->first.source().begin.line, last = old->source().end.line;
  auto saved = lines_;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first - 1),
               lines_.begin() + static_cast<std::ptrdiff_t>(last));
  return reparse_or_restore(std::move(saved));
}

Status EditableToml::remove_section(std::string_view section) {
  const toml::table& doc = table_of(doc_);
  const toml::node* node = doc.get(section);
  if (!node) return ok_status();
  if (auto problem = section_problem(doc, section, lines_, bom_)) return Error(*problem);
  const toml::table* table = node->as_table();
  for (auto&& [k, v] : *table) {
    if (v.is_table() || v.is_array_of_tables()) {
      return Error("[" + std::string(section) + "] has sub-tables; it cannot be removed here");
    }
  }
  std::size_t header = table->source().begin.line;
  std::size_t last = header;
  for (auto&& [k, v] : *table) last = std::max<std::size_t>(last, v.source().end.line);
  auto saved = lines_;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(header - 1),
               lines_.begin() + static_cast<std::ptrdiff_t>(last));
  return reparse_or_restore(std::move(saved));
}

}  // namespace vorlen::settings_detail
