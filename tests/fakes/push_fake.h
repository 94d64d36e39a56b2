// Stand-ins for the push services a notification goes to: a browser's push
// service (HTTPS with the test authority, reached by `kTestPushHost`, which
// tests resolve to the loopback) and the cloud service's "/v1/push" relay
// for the phone app. Both record every request and answer as the test tells
// them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/test_ca.h"

namespace vorlen::fakes {

class PushServiceFake {
 public:
  PushServiceFake();
  // The endpoint of one subscription: "https://push.example:<port>/push/<id>".
  std::string endpoint(const std::string& id) const;
  // How the following requests are answered (status and body); 201 at first.
  void answer(int status, std::string body = "");
  // Runs while each following request waits for its answer (empty: none),
  // for a test to change what the sender holds meanwhile.
  void before_answer(std::function<void()> hook);
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }

 private:
  mutable std::mutex m_;
  int status_ = 201;
  std::string body_;
  std::function<void()> hook_;
  FakeServer server_{FakeServer::Tls::On};
};

class RelayFake {
 public:
  RelayFake();
  // The cloud service's base address (plain HTTP on the loopback).
  std::string base_url() const { return server_.base_url(); }
  // The reply to the following requests.
  void answer(int status, Json body);
  // The following requests get exactly this reply (bytes that are no JSON,
  // a body without end), until `answer` is called again.
  void answer_with(FakeResponse reply);
  // As the push service's: runs while each following request waits.
  void before_answer(std::function<void()> hook);
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  mutable std::mutex m_;
  std::function<void()> hook_;
  int status_ = 200;
  Json body_ = Json{{"sent", 0}, {"gone", Json::array()}};
  std::optional<FakeResponse> raw_;
  FakeServer server_;
};

}  // namespace vorlen::fakes
