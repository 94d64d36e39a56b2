// Temporary copies of uploads; see attach_internal.h.
//
// The folder is private to this user (0700, under the data folder), and
// each name is made by mkstemps, which creates the file exclusively under a
// random name: another user can neither plant the file first nor point a
// link at it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "core/attach/attach_internal.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen::attach {

Result<TempCopy> TempCopy::write(const std::filesystem::path& dir, std::string_view suffix,
                                 std::string_view bytes) {
  VORLEN_TRY(create_private_dir(dir));
  std::string name = (dir / "upload-XXXXXX").string() + std::string(suffix);
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return os_error("writing a temporary copy in " + dir.string(), errno);
  TempCopy copy{std::filesystem::path(name)};
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error("writing " + name, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return os_error("writing " + name, errno);
  at_upload_step("upload: text copy written");
  return copy;
}

TempCopy::~TempCopy() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // a copy that stays is harmless here
}

}  // namespace vorlen::attach
