// The update component: its "updater" settings, the check against the
// maker's update service, the download proven with the update key, and the
// install, which on Linux is the system package manager's job.
//
// The settings are fixed when the program is built (`updater_entry_text`)
// and read once at start; a check runs from them, asking each endpoint in
// turn for this platform's release answer (204: nothing newer). The
// download is read whole, up to `kMaxUpdateFile`, and then proven: the
// minisign signature of the release must verify under the update key, and a
// version named in its trusted comment must be the announced one, so an
// answer that swaps in another signed release is caught. Nothing here
// writes a file.
//
// Everything blocks its thread: run it as a task, never on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/http/http.h"
#include "desktop/semver.h"

namespace vorlen::desktop {

// The shipped endpoint template and the maker's update key (the base64 of a
// minisign public key file; its secret half is not kept in this repository).
inline constexpr std::string_view kUpdateEndpoint =
    "https://cloud.dunmir.invalid/v1/updates/{{target}}/{{arch}}/{{current_version}}";
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkI0NjQ3RjBBRTNDMzY2ClJXUm13K01LZjJTMEJ2Qk"
    "hZTnFxMjJFMnRpYjlxOU1HcmQrQUhoak80aDNGTUlzeG9kMWhZdGJsCg==";

// Bounds on what the update service sends.
inline constexpr std::size_t kMaxReleaseAnswer = 1u << 20;               // 1 MiB
inline constexpr std::uint64_t kMaxUpdateFile = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::chrono::seconds kCheckTimeLimit{30};
inline constexpr std::chrono::minutes kDownloadTimeLimit{60};

// ---- Settings ----

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // as parsed: braces percent-encoded
  std::string pubkey;
  bool insecure_transport = false;        // any scheme, not only https
  bool accept_invalid_certs = false;      // certificates not verified
  bool accept_invalid_hostnames = false;  // host names not verified
  bool require_signed_version = false;    // a signature must name its version
  bool allow_downgrades = false;          // any other version is an update
  // Read for completeness; installers are not run on Linux.
  std::string install_mode = "passive";
  std::vector<std::string> installer_args;
};

// The program's "updater" entry: {"endpoints":[…],"pubkey":"…"}.
std::string updater_entry_text();

// Reads an "updater" entry (JSON text). Refusals name the entry and why.
Result<UpdaterSettings> read_updater_settings(std::string_view json_text);

// ---- What the check asks for ----

// This build: "linux", the machine's architecture ("x86_64", "aarch64"), the
// program's version, and no installer kind ("unknown").
struct UpdateTarget {
  std::string target;
  std::string arch;
  std::string current_version;
  std::string bundle_type;
};
UpdateTarget this_target();

// The platform keys tried in "platforms", in order.
std::vector<std::string> platform_keys(const UpdateTarget& t);

// A stored endpoint with its placeholders (plain or percent-encoded) filled.
std::string fill_endpoint(std::string stored, const UpdateTarget& t);

// ---- The release answer ----

struct UpdateRecord {
  std::string version;          // normalised
  std::string current_version;  // the running one
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
  Json raw;               // the whole answer
};

// Reads one release answer for `t` (without the version comparison).
// Errors as the update service's reader gives them.
struct ReleaseAnswer {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> url, signature;  // the top-level pair
  // "platforms": key → (url, signature); none when absent.
  std::optional<std::vector<std::pair<std::string, std::pair<std::string, std::string>>>> platforms;
};
Result<ReleaseAnswer> read_release_answer(const Json& answer);

// ---- Proof ----

// Checks `bytes` against the base64 signature under the base64 key, and the
// signed-version rule against `announced`.
Status prove_update(std::string_view pubkey_b64, std::string_view signature_b64,
                    std::string_view bytes, const SemVer& announced, bool require_signed_version);

// ---- The updater ----

// Progress of a download: each piece's length and the announced total.
using DownloadProgress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

struct UpdaterOptions {
  HttpHeaders headers;                           // the caller's, sent with every request
  std::optional<std::filesystem::path> ca_file;  // none: the system's store
  UpdateTarget target = this_target();
  std::size_t max_answer = kMaxReleaseAnswer;  // smaller in tests
  std::uint64_t max_file = kMaxUpdateFile;
};

class Updater {
 public:
  // Fails with "Updater does not have any endpoints set." when there are none.
  static Result<Updater> make(const UpdaterSettings& settings, UpdaterOptions options);

  // No update (none), an update, or the error.
  Result<std::optional<UpdateRecord>> check() const;

  // The proven bytes of the update's file.
  Result<std::string> download(const UpdateRecord& update, const DownloadProgress& progress,
                               const std::function<void()>& finished) const;

  // On Linux the system's package manager installs updates: always the
  // error that says so; nothing is written.
  Status install(const UpdateRecord& update, std::string_view bytes) const;

 private:
  Updater(UpdaterSettings s, UpdaterOptions o);
  HttpClient& client() const;

  UpdaterSettings settings_;
  UpdaterOptions options_;
  std::shared_ptr<HttpClient> client_;
};

// "Dunmir is updated by the system's package manager on Linux; install
// <version> with it".
std::string package_manager_text(std::string_view version);

}  // namespace vorlen::desktop
