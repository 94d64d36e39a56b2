// Serving the interface files.
#include "core/bridge/ui_files.h"

#include <fstream>
#include <iterator>

#include "core/assets/assets.h"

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

HttpReply found(UiFile file, std::string_view requested) {
  HttpReply r;
  r.status = 200;
  r.content_type = std::move(file.content_type);
  r.cache_control = std::string(requested.starts_with("assets/") ? kImmutableCache : kRevalidate);
  r.body = std::move(file.bytes);
  return r;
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

HttpReply serve_ui_file(const UiSource& source, std::string_view target) {
  std::string_view name = target_path(target);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (hidden_or_parent(name)) return not_found();

  std::string_view looked = name.empty() ? std::string_view("index.html") : name;
  if (auto f = read_ui_file(source, looked)) return found(std::move(*f), name);
  if (name.find('.') == std::string_view::npos) {
    if (auto f = read_ui_file(source, "index.html")) return found(std::move(*f), name);
  }
  // The start page itself is missing: the interface was never built.
  if (name.empty() || name == "index.html") return not_found(std::string(kUiNotBuilt));
  return not_found();
}

}  // namespace vorlen::bridge
