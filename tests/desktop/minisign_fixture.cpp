// Runs Debian's minisign for the update tests; see minisign_fixture.h.
#include "tests/desktop/minisign_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/base64.h"
#include "core/platform/process.h"
#include "tests/base/file_bytes.h"
#include "tests/base/need_program.h"

namespace vorlen::testing {
namespace {

using test_support::read_bytes;

void run_minisign(std::vector<std::string> args) {
  test_support::need_program("minisign", "minisign");
  ChildSpec child;
  child.program = "minisign";
  child.args = std::move(args);
  child.env = full_child_environment();
  ChildLimits limits;
  limits.time_limit = std::chrono::minutes(2);
  auto out = run_child(child, limits);
  if (!out || out->code != 0) {
    std::fprintf(stderr, "minisign failed: %s\n",
                 out ? (out->out + out->err).c_str() : out.error().render().c_str());
    std::abort();
  }
}

}  // namespace

MinisignKeys make_minisign_keys(const std::filesystem::path& dir, const std::string& name) {
  MinisignKeys k;
  k.public_file = dir / (name + ".pub");
  k.secret_file = dir / (name + ".key");
  run_minisign({"-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret_file.string()});
  k.pubkey_b64 = base64_encode(read_bytes(k.public_file));
  return k;
}

std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file, bool legacy,
                          const std::optional<std::string>& trusted_comment) {
  std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {
      "-S", "-s", keys.secret_file.string(), "-m", file.string(), "-x", sig.string()};
  if (legacy) args.push_back("-l");
  if (trusted_comment) {
    args.push_back("-t");
    args.push_back(*trusted_comment);
  }
  run_minisign(std::move(args));
  return base64_encode(read_bytes(sig));
}

}  // namespace vorlen::testing
