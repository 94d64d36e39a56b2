// The OAuth provider's stand-in as a program of its own, for the end-to-end
// test: it serves Google's authorize and token addresses on 127.0.0.1 (plain
// HTTP), prints its address, and runs until its standard input closes.
//
//   oauth_fake_server <client id> <client secret>
//
// POST /control/refresh with the body "on" or "off" decides whether later
// sign-ins get a refresh token.
#include <unistd.h>

#include <cstdio>

#include "tests/fakes/oauth_fake.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: oauth_fake_server <client id> <client secret>\n");
    return 2;
  }
  using vorlen::fakes::FakeRequest;
  using vorlen::fakes::FakeResponse;
  vorlen::fakes::OAuthProviderFake fake({.client_id = argv[1], .client_secret = argv[2]});
  fake.server().route("POST", "/control/refresh", [&fake](const FakeRequest& r) {
    fake.set_give_refresh(r.body == "on");
    return FakeResponse{.body = "{}"};
  });
  std::printf("%s\n", fake.base_url().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
