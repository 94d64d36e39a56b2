// The updater: the check, the download and the install on Linux.
//
// The check asks each endpoint in list order. A request that gets no reply
// is remembered and the next endpoint asked; 204 ends the check with no
// update; a 2xx answer must be JSON (else the check fails at once) and is
// then read as a release answer, whose reading error is remembered in turn;
// any other status moves on. The first readable release answer ends the
// round.
#include "desktop/updater.h"

#include <cassert>
#include <memory>

#include "core/base/json_reader.h"
#include "core/base/text.h"
#include "core/http/bounded.h"
#include "core/http/http.h"
#include "core/web/url.h"

namespace vorlen::desktop {
namespace {

// The caller's headers, with Accept added when the caller gave none.
HttpHeaders with_accept(HttpHeaders headers, std::string_view accept) {
  for (const auto& [name, value] : headers) {
    if (ascii_iequals(name, "Accept")) return headers;
  }
  headers.emplace_back("Accept", std::string(accept));
  return headers;
}

std::optional<std::uint64_t> content_length(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

std::string_view reason_phrase(long status) {
  const char* phrase = http_reason_phrase(status);
  return phrase ? phrase : "<unknown status code>";
}

bool success(long status) { return status >= 200 && status <= 299; }

// "1 MiB", "1 GiB", else the bytes.
std::string size_text(std::uint64_t n) {
  if (n >= (1u << 30) && n % (1u << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

Updater::Updater(UpdaterSettings s, UpdaterOptions o)
    : settings_(std::move(s)), options_(std::move(o)) {
  HttpOptions http;
  http.timeout = kDownloadTimeLimit;
  http.ca_file = options_.ca_file;
  http.user_agent = "Dunmir/" + options_.target.current_version;
  http.verify_peer = !settings_.accept_invalid_certs;
  http.verify_host = !settings_.accept_invalid_hostnames;
  client_ = std::make_shared<HttpClient>(std::move(http));
}

Result<Updater> Updater::make(const UpdaterSettings& settings, UpdaterOptions options) {
  if (settings.endpoints.empty()) return Error("Updater does not have any endpoints set.");
  return Updater(settings, std::move(options));
}

HttpClient& Updater::client() const { return *client_; }

Result<std::optional<UpdateRecord>> Updater::check() const {
  HttpHeaders headers = with_accept(options_.headers, "application/json");
  std::optional<Error> remembered;
  std::optional<ReleaseAnswer> release;
  Json raw;
  for (const std::string& stored : settings_.endpoints) {
    std::string address = fill_endpoint(stored, options_.target);
    auto url = web::parse_url(address);
    if (!url) return Error("the update address `" + address + "` is not a valid address");
    HttpRequest req;
    req.url = url->href();
    req.headers = headers;
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCheckTimeLimit);
    auto res = send_bounded(client(), std::move(req), options_.max_answer);
    if (!res) {
      remembered = res.error();
      continue;
    }
    if (res->status == 204) return std::optional<UpdateRecord>();
    if (!success(res->status)) continue;
    if (res->cut)
      return Error("the update service's answer is larger than " + size_text(options_.max_answer));
    JsonReader in(res->body);
    auto value = in.read_value();
    Status end = value ? in.finish() : ok_status();
    if (!value) return Error::wrap("the update service's answer is not JSON", value.error());
    if (!end) return Error::wrap("the update service's answer is not JSON", end.error());
    auto answer = read_release_answer(*value);
    if (!answer) {
      remembered = answer.error();
      continue;
    }
    release = answer.take();
    raw = value.take();
    remembered.reset();
    break;
  }
  if (!release) {
    if (remembered) return *remembered;
    return Error("Could not fetch a valid release JSON from the remote");
  }

  auto current = parse_semver(options_.target.current_version);
  assert(current && "the program's own version is a semantic version");
  bool offered = settings_.allow_downgrades ? !(release->version == *current)
                                            : compare_semver(*current, release->version) < 0;
  if (!offered) return std::optional<UpdateRecord>();

  UpdateRecord u;
  u.version = release->version.text();
  u.current_version = options_.target.current_version;
  u.notes = release->notes;
  u.pub_date = release->pub_date;
  u.raw = std::move(raw);
  if (!release->platforms) {
    u.download_url = *release->url;
    u.signature = *release->signature;
    return std::optional<UpdateRecord>(std::move(u));
  }
  std::vector<std::string> keys = platform_keys(options_.target);
  for (const std::string& key : keys) {
    for (const auto& [name, record] : *release->platforms) {
      if (name != key) continue;
      u.download_url = record.first;
      u.signature = record.second;
      return std::optional<UpdateRecord>(std::move(u));
    }
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return Error("None of the fallback platforms `" + list +
               "` were found in the response `platforms` object");
}

Result<std::string> Updater::download(const UpdateRecord& update, const DownloadProgress& progress,
                                      const std::function<void()>& finished) const {
  auto announced = parse_semver(update.version);
  if (!announced) return Error("invalid value for `version`: `" + update.version + "`");

  // What the transfer learns as it runs; the callbacks run on this thread.
  struct Received {
    long status = 0;
    std::optional<std::uint64_t> total;
    std::string bytes;
    bool too_big = false;
  } got;
  HttpRequest req;
  req.url = update.download_url;
  req.headers = with_accept(options_.headers, "application/octet-stream");
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeLimit);
  const std::uint64_t max = options_.max_file;
  req.stream_if = [&got, max](long status, const HttpHeaders& headers) {
    got.status = status;
    if (success(status)) {
      got.total = content_length(headers);
      if (got.total && *got.total > max) got.too_big = true;
    }
    return true;
  };
  req.on_body = [&got, &progress, max](std::string_view piece) {
    // An error page is not wanted; its status says enough.
    if (!success(got.status)) return false;
    if (got.too_big || got.bytes.size() + piece.size() > max) {
      got.too_big = true;
      return false;
    }
    got.bytes.append(piece);
    if (progress) progress(piece.size(), got.total);
    return true;
  };
  auto res = client().send(req);
  if (got.too_big) {
    return Error("the update file is larger than " + size_text(max) + "; it was not downloaded");
  }
  long status = res ? res->status : got.status;
  if (status != 0 && !success(status)) {
    return Error("Download request failed with status: " + std::to_string(status) + " " +
                 std::string(reason_phrase(status)));
  }
  if (!res) return res.error();

  VORLEN_TRY(prove_update(settings_.pubkey, update.signature, got.bytes, *announced,
                          settings_.require_signed_version));
  if (finished) finished();
  return std::move(got.bytes);
}

Status Updater::install(const UpdateRecord& update, std::string_view) const {
  return Error(package_manager_text(update.version));
}

}  // namespace vorlen::desktop
