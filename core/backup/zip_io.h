// The ZIP archives of backups, on minizip: a writer that streams entries
// into a new file exactly as a backup's entries must look, and a reader that
// walks an archive's central directory and streams an entry's content out.
//
// Writer: every entry Deflate level 6, dated 1980-01-01 00:00:00 (DOS date
// 0x0021, time 0), with the ZIP64 extra field (0x0001) in its local header
// holding the real uncompressed and compressed sizes, general-purpose bit 11
// on names with a byte above 0x7F, made by Unix with mode 0644. minizip
// leaves that extra field zero for entries under 4 GiB, so the writer fills
// it in after each entry (the file is written through our own descriptor,
// so the bytes are patched in place without moving minizip's position).
//
// Reader: names come back whole, embedded NUL bytes included, so a caller
// can refuse them. Errors are the operating system's text for I/O failures
// and a short text per minizip or zlib code otherwise.
//
// Neither type is shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::backup {

// The size of the pieces files are streamed in.
inline constexpr std::size_t kZipChunk = 256 * 1024;

class ZipWriter {
 public:
  // Creates (or truncates) the file, mode 0600; a failure is the system's
  // error. The file is closed when the writer goes; `finish` completes it.
  static Result<ZipWriter> create(const std::filesystem::path& path);
  // The same for a file that must be new: a name already taken (by any kind
  // of file, a link included) fails with "File exists".
  static Result<ZipWriter> create_new(const std::filesystem::path& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  Status begin_entry(std::string_view name);
  Status write(std::string_view bytes);
  Status end_entry();

  // One entry with the given content.
  Status add_bytes(std::string_view name, std::string_view bytes);
  // One entry streamed from a regular file. The file is opened without
  // following a link at its last step; anything but a regular file fails.
  Status add_file(std::string_view name, const std::filesystem::path& source);

  // Writes the central directory and closes the file.
  Status finish();

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  // Opens the file for writing with `flags` added to O_CREAT.
  static Result<ZipWriter> open_with(const std::filesystem::path& path, int flags);
  std::unique_ptr<Impl> impl_;
};

struct ZipEntry {
  std::string name;        // as stored, every byte
  std::uint64_t size = 0;  // uncompressed, as the directory says
  std::uint64_t compressed = 0;
};

class ZipReader {
 public:
  // Reads the central directory of an archive on an open descriptor, which
  // the reader takes over. A file that is no ZIP archive fails with the
  // reader's text.
  static Result<ZipReader> open(int fd);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t entry_count() const;

  // Moves to the first entry or the next one; false past the last.
  Result<bool> first();
  Result<bool> next();
  // The entry moved to.
  Result<ZipEntry> entry();

  // Streams the entry moved to: `open_entry`, `read` until it gives 0 bytes,
  // `close_entry` (which fails on a checksum mismatch when the entry was
  // read whole).
  Status open_entry();
  Result<std::size_t> read(char* buffer, std::size_t size);
  Status close_entry();

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text for a minizip or zlib result code.
std::string zip_error_text(int code);

}  // namespace vorlen::backup
