// A running settlement that talks to a loopback stand-in of the cloud
// service: its [cloud] url names the fake, and its HTTP client trusts the
// test authority, so the same cases run plain and over TLS.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/http/http.h"
#include "core/settings/settings.h"
#include "tests/backup/backup_fixture.h"
#include "tests/fakes/cloud_fake.h"
#include "tests/fakes/test_ca.h"

namespace vorlen::cloud_backup::testing {

using backup::testing::DataFolder;
using backup::testing::must;
using backup::testing::read_bytes;
using backup::testing::write_bytes;
namespace fs = std::filesystem;

// The settings text with [cloud] pointing at `url`, and `extra` lines in it.
inline std::string cloud_settings(const std::string& url, const std::string& extra = "") {
  return settings_template() + "\n[cloud]\nurl = \"" + url + "\"\n" + extra;
}

inline std::shared_ptr<HttpClient> test_http_client() {
  HttpOptions options;
  options.ca_file = fakes::test_ca().ca_file;
  options.timeout = std::chrono::seconds(30);
  return std::make_shared<HttpClient>(options);
}

struct CloudSetup {
  explicit CloudSetup(fakes::FakeServer::Tls tls = fakes::FakeServer::Tls::Off,
                      const std::string& url_suffix = "")
      : cloud(tls) {
    write_bytes(data.paths().settings_path, cloud_settings(cloud.url() + url_suffix));
    data.use_http(test_http_client());
    data.found("Oakhold");
  }
  CoreState& state() { return data.state(); }
  Settings settings() { return must(load_settings(data.paths().settings_path)); }

  fakes::CloudFake cloud;
  DataFolder data;
};

}  // namespace vorlen::cloud_backup::testing
