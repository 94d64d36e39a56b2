// The push key file; see push_key.h.
#include "core/push/push_key.h"

#include <cerrno>

#include "core/base/base64.h"
#include "core/base/p256.h"
#include "core/base/unicode.h"
#include "core/phone/pairing.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen::push {

namespace {

Error reading(Error cause) { return Error::wrap(std::string(kReadingText), std::move(cause)); }

Result<std::string> decode(const std::string& text) {
  if (!is_valid_utf8(text)) return reading(Error("the file is not UTF-8 text"));
  auto bytes = base64url_decode(trim(text));
  if (!bytes) return reading(Error("not unpadded base64url"));
  if (!p256::valid_scalar(*bytes)) return reading(Error("not a P-256 private key"));
  return *bytes;
}

}  // namespace

Result<std::string> load_push_key(const std::filesystem::path& path) {
  // Twice at most: a first use that loses the race to create the file reads
  // the winner's key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = read_own_file(path);
    if (text) return decode(*text);
    if (os_error_code(text.error()) != ENOENT) return reading(text.error());

    std::string scalar = VORLEN_TRY(phone::os_random(p256::kScalarBytes));
    if (!p256::valid_scalar(scalar)) return Error("bad random key");
    bool created = VORLEN_TRY(write_file_exclusive(path, base64url_encode(scalar)));
    if (created) return scalar;
  }
  return reading(Error("the file keeps changing"));
}

std::string push_public_key(std::string_view scalar) {
  auto point = p256::public_point(scalar);
  return point ? base64url_encode(*point) : std::string();
}

}  // namespace vorlen::push
