// Stand-ins for the public web in tests, where the network is closed.
//
// Public-looking names resolve from a table (`table_resolver`), so a test
// can point "pages.example" at a loopback fake, or at a private address to
// see it refused. `ScopedWebClient` puts a web client with such a resolver
// (and the test authority for TLS) in the process-wide client's place for
// one test. `SearchPage` writes a result page in the search service's HTML
// form.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/web/client.h"

namespace vorlen::fakes {

// Names to addresses (text, "127.0.0.1" or "::1"); a name not in the table
// fails as the system's resolver fails for an unknown name. Every lookup's
// name is added to `asked` when given.
web::Resolver table_resolver(std::map<std::string, std::vector<std::string>> table,
                             std::shared_ptr<std::vector<std::string>> asked = nullptr);

// Installs a web client for the life of this object, then restores the
// default one.
class ScopedWebClient {
 public:
  explicit ScopedWebClient(web::WebClientOptions options);
  ~ScopedWebClient();
  ScopedWebClient(const ScopedWebClient&) = delete;
  ScopedWebClient& operator=(const ScopedWebClient&) = delete;
  const web::WebClient& client() const { return *client_; }

 private:
  std::shared_ptr<const web::WebClient> client_;
};

// Options for a client whose names come from `table`; `loopback_names` lets
// a name reach a loopback fake.
web::WebClientOptions test_web_options(std::map<std::string, std::vector<std::string>> table,
                                       bool loopback_names);

// One hit as the search service writes it.
struct SearchHit {
  std::string href;     // as it stands in the page (already HTML-escaped)
  std::string title;    // HTML
  std::string snippet;  // HTML; empty: the hit has no snippet element
};

// A result page of the search service, with its page furniture around the
// hits.
std::string search_page(const std::vector<SearchHit>& hits);

}  // namespace vorlen::fakes
