// The cloud service's stand-in as a program of its own, for the end-to-end
// test of trading: it serves the service on 127.0.0.1 (plain HTTP), prints
// its address, and runs until its standard input closes.
//
//   cloud_fake_server
//
// The test plays the friends' part through control routes:
//   POST /control/village {"id","name","code"}  a village a code befriends
//   POST /control/offer/<id> {"status"}         a friend answers our offer
//   GET  /control/offers                        every offer as the service keeps it
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tests/fakes/cloud_fake.h"

int main() {
  using vorlen::fakes::CloudFake;
  using vorlen::fakes::FakeRequest;
  using vorlen::fakes::FakeResponse;
  CloudFake fake;
  auto bad = [] {
    return FakeResponse{.status = 400, .body = R"({"error":"bad control request"})"};
  };
  fake.handle("POST", "/control/village", [&](const FakeRequest& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) return bad();
    fake.add_village(
        {.id = j.value("id", ""), .name = j.value("name", ""), .code = j.value("code", "")});
    return FakeResponse{.body = "{}"};
  });
  fake.handle("POST", "/control/offer/*", [&](const FakeRequest& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    std::string id = r.path.substr(std::string("/control/offer/").size());
    if (!j.is_object() || id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
      return bad();
    }
    fake.set_offer_status(std::stoll(id), j.value("status", ""));
    return FakeResponse{.body = "{}"};
  });
  fake.handle("GET", "/control/offers", [&](const FakeRequest&) {
    nlohmann::json out = nlohmann::json::array();
    for (const CloudFake::Offer& o : fake.offers()) {
      out.push_back({{"id", o.id},
                     {"mine", o.mine},
                     {"status", o.status},
                     {"done", o.done},
                     {"give", nlohmann::json::parse(o.give)},
                     {"want", nlohmann::json::parse(o.want)}});
    }
    return FakeResponse{.body = out.dump()};
  });
  std::printf("%s\n", fake.url().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
