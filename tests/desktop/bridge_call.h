// One operation to the real program's bridge over a local WebSocket, as the
// page sends it, for the tests that start the program itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "tests/fakes/ws_client.h"

namespace vorlen::test_support {

// Sends one operation and gives its answer frame; event frames between are
// passed over.
inline Json call(fakes::WsClient& ws, int id, const Json& req) {
  ws.send_text(json_text(Json{{"id", id}, {"req", req}}));
  for (;;) {
    auto text = ws.read(std::chrono::seconds(20));
    if (!text) return Json{{"err", "no answer"}};
    auto frame = try_parse_json(*text);
    if (frame && frame->is_object() && frame->value("id", Json()) == Json(id)) return *frame;
  }
}

// A local connection to the program's bridge, signed in.
inline std::unique_ptr<fakes::WsClient> connect_to(std::uint16_t port) {
  auto ws = fakes::WsClient::connect(port);
  if (!ws) return nullptr;
  auto hello = ws->read(std::chrono::seconds(10));
  if (!hello || hello->find("\"auth\":\"ok\"") == std::string::npos) return nullptr;
  return ws;
}

}  // namespace vorlen::test_support
