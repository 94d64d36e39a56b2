// Lookup and inflation of the embedded interface files.
#include "core/assets/assets.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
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
    {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},          {"html", "text/html; charset=utf-8"},
    {"json", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},     {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},      {"woff", "font/woff"},
    {"woff2", "font/woff2"},      {"txt", "text/plain; charset=utf-8"},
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

// The gzip forms, made once per file; `gzip_made` tells "not smaller" (a
// null form) from "not made yet". Guarded by cache_mutex like the above.
std::vector<std::shared_ptr<const std::string>>& gzip_cache() {
  static std::vector<std::shared_ptr<const std::string>> c(kEmbeddedFileCount);
  return c;
}
std::vector<bool>& gzip_made() {
  static std::vector<bool> made(kEmbeddedFileCount, false);
  return made;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The stored zlib stream (two bytes of header, the deflate data, four of
// Adler-32) as a gzip member: ten bytes of header, the same deflate data,
// then CRC-32 and the length of the inflated bytes.
std::shared_ptr<const std::string> rewrap_as_gzip(const EmbeddedFile& f,
                                                  const std::string& inflated) {
  if (f.packed_size < 6 || inflated.size() > 0xffffffffu) return nullptr;
  const unsigned char cmf = f.packed[0];
  const unsigned char flg = f.packed[1];
  // Deflate with no preset dictionary, as our build step writes it.
  if ((cmf & 0x0f) != 8 || (flg & 0x20) != 0) return nullptr;
  const std::size_t body = f.packed_size - 6;
  const std::size_t total = 10 + body + 8;
  if (total >= inflated.size()) return nullptr;
  auto out = std::make_shared<std::string>();
  out->reserve(total);
  const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 2, '\xff'};
  out->append(header, sizeof header);
  out->append(reinterpret_cast<const char*>(f.packed) + 2, body);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(inflated.data()),
              static_cast<uInt>(inflated.size()));
  put_le32(*out, static_cast<std::uint32_t>(crc));
  put_le32(*out, static_cast<std::uint32_t>(inflated.size()));
  return out;
}

std::shared_ptr<const std::string> gzip_of(const EmbeddedFile& f, const std::string& inflated) {
  std::size_t index = static_cast<std::size_t>(&f - kEmbeddedFiles);
  {
    std::lock_guard<std::mutex> l(cache_mutex);
    if (gzip_made()[index]) return gzip_cache()[index];
  }
  auto made = rewrap_as_gzip(f, inflated);
  std::lock_guard<std::mutex> l(cache_mutex);
  if (!gzip_made()[index]) {
    gzip_cache()[index] = made;
    gzip_made()[index] = true;
  }
  return gzip_cache()[index];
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
  return UiAsset{*bytes, mime_for_name(key), gzip_of(*f, *bytes)};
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
