// The web interface's files, embedded into the program when it is built
// (from ui/dist, stored deflated) and handed out decoded.
//
// `embedded_ui_asset` is the lookup the desktop window's scheme handler and
// the phone bridge both use; it falls back to the start page so that every
// address of the single-page interface loads it. Any thread may call these;
// a file is inflated once and then kept, and so is its gzip form, which is
// the stored deflate stream rewrapped (nothing is compressed per request).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::assets {

struct UiAsset {
  std::string bytes;
  std::string mime;
  // The same bytes as a gzip member, for browsers that accept it; null when
  // that form would not be smaller (images that are compressed already).
  std::shared_ptr<const std::string> gzip;
};

// The content type for a file name, by the text after its last "." (the
// whole name when there is none), compared exactly; unknown gives
// "application/octet-stream".
std::string mime_for_name(std::string_view name);

// The file stored under `key` exactly ("/index.html"), or none.
std::optional<UiAsset> embedded_file(std::string_view key);

// The lookup of the interface files: drops one trailing "/", percent-decodes,
// takes "index.html" for an empty name and drops one leading "/"; then tries
// the name, the name + ".html", the name + "/index.html" and at last
// "index.html". None only when all four are missing.
std::optional<UiAsset> embedded_ui_asset(std::string_view name);

// Every key, in byte order (for diagnostics and tests).
std::vector<std::string> embedded_keys();

// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits stays.
std::string percent_decode(std::string_view text);

}  // namespace vorlen::assets
