// What the check asks for and what it reads back: this build's target, the
// endpoint's placeholders, the release answer, and the proof of a download.
#include <algorithm>

#include "core/base/base64.h"
#include "core/base/json_reader.h"
#include "core/base/rfc3339.h"
#include "core/base/unicode.h"
#include "core/web/url.h"
#include "desktop/config.h"
#include "desktop/minisign.h"
#include "desktop/updater.h"

namespace vorlen::desktop {
namespace {

// The architecture this program was built for, in the update service's names.
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#elif defined(__arm__)
constexpr std::string_view kArch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
#error "the update service names no architecture for this build"
#endif

// How much of an unreadable signature text an error quotes.
constexpr std::size_t kQuotedSignature = 120;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// "2025-03-04T09:15:02.5+01:00" and the like; the text why not otherwise.
std::optional<std::string> rfc3339_problem(std::string_view s) {
  auto read = read_rfc3339(s, /*space_for_t=*/true);
  if (!read) return read.error().render();
  return std::nullopt;
}

Error missing(std::string_view field) {
  return Error("missing field `" + std::string(field) + "`");
}

Result<std::string> text_field(const Json& v, std::string_view field) {
  if (!v.is_string())
    return Error("invalid type for `" + std::string(field) +
                 "`: " + invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

Result<std::string> address_field(const Json& v, std::string_view field) {
  std::string text = VORLEN_TRY(text_field(v, field));
  auto url = web::parse_url(text);
  if (!url || !url->special || url->host.empty()) {
    return Error("invalid value for `" + std::string(field) + "`: `" + text +
                 "` is not an absolute address");
  }
  return text;
}

// An optional text: absent and null are both none.
Result<std::optional<std::string>> optional_text(const Json& obj, std::string_view field) {
  auto it = obj.find(std::string(field));
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(VORLEN_TRY(text_field(*it, field)));
}

Result<std::string> decode_minisign_text(std::string_view b64, bool is_key) {
  auto bytes = base64_decode(b64);
  if (!bytes) {
    return Error(is_key ? "the update public key is not valid base64"
                        : "the update signature is not valid base64");
  }
  if (!is_valid_utf8(*bytes)) {
    if (is_key)
      return Error("the update public key must be the base64 text of a minisign public key file");
    std::string quoted(b64.substr(0, kQuotedSignature));
    if (b64.size() > kQuotedSignature) quoted += "…";
    return Error("the signature \"" + quoted +
                 "\" must be the base64 text of the minisign signature file");
  }
  return *bytes;
}

}  // namespace

UpdateTarget this_target() {
  return UpdateTarget{"linux", std::string(kArch), std::string(kVersion), "unknown"};
}

std::vector<std::string> platform_keys(const UpdateTarget& t) {
  std::vector<std::string> keys;
  if (t.bundle_type != "unknown") keys.push_back(t.target + "-" + t.arch + "-" + t.bundle_type);
  keys.push_back(t.target + "-" + t.arch);
  return keys;
}

std::string fill_endpoint(std::string s, const UpdateTarget& t) {
  replace_all(s, "%7B%7Bcurrent_version%7D%7D", t.current_version);
  replace_all(s, "%7B%7Btarget%7D%7D", t.target);
  replace_all(s, "%7B%7Barch%7D%7D", t.arch);
  replace_all(s, "%7B%7Bbundle_type%7D%7D", t.bundle_type);
  replace_all(s, "{{current_version}}", t.current_version);
  replace_all(s, "{{target}}", t.target);
  replace_all(s, "{{arch}}", t.arch);
  replace_all(s, "{{bundle_type}}", t.bundle_type);
  return s;
}

Result<ReleaseAnswer> read_release_answer(const Json& a) {
  if (!a.is_object()) return Error(invalid_type_text(a, "a release answer"));
  ReleaseAnswer r;
  auto version = a.find("version");
  auto name = a.find("name");
  if (version != a.end() && name != a.end()) return Error("duplicate field `version`");
  if (version == a.end()) version = name;
  if (version == a.end()) return missing("version");
  std::string version_text = VORLEN_TRY(text_field(*version, "version"));
  auto parsed = parse_semver_v(version_text);
  if (!parsed) {
    return Error("invalid value for `version`: `" + version_text + "` is not a semantic version");
  }
  r.version = *parsed;
  r.notes = VORLEN_TRY(optional_text(a, "notes"));
  r.pub_date = VORLEN_TRY(optional_text(a, "pub_date"));
  if (r.pub_date) {
    if (auto problem = rfc3339_problem(*r.pub_date)) {
      return Error("invalid value for `pub_date`: " + *problem);
    }
  }
  auto platforms = a.find("platforms");
  if (platforms != a.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return Error("invalid type for `platforms`: " + invalid_type_text(*platforms, "a map"));
    }
    r.platforms.emplace();
    for (const auto& [key, record] : platforms->items()) {
      if (!record.is_object()) {
        return Error("invalid type for `platforms." + key +
                     "`: " + invalid_type_text(record, "a download record"));
      }
      auto url = record.find("url");
      auto sig = record.find("signature");
      if (url == record.end()) return missing("url");
      if (sig == record.end()) return missing("signature");
      std::string u = VORLEN_TRY(address_field(*url, "url"));
      std::string s = VORLEN_TRY(text_field(*sig, "signature"));
      r.platforms->emplace_back(key, std::make_pair(std::move(u), std::move(s)));
    }
    return r;
  }
  auto url = a.find("url");
  if (url == a.end() || url->is_null()) {
    return Error("the `url` field was not set on the updater response");
  }
  auto sig = a.find("signature");
  if (sig == a.end() || sig->is_null()) {
    return Error("the `signature` field was not set on the updater response");
  }
  r.url = VORLEN_TRY(address_field(*url, "url"));
  r.signature = VORLEN_TRY(text_field(*sig, "signature"));
  return r;
}

Status prove_update(std::string_view pubkey_b64, std::string_view signature_b64,
                    std::string_view bytes, const SemVer& announced, bool require_signed_version) {
  std::string key_text = VORLEN_TRY(decode_minisign_text(pubkey_b64, true));
  std::string sig_text = VORLEN_TRY(decode_minisign_text(signature_b64, false));
  minisign::PublicKey key = VORLEN_TRY(minisign::read_public_key(key_text));
  minisign::Signature sig = VORLEN_TRY(minisign::read_signature(sig_text));
  VORLEN_TRY(minisign::verify(key, sig, bytes));

  // The version the file was signed for, when the trusted comment names one.
  std::string_view comment = sig.trusted_comment;
  std::optional<std::string_view> signed_for;
  while (true) {
    auto tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_for = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (!signed_for) {
    if (!require_signed_version) return ok_status();
    return Error(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  }
  auto v = parse_semver_v(*signed_for);
  if (v && *v == announced) return ok_status();
  return Error("The update was signed for version " + std::string(*signed_for) +
               " but the update endpoint announced version " + announced.text() +
               ". The endpoint response may have been tampered with to force installing a "
               "different release.");
}

std::string package_manager_text(std::string_view version) {
  return "Dunmir is updated by the system's package manager on Linux; install " +
         std::string(version) + " with it";
}

}  // namespace vorlen::desktop
