// The vault: small secrets kept as one text file each in the data folder's
// `connectors` folder (pasted connector tokens, stored sign-ins, the agents'
// own API keys, the cloud-backup recovery code).
//
// An entry is named by a short name (1 to 80 characters of a-z, 0-9, "-"
// and ".", not starting with "." and without ".."), and lives in the file
// "<name>.token". The vault checks names, stores and returns trimmed texts,
// and overwrites a file with zeros before deleting it; what a value means is
// the caller's business. Files are 0600 in a 0700 folder and are replaced
// atomically, so a reader sees the old value or the new, never part of one.
// Reads never fail: a missing, unreadable or blank entry is simply absent.
//
// The vault has no lock of its own: each call is a short series of blocking
// file calls on the caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::vault {

inline constexpr std::string_view kVaultFolder = "connectors";
inline constexpr std::size_t kMaxEntryName = 80;

inline constexpr std::string_view kBadName = "that isn't a login name";
inline constexpr std::string_view kEmptyValue = "that's empty";

// Whether `name` may name an entry.
bool valid_entry_name(std::string_view name);

// The file of an entry: data folder / "connectors" / "<name>.token"; for a
// name that breaks the rules, the file of the entry "invalid" (the calls
// below check the name first and never use it).
std::filesystem::path vault_path(const std::filesystem::path& data_root, std::string_view name);

// Stores the value, trimmed of white space, under the name. Fails with
// "that isn't a login name", "that's empty" (nothing is created), or the
// file system's error.
Status vault_write(const std::filesystem::path& data_root, std::string_view name,
                   std::string_view value);

// The entry's trimmed text; none for a bad name (the disk is not touched),
// a missing or unreadable file, text that is not UTF-8, or a blank value.
std::optional<std::string> vault_read(const std::filesystem::path& data_root,
                                      std::string_view name);

// Whether `vault_read` gives a text; no copy of the secret is kept.
bool vault_has(const std::filesystem::path& data_root, std::string_view name);

// Overwrites and deletes the entry's file. A bad name does nothing; a
// missing entry gives the file system's error (callers usually ignore it).
Status vault_remove(const std::filesystem::path& data_root, std::string_view name);

// Overwrites a file in place with zeros over its whole length, then deletes
// it. A failure to read the file's status (no such file) is given back and
// nothing else happens; a failed overwrite does not stop the deletion, whose
// outcome is given back. A symbolic link is deleted, never written through.
Status shred_file(const std::filesystem::path& path);

// Writes a file that holds a secret: mode 0600, replaced atomically. The
// folder must exist.
Status write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// Overwrites the text's bytes with zeros and empties it.
void wipe(std::string& text);

}  // namespace vorlen::vault
