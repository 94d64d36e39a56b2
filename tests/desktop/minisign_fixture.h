// Minisign key pairs and signatures made at test time with Debian's
// `minisign` (no key is kept in the repository), for the update tests and
// the verification benchmark.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorlen::testing {

struct MinisignKeys {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey_b64;  // the base64 of the public key file, as the settings hold it
};

// A fresh key pair without a password (`minisign -G -W`) in `dir`, under
// `name`. Aborts the test program when minisign cannot make one.
MinisignKeys make_minisign_keys(const std::filesystem::path& dir, const std::string& name);

// Signs `file` (`minisign -S`, `-l` for the legacy form, `-t` with the
// trusted comment when one is given) and answers the base64 of the signature
// file. Aborts the test program when minisign fails.
std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file, bool legacy,
                          const std::optional<std::string>& trusted_comment = std::nullopt);

}  // namespace vorlen::testing
