// Lookup and inflation of the embedded interface files.
#include "core/assets/assets.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/assets/embedded_table.h"

namespace vorlen::assets {
namespace {

using detail::EmbeddedFile;
using detail::kEmbeddedFileCount;
using detail::kEmbeddedFiles;

struct MimeEntry {
  std::string_view ext;
  std::string_view mime;
};

constexpr MimeEntry kMimeTable[] = {
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"html", "text/html; charset=utf-8"},
    {"json", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
};

const EmbeddedFile* find(std::string_view key) {
  const EmbeddedFile* begin = kEmbeddedFiles;
  const EmbeddedFile* end = kEmbeddedFiles + kEmbeddedFileCount;
  auto it = std::lower_bound(begin, end, key, [](const EmbeddedFile& f, std::string_view k) {
    return std::string_view(f.key) < k;
  });
  if (it == end || std::string_view(it->key) != key) return nullptr;
  return it;
}

// Inflated files, kept once made. The mutex guards the vector; the strings
// themselves never change after they are stored.
std::mutex cache_mutex;
std::vector<std::shared_ptr<const std::string>>& cache() {
  static std::vector<std::shared_ptr<const std::string>> c(kEmbeddedFileCount);
  return c;
}

std::shared_ptr<const std::string> inflate(const EmbeddedFile& f) {
  std::size_t index = static_cast<std::size_t>(&f - kEmbeddedFiles);
  {
    std::lock_guard<std::mutex> l(cache_mutex);
    if (cache()[index]) return cache()[index];
  }
  auto out = std::make_shared<std::string>(f.size, '\0');
  uLongf size = static_cast<uLongf>(f.size);
  int rc = uncompress(reinterpret_cast<Bytef*>(out->data()), &size, f.packed,
                      static_cast<uLong>(f.packed_size));
  // The table is made by our own build step; a stream that does not inflate
  // to its recorded size is a broken build, not outside input.
  if (rc != Z_OK || size != f.size) return nullptr;
  std::lock_guard<std::mutex> l(cache_mutex);
  if (!cache()[index]) cache()[index] = out;
  return cache()[index];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string mime_for_name(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  for (const MimeEntry& e : kMimeTable) {
    if (e.ext == ext) return std::string(e.mime);
  }
  return "application/octet-stream";
}

std::optional<UiAsset> embedded_file(std::string_view key) {
  const EmbeddedFile* f = find(key);
  if (f == nullptr) return std::nullopt;
  auto bytes = inflate(*f);
  if (!bytes) return std::nullopt;
  return UiAsset{*bytes, mime_for_name(key)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<UiAsset> embedded_ui_asset(std::string_view name) {
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string path = percent_decode(name);
  if (path.empty()) path = "index.html";
  if (path.front() == '/') path.erase(0, 1);
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (auto f = embedded_file(key)) return f;
  }
  return std::nullopt;
}

std::vector<std::string> embedded_keys() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) keys.emplace_back(kEmbeddedFiles[i].key);
  return keys;
}

}  // namespace vorlen::assets
