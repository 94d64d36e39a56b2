// The local test of the bridge's requests.
#include "core/bridge/local.h"

#include <boost/asio/ip/address.hpp>
#include <string>

#include "core/base/text.h"

namespace vorlen::bridge {
namespace {

bool loopback_peer(std::string_view peer_ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(peer_ip), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_local_host(std::string_view value) {
  if (value.starts_with("http://")) value.remove_prefix(7);
  if (value.starts_with("https://")) value.remove_prefix(8);
  std::string_view host;
  if (value.starts_with("[")) {
    host = value.substr(0, value.find(']'));
    while (host.starts_with("[")) host.remove_prefix(1);
  } else {
    host = value.substr(0, value.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  if (!origin.starts_with("http://")) return false;
  origin.remove_prefix(7);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!origin.starts_with(name)) continue;
    std::string_view rest = origin.substr(name.size());
    return rest == ":" + std::to_string(port) || (rest.empty() && port == 80);
  }
  return false;
}

bool is_local_client(std::string_view peer_ip, const Headers& headers, std::uint16_t port) {
  if (!loopback_peer(peer_ip)) return false;
  for (std::string_view h : kForwardingHeaders) {
    if (header_value(headers, h)) return false;
  }
  auto host = header_value(headers, "host");
  if (!host || !visible_ascii(*host) || !is_local_host(*host)) return false;
  auto origin = header_value(headers, "origin");
  return !origin || is_own_origin(*origin, port);
}

bool peer_is_this_user(const TcpEnd& peer, const TcpEnd& own, const PeerOwner& owner) {
  auto uid = owner ? owner(peer, own) : tcp_peer_owner(peer, own);
  return uid && *uid == this_user();
}

}  // namespace vorlen::bridge
