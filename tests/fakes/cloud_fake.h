// A loopback stand-in for the maker's cloud service, plain or over TLS with
// the test authority.
//
// It answers, as the service would: POST /v1/join (a new identity each
// time), POST /v1/register (the identity, a tunnel token and a phone
// address), DELETE /v1/mac, and PUT, GET and DELETE /v1/backups/<id> (kept
// in memory). Each test shapes it with a table of answers that take the
// place of the service's own for a method and a path (exact, or a prefix
// ending in "*"), with a status, a body and a delay, and may add handlers of
// its own for further routes (friends, trades, ...). Every request is
// recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace vorlen::fakes {

class CloudFake {
 public:
  explicit CloudFake(FakeServer::Tls tls = FakeServer::Tls::Off);
  ~CloudFake();
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  std::string url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }

  // An answer in place of the service's own: `path` exact, or a prefix when
  // it ends in "*". Later answers for the same method and path replace
  // earlier ones.
  void answer(const std::string& method, const std::string& path, FakeResponse response);
  // A handler of a test's own for a route the service does not know here.
  void handle(const std::string& method, const std::string& path, FakeHandler handler);

  // What the service hands out.
  struct Identity {
    std::string mac_id = "mac-1";
    std::string secret = "secret-1";
    std::string tunnel_token = "tunnel-token-1";
    std::string public_url = "https://m1.phones.dunmir.invalid";
  };
  void set_identity(Identity identity);

  // The stored cloud backups by id.
  std::optional<std::string> backup(const std::string& id) const;
  void put_backup(const std::string& id, std::string bytes);
  std::size_t backup_count() const;

  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // How many requests had this method and path (prefix when ending in "*").
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  FakeResponse serve(const FakeRequest& r);
  FakeResponse serve_own(const FakeRequest& r);

  struct Route {
    std::string method, path;
    FakeHandler handler;
  };
  static bool matches(const Route& route, const FakeRequest& r);

  FakeServer server_;
  mutable std::mutex mutex_;
  std::vector<Route> routes_;  // answers and handlers, the latest first
  Identity identity_;
  int joins_ = 0;
  std::map<std::string, std::string> backups_;
};

}  // namespace vorlen::fakes
