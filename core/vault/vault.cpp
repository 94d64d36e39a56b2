// The vault's entries on disk; see vault.h.
#include "core/vault/vault.h"

#include <system_error>

#include "core/base/unicode.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen::vault {

namespace fs = std::filesystem;

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

void wipe(std::string& text) {
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.capacity(); ++i) p[i] = 0;
  text.clear();
}

bool valid_entry_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryName) return false;
  if (name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

fs::path vault_path(const fs::path& data_root, std::string_view name) {
  std::string file = valid_entry_name(name) ? std::string(name) : std::string("invalid");
  return data_root / kVaultFolder / (file + ".token");
}

Status write_secret_file(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, kPrivateFileMode);
}

Status vault_write(const fs::path& data_root, std::string_view name, std::string_view value) {
  if (!valid_entry_name(name)) return Error(std::string(kBadName));
  std::string_view v = trim(value);
  if (v.empty()) return Error(std::string(kEmptyValue));
  fs::path p = vault_path(data_root, name);
  VORLEN_TRY(create_private_dir(p.parent_path()));
  return write_secret_file(p, v);
}

std::optional<std::string> vault_read(const fs::path& data_root, std::string_view name) {
  if (!valid_entry_name(name)) return std::nullopt;
  auto read = read_own_file(vault_path(data_root, name));
  if (!read) return std::nullopt;
  std::string whole = std::move(read).value();
  std::optional<std::string> out;
  // Text that is not UTF-8 is not a value we stored.
  if (is_valid_utf8(whole)) {
    std::string_view v = trim(whole);
    if (!v.empty()) out = std::string(v);
  }
  wipe(whole);
  return out;
}

bool vault_has(const fs::path& data_root, std::string_view name) {
  auto v = vault_read(data_root, name);
  if (!v) return false;
  wipe(*v);
  return true;
}

Status shred_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return os_error("removing " + path.string(), ec.value());
  if (st.type() == fs::file_type::not_found) {
    return os_error("removing " + path.string(), ENOENT);
  }
  // Only a regular file is written; a link or anything else is only deleted.
  if (st.type() == fs::file_type::regular) (void)overwrite_with_zeros(path);
  if (!fs::remove(path, ec) && ec) return os_error("removing " + path.string(), ec.value());
  return ok_status();
}

Status vault_remove(const fs::path& data_root, std::string_view name) {
  if (!valid_entry_name(name)) return ok_status();
  return shred_file(vault_path(data_root, name));
}

}  // namespace vorlen::vault
