// HTTPS stand-ins of the connected services (GitHub, Jira, Linear, Notion,
// Gmail with Google's other APIs, Slack), each a loopback server with the
// test authority's certificate, pointed at by the outside-origins table for
// as long as the object lives.
//
// Each answers a few reads and the write endpoints of its service the way
// the service does (status and a small JSON body), 404 with a JSON message
// for anything else; tests add their own routes through `server`. Every
// request is recorded, with its headers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tests/fakes/fake_server.h"

namespace vorlen::fakes {

class ServiceFakes {
 public:
  // The services by their key in the origins table: "github-api", "jira",
  // "linear-api", "notion-api", "gmail-api", "google-api", "slack".
  ServiceFakes();
  ~ServiceFakes();
  ServiceFakes(const ServiceFakes&) = delete;
  ServiceFakes& operator=(const ServiceFakes&) = delete;

  FakeServer& server(std::string_view key);
  // "https://127.0.0.1:<port>".
  std::string origin(std::string_view key);

 private:
  std::map<std::string, std::unique_ptr<FakeServer>, std::less<>> servers_;
};

}  // namespace vorlen::fakes
