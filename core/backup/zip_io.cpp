// The backup's ZIP writer and reader on minizip; see zip_io.h.
//
// minizip reaches the file through the function table below, over a plain
// descriptor that this file owns; each call keeps the errno of its last
// failure, so an I/O error comes back with the system's own text rather
// than minizip's bare code.
#include "core/backup/zip_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/db/open.h"
#include "core/platform/os_error.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

// DOS date of 1980-01-01 in the high half, time 00:00:00 in the low half.
constexpr unsigned long kDosEpoch = 0x00210000UL;
// Made by Unix (3), ZIP format version 4.5.
constexpr unsigned long kMadeBy = (3UL << 8) | 45UL;
// A regular file with mode 0644, in the high half of the external attributes.
constexpr unsigned long kFileAttributes = 0100644UL << 16;
constexpr int kUtf8NameFlag = 1 << 11;
constexpr int kDeflateLevel = 6;
// Local header: signature, then fixed fields, 30 bytes; the sizes at 18.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

}  // namespace

// The descriptor minizip reads and writes, with the errno of its last
// failure. Not in the anonymous namespace: the writer's and the reader's
// Impl, declared in the header, hold one, and a class of outside linkage
// whose members have inside linkage draws a warning once files are
// compiled together.
namespace zip_io_detail {
struct FdStream {
  int fd = -1;
  int err = 0;
};
}  // namespace zip_io_detail

namespace {

using zip_io_detail::FdStream;

voidpf fd_open(voidpf, const void* stream, int) { return const_cast<void*>(stream); }

uLong fd_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(s->fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->err = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<uLong>(done);
}

uLong fd_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(s->fd, static_cast<const char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<uLong>(done);
}

ZPOS64_T fd_tell(voidpf, voidpf stream) {
  auto* s = static_cast<FdStream*>(stream);
  off_t at = ::lseek(s->fd, 0, SEEK_CUR);
  if (at < 0) {
    s->err = errno;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(at);
}

long fd_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<FdStream*>(stream);
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  if (::lseek(s->fd, static_cast<off_t>(offset), whence) < 0) {
    s->err = errno;
    return -1;
  }
  return 0;
}

// The descriptor is closed by its owner, not by minizip.
int fd_close(voidpf, voidpf) { return 0; }
int fd_error(voidpf, voidpf stream) { return static_cast<FdStream*>(stream)->err; }

zlib_filefunc64_def fd_functions() {
  zlib_filefunc64_def f{};
  f.zopen64_file = fd_open;
  f.zread_file = fd_read;
  f.zwrite_file = fd_write;
  f.ztell64_file = fd_tell;
  f.zseek64_file = fd_seek;
  f.zclose_file = fd_close;
  f.zerror_file = fd_error;
  f.opaque = nullptr;
  return f;
}

// The error of a minizip call: the system's text when the descriptor saw a
// failure, else the code's own text.
Error zip_failure(FdStream& s, int code) {
  if ((code == ZIP_ERRNO || code == UNZ_ERRNO) && s.err != 0) return os_error(s.err);
  return Error(zip_error_text(code));
}

bool has_high_byte(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void put_le64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::string zip_error_text(int code) {
  switch (code) {
    case UNZ_END_OF_LIST_OF_FILE: return "no such entry in the archive";
    case UNZ_ERRNO: return "input/output error";
    case UNZ_PARAMERROR: return "invalid argument to the ZIP reader";
    case UNZ_BADZIPFILE: return "invalid or damaged ZIP archive";
    case UNZ_INTERNALERROR: return "internal error of the ZIP library";
    case UNZ_CRCERROR: return "checksum mismatch";
    case Z_STREAM_ERROR: return "invalid compressed stream";
    case Z_DATA_ERROR: return "corrupt compressed data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_BUF_ERROR: return "compressed data cut short";
    default: return "ZIP error " + std::to_string(code);
  }
}

// ---- Writer ----

struct ZipWriter::Impl {
  zip_io_detail::FdStream stream;
  zipFile zip = nullptr;
  bool in_entry = false;
  std::uint64_t header_offset = 0;  // of the open entry's local header
  std::size_t name_size = 0;

  ~Impl() {
    if (zip) zipClose(zip, nullptr);
    if (stream.fd >= 0) ::close(stream.fd);
  }

  // minizip leaves the local ZIP64 sizes zero below 4 GiB; copy the sizes
  // it wrote into the 32-bit fields there.
  Status patch_local_sizes() {
    std::array<unsigned char, kLocalHeaderSize> head{};
    if (::pread(stream.fd, head.data(), head.size(), static_cast<off_t>(header_offset)) !=
        static_cast<ssize_t>(head.size())) {
      return os_error(errno ? errno : EIO);
    }
    std::uint32_t compressed = le32(&head[18]);
    std::uint32_t uncompressed = le32(&head[22]);
    if (compressed == kUnknownSize || uncompressed == kUnknownSize) return ok_status();
    off_t extra = static_cast<off_t>(header_offset + kLocalHeaderSize + name_size);
    std::array<unsigned char, 4> id{};
    if (::pread(stream.fd, id.data(), id.size(), extra) != 4) return os_error(errno ? errno : EIO);
    if (id[0] != 0x01 || id[1] != 0x00) return Error("the entry has no ZIP64 extra field");
    std::array<unsigned char, 16> sizes{};
    put_le64(&sizes[0], uncompressed);
    put_le64(&sizes[8], compressed);
    if (::pwrite(stream.fd, sizes.data(), sizes.size(), extra + 4) !=
        static_cast<ssize_t>(sizes.size())) {
      return os_error(errno ? errno : EIO);
    }
    return ok_status();
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(const fs::path& path) { return open_with(path, O_TRUNC); }

Result<ZipWriter> ZipWriter::create_new(const fs::path& path) {
  return open_with(path, O_EXCL | O_NOFOLLOW);
}

Result<ZipWriter> ZipWriter::open_with(const fs::path& path, int flags) {
  auto impl = std::make_unique<Impl>();
  impl->stream.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, 0600);
  if (impl->stream.fd < 0) return os_error(errno);
  zlib_filefunc64_def functions = fd_functions();
  impl->zip = zipOpen2_64(&impl->stream, APPEND_STATUS_CREATE, nullptr, &functions);
  if (!impl->zip) return zip_failure(impl->stream, ZIP_ERRNO);
  return ZipWriter(std::move(impl));
}

Status ZipWriter::begin_entry(std::string_view name) {
  Impl& s = *impl_;
  off_t at = ::lseek(s.stream.fd, 0, SEEK_CUR);
  if (at < 0) return os_error(errno);
  s.header_offset = static_cast<std::uint64_t>(at);
  s.name_size = name.size();
  zip_fileinfo info{};
  info.dosDate = kDosEpoch;
  info.external_fa = kFileAttributes;
  std::string z(name);
  int flags = has_high_byte(name) ? kUtf8NameFlag : 0;
  int r = zipOpenNewFileInZip4_64(s.zip, z.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, kDeflateLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                  Z_DEFAULT_STRATEGY, nullptr, 0, kMadeBy, flags, 1);
  if (r != ZIP_OK) return zip_failure(s.stream, r);
  s.in_entry = true;
  return ok_status();
}

Status ZipWriter::write(std::string_view bytes) {
  Impl& s = *impl_;
  while (!bytes.empty()) {
    unsigned piece = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    int r = zipWriteInFileInZip(s.zip, bytes.data(), piece);
    if (r != ZIP_OK) return zip_failure(s.stream, r);
    bytes.remove_prefix(piece);
  }
  return ok_status();
}

Status ZipWriter::end_entry() {
  Impl& s = *impl_;
  s.in_entry = false;
  int r = zipCloseFileInZip(s.zip);
  if (r != ZIP_OK) return zip_failure(s.stream, r);
  return s.patch_local_sizes();
}

Status ZipWriter::add_bytes(std::string_view name, std::string_view bytes) {
  VORLEN_TRY(begin_entry(name));
  VORLEN_TRY(write(bytes));
  return end_entry();
}

Status ZipWriter::add_file(std::string_view name, const fs::path& source) {
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error("reading " + db::lossy_path_string(source), errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("reading " + db::lossy_path_string(source), errno);
  if (!S_ISREG(st.st_mode)) {
    return Error("reading " + db::lossy_path_string(source) + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, 0);
  VORLEN_TRY(begin_entry(name));
  std::vector<char> buffer(kZipChunk);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("reading " + db::lossy_path_string(source), errno);
    if (n == 0) break;
    VORLEN_TRY(write(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  return end_entry();
}

Status ZipWriter::finish() {
  Impl& s = *impl_;
  int r = zipClose(s.zip, nullptr);
  s.zip = nullptr;
  if (r != ZIP_OK) return zip_failure(s.stream, r);
  if (::fsync(s.stream.fd) != 0) return os_error(errno);
  int fd = s.stream.fd;
  s.stream.fd = -1;
  if (::close(fd) != 0) return os_error(errno);
  return ok_status();
}

// ---- Reader ----

struct ZipReader::Impl {
  zip_io_detail::FdStream stream;
  unzFile zip = nullptr;
  std::uint64_t count = 0;
  bool entry_open = false;

  ~Impl() {
    if (zip) {
      if (entry_open) unzCloseCurrentFile(zip);
      unzClose(zip);
    }
    if (stream.fd >= 0) ::close(stream.fd);
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->stream.fd = fd;
  zlib_filefunc64_def functions = fd_functions();
  impl->zip = unzOpen2_64(&impl->stream, &functions);
  if (!impl->zip) {
    if (impl->stream.err != 0) return os_error(impl->stream.err);
    return Error("no ZIP central directory found");
  }
  unz_global_info64 global{};
  int r = unzGetGlobalInfo64(impl->zip, &global);
  if (r != UNZ_OK) return zip_failure(impl->stream, r);
  impl->count = global.number_entry;
  return ZipReader(std::move(impl));
}

std::uint64_t ZipReader::entry_count() const { return impl_->count; }

Result<bool> ZipReader::first() {
  int r = unzGoToFirstFile(impl_->zip);
  if (r == UNZ_END_OF_LIST_OF_FILE) return false;
  if (r != UNZ_OK) return zip_failure(impl_->stream, r);
  return true;
}

Result<bool> ZipReader::next() {
  int r = unzGoToNextFile(impl_->zip);
  if (r == UNZ_END_OF_LIST_OF_FILE) return false;
  if (r != UNZ_OK) return zip_failure(impl_->stream, r);
  return true;
}

Result<ZipEntry> ZipReader::entry() {
  unz_file_info64 info{};
  int r = unzGetCurrentFileInfo64(impl_->zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != UNZ_OK) return zip_failure(impl_->stream, r);
  std::vector<char> name(static_cast<std::size_t>(info.size_filename) + 1);
  r = unzGetCurrentFileInfo64(impl_->zip, &info, name.data(), static_cast<uLong>(name.size()),
                              nullptr, 0, nullptr, 0);
  if (r != UNZ_OK) return zip_failure(impl_->stream, r);
  ZipEntry e;
  e.name.assign(name.data(), static_cast<std::size_t>(info.size_filename));
  e.size = info.uncompressed_size;
  e.compressed = info.compressed_size;
  return e;
}

Status ZipReader::open_entry() {
  int r = unzOpenCurrentFile(impl_->zip);
  if (r != UNZ_OK) return zip_failure(impl_->stream, r);
  impl_->entry_open = true;
  return ok_status();
}

Result<std::size_t> ZipReader::read(char* buffer, std::size_t size) {
  unsigned want = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
  int n = unzReadCurrentFile(impl_->zip, buffer, want);
  if (n < 0) return zip_failure(impl_->stream, n);
  return static_cast<std::size_t>(n);
}

Status ZipReader::close_entry() {
  impl_->entry_open = false;
  int r = unzCloseCurrentFile(impl_->zip);
  if (r != UNZ_OK) return zip_failure(impl_->stream, r);
  return ok_status();
}

}  // namespace vorlen::backup
