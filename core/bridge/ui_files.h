// The web interface's files over HTTP: every bridge request that is not the
// WebSocket or the widget asks for one of them.
//
// Hidden and parent-directory paths are refused; other addresses of the
// single-page interface get "index.html"; whatever lies under "assets/"
// (content-hashed names) may be cached for a year, everything else is
// revalidated, so a new build reaches phones at their next load. A file
// with a gzip form goes out in it to a browser that accepts gzip.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/http_types.h"

namespace vorlen::bridge {

struct UiFile {
  std::string bytes;
  std::string content_type;
  // The same bytes gzip-encoded, made once by whoever holds the file; null
  // when there is no such form.
  std::shared_ptr<const std::string> gzip = nullptr;
};

// Where the interface files come from: the program's embedded set (a lookup
// with fallbacks of its own), or a folder on disk.
struct UiSource {
  using Lookup = std::function<std::optional<UiFile>(std::string_view name)>;
  static UiSource embedded(Lookup lookup);
  static UiSource folder(std::filesystem::path dir);

  Lookup lookup;                             // set for the embedded set
  std::optional<std::filesystem::path> dir;  // set for a folder
};

inline constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";
inline constexpr std::string_view kRevalidate = "no-cache";
inline constexpr std::string_view kUiNotBuilt = "UI not built: run `npm --prefix ui run build`";

// The file `name` (no leading "/") from the source. A folder source reads
// only plain relative names inside the folder; anything else is missing.
std::optional<UiFile> read_ui_file(const UiSource& source, std::string_view name);

// Whether an Accept-Encoding value takes gzip: a "gzip" (or "x-gzip", or
// else "*") coding whose q-value is not zero. Reads the text in place.
bool accepts_gzip(std::string_view accept_encoding);

// Answers one request by its target ("/path?query") and its Accept-Encoding
// header (empty when it sent none); every method alike.
HttpReply serve_ui_file(const UiSource& source, std::string_view target,
                        std::string_view accept_encoding = {});

}  // namespace vorlen::bridge
