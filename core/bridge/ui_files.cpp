// Serving the interface files.
#include "core/bridge/ui_files.h"

#include <fstream>
#include <iterator>

#include "core/assets/assets.h"
#include "core/base/text.h"

namespace vorlen::bridge {
namespace {

// The path part of a request target: before "?" or "#"; "/" when empty.
std::string_view target_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  return path.empty() ? std::string_view("/") : path;
}

bool hidden_or_parent(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (!piece.empty() && (piece == ".." || piece.front() == '.')) return true;
    start = end + 1;
  }
  return false;
}

// A name the folder source may read: relative, "/"-separated, no backslash,
// no drive prefix, no empty, "." or ".." piece.
bool plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

HttpReply found(UiFile file, std::string_view requested, bool gzip_ok) {
  HttpReply r;
  r.status = 200;
  r.content_type = std::move(file.content_type);
  r.cache_control = std::string(requested.starts_with("assets/") ? kImmutableCache : kRevalidate);
  if (file.gzip) {
    // Caches between here and the browser keep the two forms apart.
    r.vary = "Accept-Encoding";
    if (gzip_ok) {
      r.content_encoding = "gzip";
      r.body = *file.gzip;
      return r;
    }
  }
  r.body = std::move(file.bytes);
  return r;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a coding's parameters ("q=0.5", "q=0") leave it accepted: only a
// q-value of zero ("0", "0.", "0.000") refuses it.
bool q_not_zero(std::string_view params) {
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view p = trim_spaces(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q')) continue;
    std::string_view v = trim_spaces(p.substr(1));
    if (v.empty() || v.front() != '=') continue;
    v = trim_spaces(v.substr(1));
    if (v.empty() || v.front() != '0') return true;
    for (char c : v.substr(1)) {
      if (c != '.' && c != '0') return true;
    }
    return false;
  }
  return true;
}

HttpReply not_found(std::string body = {}) {
  HttpReply r;
  r.status = 404;
  if (!body.empty()) r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

}  // namespace

UiSource UiSource::embedded(Lookup lookup) {
  UiSource s;
  s.lookup = std::move(lookup);
  return s;
}

UiSource UiSource::folder(std::filesystem::path dir) {
  UiSource s;
  s.dir = std::move(dir);
  return s;
}

std::optional<UiFile> read_ui_file(const UiSource& source, std::string_view name) {
  if (source.lookup) return source.lookup(name);
  if (!source.dir || !plain_relative(name)) return std::nullopt;
  std::filesystem::path p = *source.dir / std::filesystem::path(std::string(name));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return UiFile{std::move(bytes), assets::mime_for_name(name)};
}

bool accepts_gzip(std::string_view accept_encoding) {
  // An explicit gzip entry wins over "*", whichever comes first.
  std::optional<bool> gzip, star;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = trim_spaces(item.substr(0, semi));
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip")) {
      if (!gzip) gzip = q_not_zero(params);
    } else if (coding == "*") {
      if (!star) star = q_not_zero(params);
    }
  }
  if (gzip) return *gzip;
  return star.value_or(false);
}

HttpReply serve_ui_file(const UiSource& source, std::string_view target,
                        std::string_view accept_encoding) {
  std::string_view name = target_path(target);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (hidden_or_parent(name)) return not_found();

  bool gzip_ok = accepts_gzip(accept_encoding);
  std::string_view looked = name.empty() ? std::string_view("index.html") : name;
  if (auto f = read_ui_file(source, looked)) return found(std::move(*f), name, gzip_ok);
  if (name.find('.') == std::string_view::npos) {
    if (auto f = read_ui_file(source, "index.html")) return found(std::move(*f), name, gzip_ok);
  }
  // The start page itself is missing: the interface was never built.
  if (name.empty() || name == "index.html") return not_found(std::string(kUiNotBuilt));
  return not_found();
}

}  // namespace vorlen::bridge
