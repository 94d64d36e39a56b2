// The file helpers of the settings: the whole text of `settings.toml`, its
// atomic private replacement and its modification time. The operating-system
// work itself is the platform layer's.
#include <system_error>

#include "core/base/unicode.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/settings/settings_internal.h"

namespace vorlen::settings_detail {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_text_file(const fs::path& path) {
  auto bytes = read_own_file(path);
  if (!bytes) {
    if (os_error_code(bytes.error()) == ENOENT) return std::optional<std::string>();
    return bytes.error();
  }
  if (!is_valid_utf8(*bytes)) {
    return Error::wrap("reading " + path.string(), Error("stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(bytes.take());
}

Status write_private_file(const fs::path& path, std::string_view text) {
  // A settings file kept elsewhere and linked into the data folder stays
  // where it is: the link's target is the file replaced.
  fs::path target = path;
  std::error_code ec;
  for (int hops = 0; hops < 16 && fs::is_symlink(target, ec); ++hops) {
    fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return write_file_atomic(target, text, kPrivateFileMode);
}

std::optional<fs::file_time_type> file_mtime(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace vorlen::settings_detail
