// A loopback stand-in for the maker's cloud service, plain or over TLS with
// the test authority.
//
// It answers, as the service would: POST /v1/join (a new identity each
// time), POST /v1/register (the identity, a tunnel token and a phone
// address), DELETE /v1/mac, and PUT, GET and DELETE /v1/backups/<id> (kept
// in memory). Each test shapes it with a table of answers that take the
// place of the service's own for a method and a path (exact, or a prefix
// ending in "*"), with a status, a body and a delay, and may add handlers of
// its own for further routes. Every request is recorded.
//
// It also keeps the village's social side in memory, for the Bearer secret
// it handed out: this computer's friend code, villages elsewhere that a code
// befriends, friends, trade offers both ways with their statuses, the
// published card and share link, friends' villages, visit requests, the
// visitors' book, and live visits (watchers and the frames sent). A test
// plays the friends' part through the methods below (an offer made to us,
// an offer of ours accepted), and `act_then_stall` makes the service act on
// a request and then answer late, as a reply lost to a time-out.
#pragma once

#include <chrono>
#include <cstdint>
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

  // ---- The social side ----
  struct Village {
    std::string id, name, code;
    std::string card = "{}";       // JSON text: what a visitor sees
    std::string guestbook = "[]";  // JSON text: notes shown with it
    bool online = false;           // hosting a live visit
    std::string frame = "null";    // JSON text: the frame it sent last
  };
  // A village elsewhere that its code makes a friend.
  void add_village(Village village);
  // Makes it a friend at once.
  void befriend(const std::string& id);
  bool is_friend(const std::string& id) const;
  // This computer's friend code now, and the name it gave with it.
  std::string own_code() const;
  std::string own_name() const;

  // An offer as the service keeps it; JSON texts for the goods.
  struct Offer {
    std::int64_t id = 0;
    bool mine = false;  // made by this computer
    std::string status = "open";
    std::string to;  // ours: the friend; theirs: who made it
    std::string give = "{}", want = "{}";
    std::optional<std::string> project;
    bool done = false;  // told settled; no longer listed
  };
  // An open offer a friend makes to this computer; its id.
  std::int64_t offer_from_friend(const std::string& from, const std::string& give,
                                 const std::string& want,
                                 std::optional<std::string> project = std::nullopt);
  void set_offer_status(std::int64_t id, const std::string& status);
  std::optional<Offer> offer(std::int64_t id) const;
  std::vector<Offer> offers() const;

  // The card this computer published last (JSON text; "" when none) and the
  // share link while sharing is on.
  std::string published_card() const;
  std::optional<std::string> share_url() const;
  // Who watches this village live (JSON text of a list), and the frames sent.
  void set_watchers(const std::string& list);
  std::vector<std::string> frames() const;
  // Visit requests and visitors' book notes waiting here (JSON texts of
  // lists of objects with "id"); answered ones get "status".
  void set_visit_requests(const std::string& list);
  void set_guestbook(const std::string& list);
  std::string visit_requests() const;
  std::string guestbook() const;

  // The service acts on `method` `path` as it would, and then answers only
  // after `delay` (or when it stops).
  void act_then_stall(const std::string& method, const std::string& path,
                      std::chrono::milliseconds delay);
  // The service acts as it would, and then answers `response` instead.
  void act_then_answer(const std::string& method, const std::string& path, FakeResponse response);
  // Drops the answers and handlers given for `method` and `path`: the
  // service answers as its own again.
  void forget(const std::string& method, const std::string& path);

  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // How many requests had this method and path (prefix when ending in "*").
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  FakeResponse serve(const FakeRequest& r);
  FakeResponse serve_own(const FakeRequest& r);
  // The social routes, under `mutex_`; none when the path is not one.
  std::optional<FakeResponse> serve_social(const FakeRequest& r);
  Village* village(const std::string& id);
  Offer* find_offer(std::int64_t id);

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

  std::string own_code_ = "OWN-1";
  int codes_ = 1;
  std::string own_name_;
  std::vector<Village> villages_;
  std::vector<std::string> friends_;
  std::vector<Offer> offers_;
  std::int64_t next_offer_ = 1;
  std::string card_;
  std::optional<std::string> share_url_;
  std::string watchers_ = "[]";
  std::vector<std::string> frames_;
  std::string visit_requests_ = "[]";
  std::string guestbook_ = "[]";
};

}  // namespace vorlen::fakes
