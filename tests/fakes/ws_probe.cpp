// A client of the bridge for tests that must run it as another user of this
// computer (under setpriv): it opens the bridge on loopback as a browser or
// program there would, with no Origin and no relay headers, and prints what
// the bridge told it.
//
//   ws_probe <port> ws       the first frame of /ws, or "ended"
//   ws_probe <port> widget   the status of GET /widget.json
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/ws_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ws_probe <port> ws|widget\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::string what = argv[2];
  if (what == "ws") {
    auto c = vorlen::fakes::WsClient::connect(port);
    if (!c) return 1;
    auto first = c->read();
    std::printf("%s\n", first ? first->c_str() : "ended");
    return 0;
  }
  if (what == "widget") {
    auto r = vorlen::fakes::http_request(port, "GET", "/widget.json");
    if (!r) return 1;
    std::printf("%d\n", r->status);
    return 0;
  }
  return 2;
}
