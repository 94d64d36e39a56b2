// Office Open XML files read through their ZIP parts (minizip over the
// bytes in memory) and a small XML text scan; see extract.h.
//
// Bounds: each part is read up to the part limit and all parts together up
// to the total, so a small archive that expands to gigabytes costs no more
// than the limits; a part cut there ends at its last whole character. The
// scan is linear: the next opening and the next paragraph end are searched
// once and kept until the walk passes them.
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>

#include "core/attach/extract.h"
#include "core/base/text.h"
#include "core/base/unicode.h"

namespace vorlen::attach {

namespace {

// ---- The archive in memory, as minizip's file functions ----

struct MemFile {
  std::string_view bytes;
  std::uint64_t pos = 0;
};

voidpf ZCALLBACK mem_open(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK mem_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemFile*>(stream);
  if (f->pos >= f->bytes.size()) return 0;
  std::uint64_t n = std::min<std::uint64_t>(size, f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, n);
  f->pos += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK mem_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK mem_tell(voidpf, voidpf stream) { return static_cast<MemFile*>(stream)->pos; }

long ZCALLBACK mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemFile*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = f->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = f->bytes.size(); break;
    default: return -1;
  }
  if (offset > f->bytes.size() || base > f->bytes.size() - offset) return -1;
  f->pos = base + offset;
  return 0;
}

int ZCALLBACK mem_close(voidpf, voidpf) { return 0; }
int ZCALLBACK mem_error(voidpf, voidpf) { return 0; }

// Closes the archive on every path out.
struct Archive {
  unzFile file = nullptr;
  ~Archive() {
    if (file) unzClose(file);
  }
};

// The length of the longest prefix of `text` that ends at a whole UTF-8
// character (a sequence cut at its end is dropped).
std::size_t whole_characters(std::string_view text) {
  std::size_t n = text.size();
  // Look back at most three bytes for the lead byte of the last sequence.
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    return len > back ? n - back : n;
  }
  return n;
}

// Reads the current entry, at most `limit` bytes; whether more was left.
Result<std::pair<std::string, bool>> read_entry(unzFile zip, const std::string& name,
                                                std::size_t limit) {
  if (unzOpenCurrentFile(zip) != UNZ_OK)
    return Error("the part " + echo_text(name) + " can't be opened");
  std::string out;
  char buf[65536];
  bool more = false;
  for (;;) {
    std::size_t room = limit - out.size();
    if (room == 0) {
      // One byte more tells whether the part was cut.
      char probe;
      int n = unzReadCurrentFile(zip, &probe, 1);
      if (n < 0) {
        unzCloseCurrentFile(zip);
        return Error("the part " + echo_text(name) + " can't be read");
      }
      more = n > 0;
      break;
    }
    int n = unzReadCurrentFile(zip, buf, static_cast<unsigned>(std::min(room, sizeof buf)));
    if (n < 0) {
      unzCloseCurrentFile(zip);
      return Error("the part " + echo_text(name) + " can't be read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // A part read to its end is checked against its stored checksum here.
  if (unzCloseCurrentFile(zip) != UNZ_OK && !more) {
    return Error("the part " + echo_text(name) + " can't be read");
  }
  return std::make_pair(std::move(out), more);
}

// Where the next opening of `element` starts at or after `from`: "<" and
// the name followed by ">", "/" or white space (so "<w:tbl" is no opening
// of "w:t").
std::size_t next_opening(std::string_view xml, std::string_view element, std::size_t from) {
  for (;;) {
    std::size_t at = xml.find('<', from);
    if (at == std::string_view::npos) return at;
    std::size_t after = at + 1 + element.size();
    if (after < xml.size() && xml.compare(at + 1, element.size(), element) == 0) {
      char c = xml[after];
      if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return at;
    }
    from = at + 1;
  }
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> read_office_parts(
    std::string_view bytes, std::string_view prefix, std::size_t part_limit,
    std::size_t total_limit) {
  MemFile mem{bytes, 0};
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = mem_open;
  funcs.zread_file = mem_read;
  funcs.zwrite_file = mem_write;
  funcs.ztell64_file = mem_tell;
  funcs.zseek64_file = mem_seek;
  funcs.zclose_file = mem_close;
  funcs.zerror_file = mem_error;
  funcs.opaque = &mem;
  Archive archive;
  archive.file = unzOpen2_64("memory", &funcs);
  if (!archive.file) return Error("not a readable Office file");

  // The names, with where each entry sits, so that no entry is searched for
  // by name again.
  struct Part {
    std::string name;
    unz64_file_pos pos;
  };
  std::vector<Part> parts;
  for (int r = unzGoToFirstFile(archive.file); r == UNZ_OK; r = unzGoToNextFile(archive.file)) {
    unz_file_info64 info;
    char name[1024];
    if (unzGetCurrentFileInfo64(archive.file, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      return Error("not a readable Office file");
    }
    if (info.size_filename >= sizeof name) continue;  // longer than any part we read
    std::string_view n(name, info.size_filename);
    if (!n.starts_with(prefix) || !n.ends_with(".xml")) continue;
    Part p{std::string(n), {}};
    if (unzGetFilePos64(archive.file, &p.pos) != UNZ_OK) return Error("not a readable Office file");
    parts.push_back(std::move(p));
  }
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });

  std::vector<std::pair<std::string, std::string>> out;
  std::size_t total = 0;
  for (Part& p : parts) {
    if (total >= total_limit) break;  // what was read so far is kept
    if (unzGoToFilePos64(archive.file, &p.pos) != UNZ_OK) {
      return Error("the part " + echo_text(p.name) + " can't be opened");
    }
    std::size_t limit = std::min(part_limit, total_limit - total);
    auto [text, cut] = VORLEN_TRY(read_entry(archive.file, p.name, limit));
    if (cut) text.erase(whole_characters(text));
    if (!is_valid_utf8(text)) return Error("the part " + echo_text(p.name) + " isn't UTF-8 text");
    total += text.size();
    out.emplace_back(std::move(p.name), std::move(text));
    if (cut) break;  // a bound was reached: nothing further is read
  }
  return out;
}

std::string decode_xml_entities(std::string_view text) {
  std::string s(text);
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    if (s.find(from) == std::string::npos) continue;
    std::string next;
    next.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
      next.append(s, pos, at - pos);
      next.append(to);
    }
    next.append(s, pos, std::string::npos);
    s = std::move(next);
  }
  return s;
}

std::string element_text(std::string_view xml, std::string_view element,
                         std::string_view paragraph) {
  const std::string para_end = "</" + std::string(paragraph) + ">";
  const std::string end_tag = "</" + std::string(element) + ">";
  constexpr std::size_t npos = std::string_view::npos;
  std::string out;
  std::size_t pos = 0;
  // The next opening and paragraph end found so far; each is searched again
  // only once the walk has passed it, and "none" stays none.
  std::size_t open = next_opening(xml, element, 0);
  std::size_t pend = xml.find(para_end);
  while (true) {
    if (open != npos && open < pos) open = next_opening(xml, element, pos);
    if (pend != npos && pend < pos) pend = xml.find(para_end, pos);
    if (pend != npos && (open == npos || pend < open)) {
      out += '\n';
      pos = pend + para_end.size();
      continue;
    }
    if (open == npos) break;
    std::size_t close = xml.find('>', open);
    if (close == npos) break;
    if (xml[close - 1] == '/') {
      pos = close + 1;
      continue;
    }
    std::size_t end = xml.find(end_tag, close + 1);
    if (end == npos) break;
    out += decode_xml_entities(xml.substr(close + 1, end - close - 1));
    pos = end + end_tag.size();
  }
  return out;
}

Result<std::string> docx_text(std::string_view bytes) {
  auto parts = VORLEN_TRY(read_office_parts(bytes, "word/document"));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += element_text(parts[i].second, "w:t", "w:p");
  }
  return out;
}

namespace {

// The pieces of `text` between occurrences of `sep` (the piece after the
// last one included).
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (std::size_t at; (at = text.find(sep, pos)) != std::string_view::npos;
       pos = at + sep.size()) {
    out.push_back(text.substr(pos, at - pos));
  }
  out.push_back(text.substr(pos));
  return out;
}

std::optional<std::size_t> read_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

std::string cell_text(std::string_view cell, const std::vector<std::string>& shared) {
  std::size_t gt = cell.find('>');
  std::string_view start = gt == std::string_view::npos ? std::string_view() : cell.substr(0, gt);
  std::optional<std::string> value;
  if (std::size_t v = cell.find("<v>"); v != std::string_view::npos) {
    if (std::size_t ve = cell.find("</v>", v + 3); ve != std::string_view::npos) {
      value = decode_xml_entities(cell.substr(v + 3, ve - v - 3));
    }
  }
  if (start.find("t=\"s\"") != std::string_view::npos) {
    if (!value) return {};
    auto index = read_index(*value);
    if (!index || *index >= shared.size()) return {};
    return shared[*index];
  }
  if (cell.find("<is>") != std::string_view::npos) return element_text(cell, "t", "is");
  return value.value_or(std::string());
}

}  // namespace

Result<std::string> xlsx_text(std::string_view bytes) {
  std::vector<std::string> shared;
  auto strings = VORLEN_TRY(read_office_parts(bytes, "xl/sharedStrings"));
  if (!strings.empty()) {
    for (std::string_view piece : split(strings.front().second, "</si>")) {
      shared.push_back(element_text(piece, "t", "si"));
    }
  }
  auto sheets = VORLEN_TRY(read_office_parts(bytes, "xl/worksheets/sheet"));
  std::vector<std::string> lines;
  for (std::size_t n = 0; n < sheets.size(); ++n) {
    lines.push_back("--- Sheet " + std::to_string(n + 1) + " ---");
    for (std::string_view row : split(sheets[n].second, "</row>")) {
      std::vector<std::string_view> pieces = split(row, "<c ");
      if (pieces.size() < 2) continue;  // no cell
      std::string line;
      bool any = false;
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string text = cell_text(pieces[i], shared);
        any = any || !text.empty();
        if (i > 1) line += '\t';
        line += text;
      }
      if (any) lines.push_back(std::move(line));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> pptx_text(std::string_view bytes) {
  auto slides = VORLEN_TRY(read_office_parts(bytes, "ppt/slides/slide"));
  std::string out;
  for (std::size_t n = 0; n < slides.size(); ++n) {
    if (n > 0) out += "\n\n";
    out += "--- Slide " + std::to_string(n + 1) + " ---\n";
    out += trim(element_text(slides[n].second, "a:t", "a:p"));
  }
  return out;
}

}  // namespace vorlen::attach
